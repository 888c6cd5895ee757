/*
 * Has the compiler generate one function per pair of table and entry, so that a call through an
 * unused entry can tell which one it was without receiving any argument. Two nested index
 * sequences expand into a grid of function pointers, and fillPlaceholderWords copies from the row
 * of the given table into its null words. A generated function passes its two template arguments
 * to noteUnexpectedCall.
 */
#include "placeholders.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <utility>

#include "qdhost/host.h"
#include "qdmm/abi.h"

namespace qdhost::detail {
namespace {

// The widest table (WorkspaceErrors) has 41 entries.
constexpr std::size_t kMaxEntries = 41;

// Indexed by TableId, so the order must follow the enum. The assertion below catches a missing
// name but not two swapped ones.
const char* const kTableNames[] = {
    "Bootstrap",       "Registration",      "Resolver",         "Lister",
    "HostServices",    "WorkspaceManager",  "Import1",          "InterfaceIdentity",
    "MemoryUtilities", "ZoneZeroStorage",   "ConfigService",    "WorkspaceErrors",
    "ModuleDirectory", "DirectErrors",      "WorkspaceStatus",  "SessionDirectory",
    "StorageClassRegistry", "PerfDataService",
};
static_assert(std::size(kTableNames) == static_cast<std::size_t>(TableId::Count));

void noteUnexpectedCall(int table, std::size_t entry) {
  const char* name = kTableNames[table];
  std::fprintf(stderr, "qdhost: unexpected call of %s entry %zu\n", name, entry);
  // The warning is printed before this test, so it appears even when no host is live.
  if (Host* host = Host::currentOrNull())
    host->calls().record(Call{"placeholder", {entry}, {name}, 0});
}

template <int Table, std::size_t Entry>
void placeholderEntry() {
  noteUnexpectedCall(Table, Entry);
}

template <int Table, std::size_t... Entry>
constexpr std::array<QdPlaceholder, kMaxEntries> entriesOf(std::index_sequence<Entry...>) {
  return {&placeholderEntry<Table, Entry>...};
}

template <std::size_t... Table>
constexpr auto allEntries(std::index_sequence<Table...>) {
  return std::array<std::array<QdPlaceholder, kMaxEntries>, sizeof...(Table)>{
      entriesOf<static_cast<int>(Table)>(std::make_index_sequence<kMaxEntries>{})...};
}

// With 18 tables and 41 entries this makes 738 distinct functions.
const auto kPlaceholders =
    allEntries(std::make_index_sequence<static_cast<std::size_t>(TableId::Count)>{});

}  // namespace

const char* tableName(TableId id) { return kTableNames[static_cast<int>(id)]; }

// Unset entries must be null on entry, since a word with any other value is kept. Words past
// kMaxEntries are not filled, so a wider table needs that constant raised.
void fillPlaceholderWords(void* table, std::size_t bytes, TableId id) {
  auto* words = static_cast<unsigned char*>(table);
  const auto& entries = kPlaceholders[static_cast<std::size_t>(id)];
  for (std::size_t i = 0; i < bytes / sizeof(void*) && i < kMaxEntries; ++i) {
    void* word;
    // Copied as bytes because the words hold function pointers of differing types.
    std::memcpy(&word, words + i * sizeof(void*), sizeof word);
    if (word) continue;
    QdPlaceholder entry = entries[i];
    std::memcpy(words + i * sizeof(void*), &entry, sizeof entry);
  }
}

}  // namespace qdhost::detail
