// The in-core storage class "Free Storage (in-core)": nodes and blocks of
// type 262 in zone 4, offered to the optional storage-class registry.
#pragma once

#include "qdmm/storage_class.h"

namespace qdmm {

extern const QdStorageClassDescriptor kInCoreStorageClass;

}  // namespace qdmm
