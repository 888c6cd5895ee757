// The block side of a worker: the operation mix, the free-storage calls,
// sessions that log off and on, and the report requests.
#include "worker.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "qdmm/qdmm.h"
#include "report_request.h"
#include "sessions.h"
#include "stamp.h"

namespace qdmm::tool {
namespace {

using Clock = std::chrono::steady_clock;

// A workspace holds at most this many plain blocks and about this many
// B-tree nodes; past that, the mix releases instead of allocating.
constexpr std::size_t kMaxBlocks = 1500;
constexpr std::size_t kNodeTarget = 300;
// The last 2 % of the mix logs a user off and on again once in this many
// times: once in 5000 operations.
constexpr unsigned kRelogOneInTail = 100;
// FSCOPYDOUBLE is asked only for blocks up to this size.
constexpr uint32_t kLargestDoubled = 32768;

// Zone -> chunk class: 2 and 4 Perm, 3 Temp (zone 0 lives in the server's
// zone-zero storage).
constexpr int kClassOfZone[] = {1, 1, 0, 1, 0, 2, 3};

// Report codes the workload asks for, in turn: none (the workspace's own
// report, 4581), 7 (pools and the caller's workspace) and an explicit 4581.
constexpr int kReportCodes[] = {-1, 7, 4581};

}  // namespace

Worker::Worker(WorkloadShared& shared, unsigned index, uint64_t seed, WorkerPlan plan,
               std::vector<uint32_t> workspaces)
    : shared_(shared), fs_(shared.fs), ar_(shared.ar), index_(index), rng_(seed), plan_(plan) {
  for (uint32_t id : workspaces) {
    Session s;
    s.id = id;
    s.h = shared_.host.workspaceHandle(id);
    sessions_.push_back(std::move(s));
  }
}

// --- the mix -------------------------------------------------------------

bool Worker::planDone() {
  if (shared_.stopped.load(std::memory_order_relaxed)) return true;
  if (!plan_.timed) return done_ >= plan_.ops;
  // The clock is read every 64 operations only.
  return done_ % 64 == 0 && Clock::now() >= plan_.deadline;
}

double Worker::fractionDone() const {
  if (!plan_.timed) return plan_.ops == 0 ? 1.0 : static_cast<double>(done_) / plan_.ops;
  const double all = std::chrono::duration<double>(plan_.deadline - plan_.start).count();
  const double now = std::chrono::duration<double>(Clock::now() - plan_.start).count();
  return all <= 0 ? 1.0 : now / all;
}

void Worker::run() {
  try {
    while (!planDone()) {
      step();
      ++done_;
      progress_.store(done_, std::memory_order_relaxed);
      if (done_ % 256 == 0) maybeReport();
    }
  } catch (const std::bad_alloc&) {
    // Whatever was under way is unfinished; the run reports it as failed.
    outOfMemory_ = true;
    shared_.stopped.store(true, std::memory_order_relaxed);
  }
}

void Worker::step() {
  Session& s = sessions_[rng_() % sessions_.size()];
  if (s.id == 0) return open(s);  // logged off and not yet back (low memory)
  const unsigned r = rng_() % 1000;
  if (r < 300) return s.blocks.size() < kMaxBlocks ? allocate(s) : release(s, s.blocks, rng_() % s.blocks.size(), Op::FsRls);
  if (r < 530) {
    if (s.blocks.empty()) return allocate(s);
    return release(s, s.blocks, rng_() % s.blocks.size(), Op::FsRls);
  }
  if (r < 640) return nodeChurn(s);
  if (r < 710) return resize(s);
  if (r < 735) return copy(s);
  if (r < 745) return copyDouble(s);
  if (r < 880) return arrayStep(s);
  if (r < 930) return globalAllocate();
  if (r < 980) return globalPass();
  if (rng_() % kRelogOneInTail == 0) return relog(s);
  return allocate(s);
}

void Worker::maybeReport() {
  if (reportsMade_ >= plan_.reports) return;
  // Request k is due once (k + 1) / (reports + 1) of the run is done.
  if (fractionDone() * (plan_.reports + 1) < reportsMade_ + 1) return;
  const int code = kReportCodes[(index_ + reportsMade_) % std::size(kReportCodes)];
  ++reportsMade_;
  for (Session& s : sessions_) {
    if (s.id == 0) continue;
    if (attempt(Op::Report, [&] { requestReport(fs_, s.h, code); })) ++stats_.done[static_cast<std::size_t>(Op::Report)];
    return;
  }
}

// --- calls, signals, checks ----------------------------------------------

void Worker::noteSignal(Op op, const qdhost::Signal& signal) {
  if (signal.kind() == qdhost::SignalKind::NoMemory) {
    ++stats_.outOfMemory[static_cast<std::size_t>(op)];
    ++stats_.noMemoryByValue[signal.value()];
    if (!shared_.memoryLimited)
      stats_.noteProblem(std::string(nameOf(op).label) + ": " + signal.what() + " without a memory limit");
    return;
  }
  ++stats_.errorSignals;
  stats_.noteProblem(std::string(nameOf(op).label) + ": " + signal.what());
}

// A null answer where the module signals, or answers null only for lack of
// memory (an oversized block the OS does not enlarge, a copy without memory).
void Worker::noteNull(Op op, const char* call) {
  ++stats_.outOfMemory[static_cast<std::size_t>(op)];
  if (!shared_.memoryLimited) stats_.noteProblem(std::string(call) + " answered null without a memory limit");
}

bool Worker::check(bool ok, const char* what, const Block& b) {
  if (ok) {
    ++stats_.verified;
    return true;
  }
  ++stats_.corruptions;
  stats_.noteProblem(std::string(what) + ": block " + std::to_string(b.id) + " of " + std::to_string(b.size) +
                     " bytes in zone " + std::to_string(b.zone));
  return false;
}

// Most requests small; 1 % a hundred times larger, 0.1 % a thousand times,
// and one in 2000 past a regular chunk.
uint32_t Worker::mixedSize() {
  const unsigned r = rng_() % 10000;
  const uint32_t small = 8 + static_cast<uint32_t>(rng_() % 248);
  if (r < 5) return shared_.settings.classes[0].chunkBytes + static_cast<uint32_t>(rng_() % 400000);
  if (r < 15) return small * 1000;
  if (r < 115) return small * 100;
  return small;
}

// Block types of plain data, all within the ranges FSOTYP accepts (1-64,
// 255-266, which FSCOPY checks), but not 20 (null instead of a signal), 27
// (arrays), 257/258 (B-tree nodes) or 262 (the in-core storage class).
uint16_t Worker::plainType() {
  static constexpr uint16_t kTypes[] = {1, 3, 7, 12, 21, 33, 48, 64, 255, 259, 266};
  return kTypes[rng_() % std::size(kTypes)];
}

uint32_t Worker::chunkBytesOfZone(uint16_t zone) const {
  return shared_.settings.classes[kClassOfZone[zone]].chunkBytes;
}

// --- blocks ----------------------------------------------------------------

void Worker::allocate(Session& s) {
  static constexpr uint16_t kZones[] = {2, 3, 4, 3, 4};
  const bool zone0 = rng_() % 100 < 3;
  const uint16_t zone = zone0 ? 0 : kZones[rng_() % std::size(kZones)];
  const uint32_t n = zone0 ? 8 + static_cast<uint32_t>(rng_() % 248) : mixedSize();
  const uint16_t type = plainType();
  const bool big = !zone0 && isBigRequest(n, chunkBytesOfZone(zone), false);
  const Op op = zone0 ? Op::FsGetZone0 : big ? Op::FsGetBig : Op::FsGet;
  void* body = nullptr;
  if (!attempt(op, [&] { body = timedCall(Timed::FsGet, [&] { return fs_->FSGET(s.h, n, type, zone); }); })) return;
  if (body == nullptr) return noteNull(op, "FSGET");
  ++stats_.done[static_cast<std::size_t>(op)];
  stats_.bigRequests += big;
  const Block b{body, n, zone, type, shared_.nextId.fetch_add(1, std::memory_order_relaxed)};
  stamp(body, b.id, 0, n);
  s.blocks.push_back(b);
}

void Worker::release(Session& s, std::vector<Block>& list, std::size_t i, Op op) {
  const Block b = list[i];
  list[i] = list.back();
  list.pop_back();
  // A damaged block stays where it is; wsDestruct gives its chunk back.
  if (!check(stamped(b.body, b.id, 0, b.size), "stamp damaged before FSRLS", b)) return;
  if (attempt(op, [&] { timedCall(Timed::FsRls, [&] { fs_->FSRLS(s.h, b.body); return 0; }); }))
    ++stats_.done[static_cast<std::size_t>(op)];
}

void Worker::nodeChurn(Session& s) {
  if (!s.nodes.empty() && (s.nodes.size() >= kNodeTarget || rng_() % 2 == 0))
    return release(s, s.nodes, rng_() % s.nodes.size(), Op::NodeRls);
  // Large nodes in zone 5, small ones in zone 6, each at most a node's size.
  const bool large = rng_() % 3 != 0;
  const uint16_t zone = large ? 5 : 6;
  const uint32_t n = large ? 16 + static_cast<uint32_t>(rng_() % 185) : 8 + static_cast<uint32_t>(rng_() % 57);
  const uint16_t type = rng_() % 4 == 0 ? QD_TYPE_BTROOT : QD_TYPE_BTLEAF;
  void* body = nullptr;
  if (!attempt(Op::NodeGet, [&] { body = timedCall(Timed::FsGet, [&] { return fs_->FSGET(s.h, n, type, zone); }); }))
    return;
  if (body == nullptr) return noteNull(Op::NodeGet, "FSGET");
  ++stats_.done[static_cast<std::size_t>(Op::NodeGet)];
  const Block b{body, n, zone, type, shared_.nextId.fetch_add(1, std::memory_order_relaxed)};
  stamp(body, b.id, 0, n);
  s.nodes.push_back(b);
}

void Worker::resize(Session& s) {
  if (s.blocks.empty()) return allocate(s);
  Block& b = s.blocks[rng_() % s.blocks.size()];
  const bool grow = rng_() % 2 == 0;
  uint32_t n = grow ? (rng_() % 4 == 0 ? mixedSize() : b.size + 1 + static_cast<uint32_t>(rng_() % (b.size + 64)))
                    : b.size / (2 + static_cast<uint32_t>(rng_() % 3));
  if (b.zone == 0) n = std::min<uint32_t>(n, 4096);  // zone-zero storage is the server's
  const Op op = n > b.size ? Op::FsResizeGrow : Op::FsResizeShrink;
  void* moved = nullptr;
  const bool answered = attempt(op, [&] { moved = fs_->FSRESIZE(s.h, b.body, n); });
  if (moved == nullptr) {
    // Without a new block the old one must be untouched.
    check(stamped(b.body, b.id, 0, b.size), "stamp damaged by a failed FSRESIZE", b);
    if (answered) noteNull(op, "FSRESIZE");
    return;
  }
  const uint32_t kept = std::min(b.size, n);
  const bool ok = check(stamped(moved, b.id, 0, kept), "contents lost by FSRESIZE", b);
  ++stats_.done[static_cast<std::size_t>(op)];
  stats_.bigRequests += b.zone != 0 && isBigRequest(n, chunkBytesOfZone(b.zone), false);
  b.body = moved;
  b.size = n;
  if (ok) stamp(moved, b.id, kept, n);
  else stamp(moved, b.id, 0, n);  // counted once; stamp it afresh so it is not counted again
}

void Worker::copy(Session& s) {
  // A plain block into any plain zone, or a B-tree node into its own zone
  // (a node split).
  const bool node = !s.nodes.empty() && rng_() % 3 == 0;
  std::vector<Block>& from = node ? s.nodes : s.blocks;
  if (from.empty()) return allocate(s);
  const Block src = from[rng_() % from.size()];
  if (src.zone == 0) return;
  static constexpr uint16_t kZones[] = {2, 3, 4};
  const uint16_t zone = node ? src.zone : kZones[rng_() % std::size(kZones)];
  if (!node && s.blocks.size() >= kMaxBlocks) return;
  void* c = nullptr;
  if (!attempt(Op::FsCopy, [&] { c = fs_->FSCOPY(s.h, src.body, zone); })) return;
  if (c == nullptr) return noteNull(Op::FsCopy, "FSCOPY");
  ++stats_.done[static_cast<std::size_t>(Op::FsCopy)];
  Block b{c, src.size, zone, src.type, src.id};
  stats_.bigRequests += isBigRequest(b.size, chunkBytesOfZone(zone), false);
  if (!check(stamped(c, b.id, 0, b.size), "FSCOPY differs from its source", b)) {
    b.id = shared_.nextId.fetch_add(1, std::memory_order_relaxed);
    stamp(c, b.id, 0, b.size);
  }
  (node ? s.nodes : s.blocks).push_back(b);
}

void Worker::copyDouble(Session& s) {
  if (s.blocks.empty() || s.blocks.size() >= kMaxBlocks) return allocate(s);
  const Block src = s.blocks[rng_() % s.blocks.size()];
  if (src.zone == 0 || src.size > kLargestDoubled) return;
  static constexpr uint16_t kZones[] = {2, 3, 4};
  const uint16_t zone = kZones[rng_() % std::size(kZones)];
  void* c = nullptr;
  if (!attempt(Op::FsCopyDouble, [&] { c = fs_->FSCOPYDOUBLE(s.h, src.body, zone); })) return;
  if (c == nullptr) return noteNull(Op::FsCopyDouble, "FSCOPYDOUBLE");
  ++stats_.done[static_cast<std::size_t>(Op::FsCopyDouble)];
  Block b{c, 2 * src.size, zone, src.type, src.id};
  check(stamped(c, src.id, 0, src.size) && allZero(static_cast<uint8_t*>(c) + src.size, src.size),
        "FSCOPYDOUBLE is not the source followed by zeros", b);
  b.id = shared_.nextId.fetch_add(1, std::memory_order_relaxed);
  stamp(c, b.id, 0, b.size);
  s.blocks.push_back(b);
}

// --- the global pool -------------------------------------------------------

void Worker::globalAllocate() {
  static constexpr uint16_t kZones[] = {2, 3, 4, 5, 6};
  const uint16_t zone = kZones[rng_() % std::size(kZones)];
  const bool node = zone >= 5;
  const uint32_t n = !node ? mixedSize()
                     : zone == 5 ? 16 + static_cast<uint32_t>(rng_() % 185)
                                 : 8 + static_cast<uint32_t>(rng_() % 57);
  const uint16_t type = node ? (rng_() % 4 == 0 ? QD_TYPE_BTROOT : QD_TYPE_BTLEAF) : plainType();
  const unsigned owner = static_cast<unsigned>(rng_() % shared_.owners.size());
  void* body = nullptr;
  if (!attempt(Op::GlobalGet, [&] {
        body = timedCall(Timed::GlobalGet, [&] { return fs_->FSGET(shared_.owners[owner], n, type, zone); });
      }))
    return;
  if (body == nullptr) return noteNull(Op::GlobalGet, "global FSGET");
  ++stats_.done[static_cast<std::size_t>(Op::GlobalGet)];
  stats_.bigRequests += !node && isBigRequest(n, chunkBytesOfZone(zone), true);
  const GlobalBlock g{{body, n, zone, type, shared_.nextId.fetch_add(1, std::memory_order_relaxed)}, owner};
  stamp(body, g.block.id, 0, n);
  if (auto old = shared_.exchange.swap(rng_(), g)) releaseGlobal(*old);
}

// Takes a global block another thread left, resizes it now and then, and
// passes it on or releases it.
void Worker::globalPass() {
  std::optional<GlobalBlock> g = shared_.exchange.swap(rng_(), std::nullopt);
  if (!g) return globalAllocate();
  Block& b = g->block;
  if (!check(stamped(b.body, b.id, 0, b.size), "global block damaged in transit", b)) return;
  if (rng_() % 3 == 0) return releaseGlobal(*g);
  if (b.zone <= 4 && rng_() % 2 == 0) {
    const uint32_t n = rng_() % 2 ? b.size / 2 : mixedSize();
    void* moved = nullptr;
    const bool answered =
        attempt(Op::GlobalResize, [&] { moved = fs_->FSRESIZE(shared_.owners[g->owner], b.body, n); });
    if (moved == nullptr) {
      check(stamped(b.body, b.id, 0, b.size), "global stamp damaged by a failed FSRESIZE", b);
      if (answered) noteNull(Op::GlobalResize, "global FSRESIZE");
    } else {
      const uint32_t kept = std::min(b.size, n);
      const bool ok = check(stamped(moved, b.id, 0, kept), "global contents lost by FSRESIZE", b);
      ++stats_.done[static_cast<std::size_t>(Op::GlobalResize)];
      stats_.bigRequests += isBigRequest(n, chunkBytesOfZone(b.zone), true);
      b.body = moved;
      b.size = n;
      stamp(moved, b.id, ok ? kept : 0, n);
    }
  }
  if (auto old = shared_.exchange.swap(rng_(), *g)) releaseGlobal(*old);
}

void Worker::releaseGlobal(const GlobalBlock& g) {
  // A damaged block stays where it is; the module's tear-down empties the
  // global pool.
  if (!check(stamped(g.block.body, g.block.id, 0, g.block.size), "global stamp damaged before FSRLS", g.block))
    return;
  if (attempt(Op::GlobalRls, [&] {
        timedCall(Timed::GlobalRls, [&] { fs_->FSRLS(shared_.owners[g.owner], g.block.body); return 0; });
      }))
    ++stats_.done[static_cast<std::size_t>(Op::GlobalRls)];
}

// --- sessions ----------------------------------------------------------------

// The user logs off (the workspace goes, with or without releasing its
// blocks first) and on again (a new workspace).
void Worker::relog(Session& s) {
  close(s, rng_() % 2 == 0);
  open(s);
}

void Worker::open(Session& s) {
  uint32_t id = qdhost::Host::kNoWorkspace;
  if (!attempt(Op::WorkspaceOpen, [&] { id = shared_.host.createWorkspace(); }) || id == qdhost::Host::kNoWorkspace) {
    ++stats_.workspaceRefusals;  // low memory: the user tries again later
    if (!shared_.memoryLimited) stats_.noteProblem("a workspace could not be made without a memory limit");
    return;
  }
  for (const qdhost::SessionProfile& record : sessionsOfWorkspace(shared_.workspacesMade.fetch_add(1)))
    shared_.host.sessions().add(id, record);
  s.id = id;
  s.h = shared_.host.workspaceHandle(id);
  ++stats_.done[static_cast<std::size_t>(Op::WorkspaceOpen)];
}

void Worker::close(Session& s, bool releaseFirst) {
  if (s.id == 0) return;
  for (std::vector<Block>* list : {&s.blocks, &s.nodes}) {
    if (releaseFirst) {
      while (!list->empty()) release(s, *list, list->size() - 1, list == &s.nodes ? Op::NodeRls : Op::FsRls);
    } else {
      for (const Block& b : *list) check(stamped(b.body, b.id, 0, b.size), "stamp damaged before wsDestruct", b);
      list->clear();
    }
  }
  while (!s.arrays.empty()) {
    if (releaseFirst) {
      freeArray(s, s.arrays.size() - 1);
    } else {
      verifyArray(s, s.arrays.back());
      s.arrays.pop_back();
    }
  }
  QdStatus status = 1;
  const uint32_t id = s.id;
  s.id = 0;
  s.h = nullptr;
  if (attempt(Op::WorkspaceClose, [&] { status = shared_.host.destroyWorkspace(id); }) && status == 0)
    ++stats_.done[static_cast<std::size_t>(Op::WorkspaceClose)];
  else if (status != 0)
    stats_.noteProblem("wsDestruct of workspace " + std::to_string(id) + " answered " + std::to_string(status));
}

void Worker::finish() {
  for (std::size_t i = 0; i < sessions_.size(); ++i) close(sessions_[i], i % 2 == 0);
}

bool Worker::fullReport() {
  for (Session& s : sessions_) {
    if (s.id == 0) continue;
    if (attempt(Op::Report, [&] { requestReport(fs_, s.h, QD_REPORT_FULL); }))
      ++stats_.done[static_cast<std::size_t>(Op::Report)];
    return true;
  }
  return false;
}

void Worker::releaseInTransit(const std::vector<GlobalBlock>& blocks) {
  for (const GlobalBlock& g : blocks) releaseGlobal(g);
}

}  // namespace qdmm::tool
