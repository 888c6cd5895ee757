// The block queries: they read (FSSETTYP writes) one header of the caller's
// block and take no lock. The header is the 8 bytes after the head tag,
// found through the handle's layout. Their signals
// always take the WorkspaceErrors route, and leave the workspace's section
// and flags alone: a query is in none of them, and may come from a thread
// other than the one inside.
#include <atomic>

#include "fs/fs_errors.h"
#include "fs/fs_ops.h"
#include "global/global_pool.h"
#include "pools/common_pool.h"

namespace qdmm {

using namespace block;

namespace {

Byte* blockOf(QdHandle h, void* body) { return blockOfBody(body, layoutOf(h)); }

bool typeInRange(uint16_t t) { return (t >= 1 && t <= 64) || (t >= 255 && t <= 266); }

}  // namespace

uint32_t fsOSize(QdHandle h, void* body) {
  if (body == nullptr) signalQueryError(h, "FSOSIZE04");
  return requestedSize(blockOf(h, body));
}

int16_t fsOTyp(QdHandle h, void* body) {
  if (body == nullptr) signalQueryError(h, "FSOSIZE04");
  const uint16_t t = type(blockOf(h, body));
  if (!typeInRange(t)) signalQueryError(h, "FSOTYP02");
  return static_cast<int16_t>(t);
}

int16_t fsOZone(QdHandle h, void* body) {
  if (body == nullptr) signalQueryError(h, "FSOZONE01");
  const auto z = static_cast<int16_t>(zone(blockOf(h, body)));
  if (z < 0 || z > 4) signalQueryError(h, "FSZONE03");
  return z;
}

uint16_t fsSetTyp(QdHandle h, void* body, uint16_t t) {
  if (body == nullptr) signalQueryError(h, "FSOSIZE04");
  // A full report may read this word at the same time (it takes no section
  // for a type change), so the store is atomic.
  setTypeAtomic(blockOf(h, body), t);
  return t;
}

int16_t fsMemoryLow(int16_t zone) {
  if (zone < 0 || zone >= kZoneCount) return 0;
  const int cls = kZoneClass[zone];
  return static_cast<int16_t>(g_pools.lowMemory[cls].load(std::memory_order_relaxed));
}

}  // namespace qdmm
