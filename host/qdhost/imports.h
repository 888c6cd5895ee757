// The thirteen services the module imports, by their index in its import
// table, and GUID helpers for reading call records.
#pragma once

#include <array>
#include <string>

#include "qdmm/guid.h"

namespace qdhost {

// GUIDs of the thirteen imports, in index order.
const std::array<QdGuid, QD_IMPORT_COUNT>& importGuids();
// The index of the import with this GUID, or -1.
int importIndex(const QdGuid& guid);
// "530A458B-711A-106A-9E37-3720AF14F171": the form the call log uses.
std::string guidText(const QdGuid& guid);

}  // namespace qdhost
