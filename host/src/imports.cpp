/*
 * Holds the fixed list of import GUIDs, where a position serves as the import index, and converts
 * a GUID to that index or to text.
 */
#include "qdhost/imports.h"

#include <cstdio>

namespace qdhost {

// The Host constructor pairs its tables with this order, so an entry moved here must move there
// too.
const std::array<QdGuid, QD_IMPORT_COUNT>& importGuids() {
  static const std::array<QdGuid, QD_IMPORT_COUNT> guids = {
      QD_GUID_WORKSPACE_MANAGER,  QD_GUID_IMPORT1,          QD_GUID_INTERFACE_IDENTITY,
      QD_GUID_MEMORY_UTILITIES,   QD_GUID_ZONE_ZERO_STORAGE, QD_GUID_CONFIG_SERVICE,
      QD_GUID_WORKSPACE_ERRORS,   QD_GUID_MODULE_DIRECTORY, QD_GUID_DIRECT_ERRORS,
      QD_GUID_WORKSPACE_STATUS,   QD_GUID_SESSION_DIRECTORY, QD_GUID_STORAGE_CLASS_REGISTRY,
      QD_GUID_PERF_DATA_SERVICE,
  };
  return guids;
}

int importIndex(const QdGuid& guid) {
  const auto& guids = importGuids();
  for (int i = 0; i < QD_IMPORT_COUNT; ++i)
    if (qdGuidEqual(guids[i], guid)) return i;
  // Not an import; test for this before using the result as an index.
  return -1;
}

std::string guidText(const QdGuid& g) {
  // The text takes 32 digits, 4 dashes and a terminator, 37 bytes in all.
  char text[40];
  std::snprintf(text, sizeof text, "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", g.data1,
                g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace qdhost
