// A small module that drives the host the way the memory manager does:
// modMain registers its tables, modResolve resolves the thirteen imports from
// index 12 down to 0 (11 and 12 optional), modConstruct calls wmAddMod,
// wsConstruct makes a 288-byte record with wmAlloc and stores it in its slot,
// its FSGET serves zone 0 from zone-zero storage and signals "FSGET01" for
// any other zone. It exists so the host can be tested without the real module.
#pragma once

#include <cstdint>

#include "qdmm/qdmm.h"

namespace fake {

constexpr const char* kName = "Fake Module";
constexpr std::uint32_t kRecordTag = 288;

struct State {
  std::uint32_t handle = 0;
  const QdHostServices* host = nullptr;
  const QdRegistration* registration = nullptr;
  const void* imports[QD_IMPORT_COUNT] = {};
  std::uint32_t moduleSlot = 0;
  std::uint32_t btreeLarge = 0;
  std::uint32_t btreeSmall = 0;
};

// What the calling thread's last wsDestruct saw of its own workspace before
// releasing it.
struct DestructView {
  bool listed = false;
  const void* modData = nullptr;
};
const DestructView& lastDestructView();

// The module's globals; reset() before each test that uses the linked-in copy.
State& state();
void reset();

QdStatus modMain(std::uint32_t moduleHandle, const QdBootstrap* bootstrap,
                 const QdHostServices* host);
QdStatus modverQuery(const char* key, char* buffer, std::uint32_t size);

template <class Table>
const Table* import(int index) {
  return static_cast<const Table*>(state().imports[index]);
}

// Writes one event-log line through the host object, as the module does.
void log(const char* text);

}  // namespace fake
