// The module's constant version record. modverQuery answers every version key
// from it, and modMain hands its address to the module manager's
// getInterface, which reads its first field as the interface id.
#pragma once

#include "qdmm/records.h"

namespace qdmm {

extern const QdVersionRecord kVersionRecord;

}  // namespace qdmm
