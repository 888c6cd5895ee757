// Entries of the host's tables that the module must never call.
//
// Every table the host hands out is filled entry by entry; the entries the
// memory manager never calls still get a function, one per table and entry,
// that records the unexpected call ("placeholder" in the call log, with the
// table's name and the entry number) and warns on stderr. A module that calls
// the wrong entry of a table is then caught instead of jumping through null.
#pragma once

#include <cstddef>

namespace qdhost::detail {

enum class TableId : int {
  Bootstrap,
  Registration,
  Resolver,
  Lister,
  HostServices,
  WorkspaceManager,
  Import1,
  InterfaceIdentity,
  MemoryUtilities,
  ZoneZeroStorage,
  ConfigService,
  WorkspaceErrors,
  ModuleDirectory,
  DirectErrors,
  WorkspaceStatus,
  SessionDirectory,
  StorageClassRegistry,
  PerfDataService,
  Count,
};

const char* tableName(TableId id);

// Gives every still-null pointer-sized word of the table a placeholder.
void fillPlaceholderWords(void* table, std::size_t bytes, TableId id);

template <class Table>
void fillPlaceholders(Table& table, TableId id) {
  fillPlaceholderWords(&table, sizeof(Table), id);
}

}  // namespace qdhost::detail
