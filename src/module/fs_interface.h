// FsInterface: the twenty free-storage entries in slot order.
#pragma once

#include "qdmm/fs.h"

namespace qdmm {

extern const QdFsInterface kFsInterface;

}  // namespace qdmm
