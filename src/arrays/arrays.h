// ArInterface: the twenty dynamic-array entries in slot order. The module
// registers the table; the operations behind it are in array_ops.h.
#pragma once

#include "qdmm/ar.h"

namespace qdmm {

extern const QdArInterface kArInterface;

}  // namespace qdmm
