/*
 * Keeps the workspaces, the modules' slot numbers and the storage given to the module, and serves
 * them through a table of C functions that forward to the live host's manager. Each module gets
 * one slot number, which indexes the slot array of every workspace; that array is also the
 * workspace's handle. Closing has two stages: beginClose unlists a workspace, and close later
 * removes it, so the module can still reach its slots in between. One mutex guards the shared maps
 * and counters, and scripted cues can replace the answers of wmAddMod, wmAlloc and wmDeleteMod.
 */
#include "qdhost/workspace_manager.h"

#include <cstdlib>
#include <cstring>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

// Looked up on each call because the table's functions have no context argument. Host::current()
// aborts the process when no host is live.
WorkspaceManager& service() { return Host::current().workspaces(); }

QdStatus cWmAddMod(uint32_t moduleHandle, uint32_t* moduleSlot) {
  return service().addMod(moduleHandle, moduleSlot);
}
void* cWmAlloc(uint32_t size, uint32_t a, uint32_t b) { return service().alloc(size, a, b); }
void cWmFree(void* p) { service().free(p); }
void* cWmGetModData(uint32_t workspaceId, uint32_t moduleHandle) {
  return service().getModData(workspaceId, moduleHandle);
}
void** cWmGetSlots(uint32_t workspaceId) { return service().getSlots(workspaceId); }
void cWmReleaseSlots(void** slots) { service().releaseSlots(slots); }
QdStatus cWmDeleteMod(uint32_t moduleHandle) { return service().deleteMod(moduleHandle); }
uint32_t cWmListWorkspaces(uint32_t* ids, uint32_t capacity) {
  return service().listWorkspaces(ids, capacity);
}

}  // namespace

using detail::addressOf;
using detail::recordCall;

WorkspaceManager::WorkspaceManager() {
  table_.wmAddMod = cWmAddMod;
  table_.wmAlloc = cWmAlloc;
  table_.wmFree = cWmFree;
  table_.wmGetModData = cWmGetModData;
  table_.wmGetSlots = cWmGetSlots;
  table_.wmReleaseSlots = cWmReleaseSlots;
  table_.wmDeleteMod = cWmDeleteMod;
  table_.wmListWorkspaces = cWmListWorkspaces;
  // Only words that are still null are filled, so the entries set above keep their functions.
  detail::fillPlaceholders(table_, detail::TableId::WorkspaceManager);
}

WorkspaceManager::~WorkspaceManager() {
  // Storage the module never gave back still belongs to the host's heap.
  for (auto& [p, size] : allocations_) std::free(p);
}

std::uint32_t WorkspaceManager::open() {
  auto ws = std::make_unique<Workspace>();
  ws->slots = std::make_unique<void*[]>(kSlotCount);  // value-initialised: all null
  ws->header.tag = kHeaderTag;
  ws->header.slotArray = ws->slots.get();
  ws->header.kind = QD_HANDLE_KIND_WORKSPACE;
  // Slot 0 leads from the handle back to its header. Workspace lives on the heap, so this pointer
  // stays valid when ws is moved into the map.
  ws->slots[0] = &ws->header;
  std::lock_guard lock(mutex_);
  ws->id = nextId_++;
  ws->header.ownerId = ws->id;
  const std::uint32_t id = ws->id;
  bySlots_[ws->slots.get()] = id;
  workspaces_[id] = std::move(ws);
  return id;
}

// Tests and clears the flag under one lock, so only one of several callers gets true and goes on
// to destroy the workspace.
bool WorkspaceManager::beginClose(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end() || !it->second->listed) return false;
  it->second->listed = false;
  return true;
}

void WorkspaceManager::close(std::uint32_t id) {
  // Declared before the lock so that it is destroyed after it: a workspace that is not kept is
  // freed with mutex_ already released.
  std::unique_ptr<Workspace> gone;
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(id);
  if (it == workspaces_.end()) return;
  gone = std::move(it->second);
  workspaces_.erase(it);
  bySlots_.erase(gone->slots.get());
  if (keepClosed_) {
    // Starts at 1 to keep the header in slot 0 readable through an old handle, while the module
    // records read as null. Keeping the array also stops a new workspace from getting the same
    // address.
    for (std::uint32_t i = 1; i < kSlotCount; ++i) gone->slots[i] = nullptr;
    closed_.push_back(std::move(gone));
  }
}

void WorkspaceManager::keepClosedSlotArrays() {
  std::lock_guard lock(mutex_);
  keepClosed_ = true;
}

QdHandle WorkspaceManager::handle(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(id);
  return it == workspaces_.end() ? nullptr : it->second->slots.get();
}

const QdHandleHeader* WorkspaceManager::header(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  auto it = workspaces_.find(id);
  return it == workspaces_.end() ? nullptr : &it->second->header;
}

std::vector<std::uint32_t> WorkspaceManager::activeIds() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> ids;
  for (const auto& [id, ws] : workspaces_)
    if (ws->listed) ids.push_back(id);
  return ids;
}

std::optional<std::uint32_t> WorkspaceManager::moduleSlot(std::uint32_t moduleHandle) const {
  std::lock_guard lock(mutex_);
  auto it = moduleSlots_.find(moduleHandle);
  if (it == moduleSlots_.end()) return std::nullopt;
  return it->second;
}

// Built on the first request for an owner; later requests answer the same address, because the
// entry is allocated on its own and stays in the map.
QdHandle WorkspaceManager::globalHandle(std::uint32_t ownerModuleId) {
  std::lock_guard lock(mutex_);
  auto& entry = globalHandles_[ownerModuleId];
  if (!entry) {
    entry = std::make_unique<GlobalHandle>();
    entry->header.tag = kGlobalHeaderTag;
    entry->header.ownerId = ownerModuleId;
    entry->header.slotArray = entry->slots;
    entry->header.kind = QD_HANDLE_KIND_GLOBAL;
    entry->header.words[0] = 8;
    entry->slots[0] = &entry->header;
  }
  return entry->slots;
}

std::int64_t WorkspaceManager::outstandingSlotUses() const {
  std::lock_guard lock(mutex_);
  return slotUses_;
}

std::uint64_t WorkspaceManager::strayReleases() const {
  std::lock_guard lock(mutex_);
  return strayReleases_;
}

std::size_t WorkspaceManager::liveAllocations() const {
  std::lock_guard lock(mutex_);
  return allocations_.size();
}

std::uint64_t WorkspaceManager::strayFrees() const {
  std::lock_guard lock(mutex_);
  return strayFrees_;
}

QdStatus WorkspaceManager::addMod(std::uint32_t moduleHandle, std::uint32_t* moduleSlot) {
  const auto scripted = addModCue_.next();
  QdStatus answer = 1;
  // A scripted 1 is a refusal that assigns nothing. Other scripted values let the registration
  // happen and replace only the answer.
  if (!(scripted && *scripted == 1)) {
    std::lock_guard lock(mutex_);
    auto it = moduleSlots_.find(moduleHandle);
    // A module that is already registered gets its old slot again. When the slots run out, the
    // answer is 1 and *moduleSlot is not written.
    if (it == moduleSlots_.end() && nextModuleSlot_ < kSlotCount)
      it = moduleSlots_.emplace(moduleHandle, nextModuleSlot_++).first;
    if (it != moduleSlots_.end()) {
      *moduleSlot = it->second;
      answer = 0;
    }
  }
  if (scripted) answer = static_cast<QdStatus>(*scripted);
  recordCall({"wmAddMod", {moduleHandle, addressOf(moduleSlot)}, {}, answer});
  return answer;
}

void* WorkspaceManager::alloc(std::uint32_t size, std::uint32_t a, std::uint32_t b) {
  void* p = nullptr;
  // A scripted answer of whatever value means a null result with nothing allocated.
  if (!allocCue_.next()) {
    // malloc(0) may return null, which would look like a failure, so a request for 0 bytes takes
    // 1. The size kept for it is still 0.
    p = std::malloc(size ? size : 1);
    if (p) {
      std::memset(p, kFreshFill, size);
      std::lock_guard lock(mutex_);
      allocations_[p] = size;
    }
  }
  recordCall({"wmAlloc", {size, a, b}, {}, addressOf(p)});
  return p;
}

void WorkspaceManager::free(void* p) {
  bool owned = false;
  if (p) {
    std::lock_guard lock(mutex_);
    // Only a pointer that alloc() handed out and that is still recorded reaches std::free. A
    // second free of the same pointer finds no record and just raises strayFrees_; null is logged
    // but not counted.
    owned = allocations_.erase(p) == 1;
    if (!owned) ++strayFrees_;
  }
  recordCall({"wmFree", {addressOf(p)}, {}, 0});
  if (owned) std::free(p);
}

void* WorkspaceManager::getModData(std::uint32_t workspaceId, std::uint32_t moduleHandle) {
  void* data = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto ws = workspaces_.find(workspaceId);
    auto slot = moduleSlots_.find(moduleHandle);
    // An unlisted workspace answers null even while its slots exist, so during wsDestruct the
    // module has to use wmGetSlots to find its record.
    if (ws != workspaces_.end() && ws->second->listed && slot != moduleSlots_.end())
      data = ws->second->slots[slot->second];
  }
  // Logged once the inner scope has released mutex_, as in the other table entries, so the call
  // log is not entered with this lock held.
  recordCall({"wmGetModData", {workspaceId, moduleHandle}, {}, addressOf(data)});
  return data;
}

void** WorkspaceManager::getSlots(std::uint32_t workspaceId) {
  void** slots = nullptr;
  {
    std::lock_guard lock(mutex_);
    auto it = workspaces_.find(workspaceId);
    if (it != workspaces_.end()) {
      slots = it->second->slots.get();
      // Counted only when an array is handed out; an unknown id answers null and owes no release.
      ++slotUses_;
    }
  }
  recordCall({"wmGetSlots", {workspaceId}, {}, addressOf(slots)});
  return slots;
}

void WorkspaceManager::releaseSlots(void** slots) {
  {
    std::lock_guard lock(mutex_);
    // close() removes the array from bySlots_, so a release that comes after it counts as stray.
    // With one get, then close, then release, slotUses_ stays at 1 and strayReleases_ becomes 1.
    if (bySlots_.count(slots))
      --slotUses_;
    else
      ++strayReleases_;
  }
  recordCall({"wmReleaseSlots", {addressOf(slots)}, {}, 0});
}

QdStatus WorkspaceManager::deleteMod(std::uint32_t moduleHandle) {
  const auto scripted = deleteModCue_.next();
  QdStatus answer = 1;
  if (!(scripted && *scripted == 1)) {
    std::lock_guard lock(mutex_);
    // Frees the registration but not the number: nextModuleSlot_ does not go back, so a module
    // that had slot 3 and registers again gets a new, higher one. An unknown handle answers 1.
    answer = moduleSlots_.erase(moduleHandle) == 1 ? 0 : 1;
  }
  if (scripted) answer = static_cast<QdStatus>(*scripted);
  recordCall({"wmDeleteMod", {moduleHandle}, {}, answer});
  return answer;
}

std::uint32_t WorkspaceManager::listWorkspaces(std::uint32_t* ids, std::uint32_t capacity) {
  std::uint32_t count = 0;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, ws] : workspaces_) {
      // The result is the number of ids written, not the number that exist: 5 listed workspaces
      // with capacity 3 give 3. Capacity 0 stops before ids is touched.
      if (count == capacity) break;
      if (ws->listed) ids[count++] = id;
    }
  }
  recordCall({"wmListWorkspaces", {addressOf(ids), capacity}, {}, count});
  return count;
}

}  // namespace qdhost
