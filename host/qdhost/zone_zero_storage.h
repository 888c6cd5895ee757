// Zone-zero storage: the blocks of zone 0 come from the server, not from the
// memory manager's chunks.
//
// allocateBlock(handle, bytes, type) answers fresh heap storage of at least
// `bytes` (filled with kFreshFill), kept under the workspace handle and freed
// when that workspace is destroyed (Host::destroyWorkspace) or with the host.
// The module never frees zone-zero storage itself. workspaceCall(handle) is
// recorded and counted and changes nothing. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "qdhost/cue.h"
#include "qdmm/services.h"

namespace qdhost {

class ZoneZeroStorage {
 public:
  static constexpr unsigned char kFreshFill = 0xA5;

  ZoneZeroStorage();
  ~ZoneZeroStorage();
  ZoneZeroStorage(const ZoneZeroStorage&) = delete;
  ZoneZeroStorage& operator=(const ZoneZeroStorage&) = delete;

  const QdZoneZeroStorage* table() const { return &table_; }

  // Blocks held for one handle, and for all handles.
  std::size_t liveBlocks(QdHandle handle) const;
  std::size_t liveBlocks() const;
  // workspaceCall calls received for this handle.
  std::uint64_t workspaceCalls(QdHandle handle) const;
  // Frees every block held for the handle (the host calls this when the
  // workspace goes).
  void releaseFor(QdHandle handle);

  // allocateBlock: any scripted answer = null.
  Cue& allocateCue() { return allocateCue_; }

  // The operations behind the table.
  void* allocateBlock(QdHandle handle, std::uint32_t bytes, std::uint32_t type);
  void workspaceCall(QdHandle handle);

 private:
  QdZoneZeroStorage table_{};
  mutable std::mutex mutex_;
  std::map<QdHandle, std::vector<void*>> blocks_;
  std::map<QdHandle, std::uint64_t> workspaceCalls_;
  Cue allocateCue_;
};

}  // namespace qdhost
