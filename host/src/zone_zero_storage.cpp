/*
 * Hands out memory blocks per handle through the C table and counts the workspace calls made with
 * each handle. The module has no entry here for giving a block back; blocks live until releaseFor
 * is called for their handle or the service is destroyed. Both maps are guarded by mutex_ and
 * keyed by the handle's address, which is never read through.
 */
#include "qdhost/zone_zero_storage.h"

#include <cstdlib>
#include <cstring>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

ZoneZeroStorage& service() { return Host::current().zoneZero(); }

void* cAllocateBlock(QdHandle handle, uint32_t bytes, uint32_t type) {
  return service().allocateBlock(handle, bytes, type);
}
void cWorkspaceCall(QdHandle handle) { service().workspaceCall(handle); }

}  // namespace

using detail::addressOf;
using detail::recordCall;

ZoneZeroStorage::ZoneZeroStorage() {
  table_.workspaceCall = cWorkspaceCall;
  table_.allocateBlock = cAllocateBlock;
  detail::fillPlaceholders(table_, detail::TableId::ZoneZeroStorage);
}

ZoneZeroStorage::~ZoneZeroStorage() {
  for (auto& [handle, blocks] : blocks_)
    for (void* block : blocks) std::free(block);
}

std::size_t ZoneZeroStorage::liveBlocks(QdHandle handle) const {
  std::lock_guard lock(mutex_);
  auto it = blocks_.find(handle);
  return it == blocks_.end() ? 0 : it->second.size();
}

std::size_t ZoneZeroStorage::liveBlocks() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [handle, blocks] : blocks_) n += blocks.size();
  return n;
}

std::uint64_t ZoneZeroStorage::workspaceCalls(QdHandle handle) const {
  std::lock_guard lock(mutex_);
  auto it = workspaceCalls_.find(handle);
  return it == workspaceCalls_.end() ? 0 : it->second;
}

// Invalidates all blocks of the handle and resets its call count, so a later workspace at the same
// address starts from zero. An unknown handle is harmless.
void ZoneZeroStorage::releaseFor(QdHandle handle) {
  std::vector<void*> blocks;
  {
    std::lock_guard lock(mutex_);
    auto it = blocks_.find(handle);
    if (it != blocks_.end()) {
      // Moved out so that the freeing below runs without the lock.
      blocks = std::move(it->second);
      blocks_.erase(it);
    }
    workspaceCalls_.erase(handle);
  }
  for (void* block : blocks) std::free(block);
}

void* ZoneZeroStorage::allocateBlock(QdHandle handle, std::uint32_t bytes, std::uint32_t type) {
  void* block = nullptr;
  // A pending cue makes the allocation fail: null is returned and logged, and no block is stored.
  if (!allocateCue_.next()) {
    // At least one byte is requested, so a size of 0 still gives a distinct block that can be
    // tracked; the fill then writes nothing.
    block = std::malloc(bytes ? bytes : 1);
    if (block) {
      std::memset(block, kFreshFill, bytes);
      std::lock_guard lock(mutex_);
      blocks_[handle].push_back(block);
    }
  }
  recordCall({"allocateBlock", {addressOf(handle), bytes, type}, {}, addressOf(block)});
  return block;
}

void ZoneZeroStorage::workspaceCall(QdHandle handle) {
  {
    std::lock_guard lock(mutex_);
    ++workspaceCalls_[handle];
  }
  recordCall({"workspaceCall", {addressOf(handle)}, {}, 0});
}

}  // namespace qdhost
