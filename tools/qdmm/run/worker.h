// One server thread of the run: it serves its own workspaces (a workspace is
// served by one thread at a time), works on the global pool through the
// owner modules' handles, and checks every block's stamp and every array
// against its model before it lets go of it.
#pragma once

#include <atomic>
#include <cstddef>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "common/settings_table.h"
#include "exchange.h"
#include "qdhost/host.h"
#include "run_stats.h"

namespace qdmm::tool {

// What all workers share. Only the atomics change while they run.
struct WorkloadShared {
  qdhost::Host& host;
  const QdFsInterface* fs;
  const QdArInterface* ar;
  std::vector<QdHandle> owners;  // global handles of the owner modules
  Exchange& exchange;
  const EffectiveSettings& settings;
  bool memoryLimited;            // --os-chunk-limit: out of memory is expected
  std::atomic<uint64_t> nextId{1};
  std::atomic<uint64_t> workspacesMade{0};  // numbers the session records of new workspaces
  // Set when a worker ran out of memory (std::bad_alloc) or could not be
  // started: every worker ends its plan at its next operation.
  std::atomic<bool> stopped{false};
};

struct WorkerPlan {
  uint64_t ops = 0;  // operations to perform; with a deadline, until then instead
  bool timed = false;
  std::chrono::steady_clock::time_point start, deadline;
  unsigned reports = 3;  // report requests spread over the run
};

class Worker {
 public:
  Worker(WorkloadShared& shared, unsigned index, uint64_t seed, WorkerPlan plan,
         std::vector<uint32_t> workspaces);
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The workload, until the plan is done or the run is stopped. Ends early,
  // and stops the others, when it runs out of memory: an std::bad_alloc
  // from qdmm's own work, the host or the module.
  void run();
  bool ranOutOfMemory() const { return outOfMemory_; }
  // Checks everything still held; gives it back (every other workspace) or
  // leaves it to wsDestruct, and destroys the workspaces. Run it on one
  // thread at a time, after run() has returned.
  void finish();

  // Operations done so far; read by the progress display while run() works.
  uint64_t progress() const { return progress_.load(std::memory_order_relaxed); }
  // The run's closing full report (code 4582) through one of this worker's
  // workspaces; false when it has none open.
  bool fullReport();
  // Checks and releases global blocks left in transit at the end.
  void releaseInTransit(const std::vector<GlobalBlock>& blocks);
  const RunStats& stats() const { return stats_; }

 private:
  struct Array {
    void* data = nullptr;  // the module updates it through its address
    int32_t elementSize = 0;
    int32_t growth = 0;
    uint16_t zone = 0;
    uint64_t id = 0;
    uint64_t serial = 0;          // elements made so far
    std::vector<uint8_t> model;   // what the elements must hold

    std::size_t elementBytes() const { return static_cast<std::size_t>(elementSize); }
    // Elements, as the model holds them.
    int32_t count() const { return static_cast<int32_t>(model.size() / elementBytes()); }
    uint8_t* element(int32_t index) const {
      return static_cast<uint8_t*>(data) + static_cast<std::size_t>(index) * elementBytes();
    }
    std::vector<uint8_t>::iterator modelAt(int32_t index) {
      return model.begin() + static_cast<std::ptrdiff_t>(index * elementBytes());
    }
  };
  struct Session {
    uint32_t id = 0;  // 0: closed, and could not be opened again yet
    QdHandle h = nullptr;
    std::vector<Block> blocks;  // zones 0, 2-4
    std::vector<Block> nodes;   // B-tree nodes, zones 5 and 6
    std::vector<Array> arrays;
  };

  bool planDone();
  double fractionDone() const;
  void step();
  void maybeReport();

  // Runs f, which calls into the module for op; a signal it ends in is
  // counted and answers false.
  template <class F>
  bool attempt(Op op, F&& f);
  void noteSignal(Op op, const qdhost::Signal& signal);
  void noteNull(Op op, const char* call);
  template <class F>
  auto timedCall(Timed t, F&& f);
  bool check(bool ok, const char* what, const Block& b);

  uint32_t mixedSize();
  uint16_t plainType();
  uint32_t chunkBytesOfZone(uint16_t zone) const;

  // Blocks (worker.cpp).
  void allocate(Session& s);
  void release(Session& s, std::vector<Block>& list, std::size_t i, Op op);
  void nodeChurn(Session& s);
  void resize(Session& s);
  void copy(Session& s);
  void copyDouble(Session& s);
  void globalAllocate();
  void globalPass();
  void releaseGlobal(const GlobalBlock& g);
  void relog(Session& s);
  void open(Session& s);
  void close(Session& s, bool releaseFirst);

  // Arrays (worker_arrays.cpp): one operation on one array of the session,
  // each checked against the array's model afterwards.
  void arrayStep(Session& s);
  void createArray(Session& s);
  void growArray(Session& s, Array& a, Op op, uint32_t most);  // ARGROW or AREXTEND
  void growArrayFilled(Session& s, Array& a);
  void appendToArray(Session& s, Array& a);
  void insertIntoArray(Session& s, Array& a);
  void deleteFromArray(Session& s, Array& a);
  void shrinkArray(Session& s, Array& a);
  void setArrayCount(Session& s, Array& a);
  void copyArray(Session& s, Array& a);
  void queryArray(Session& s, Array& a);
  void freeArray(Session& s, std::size_t i);
  void afterArrayOp(Session& s, const Array& a, Op op, bool answered);
  void freshElements(Array& a, uint8_t* at, int32_t n);
  bool verifyArray(Session& s, const Array& a);

  WorkloadShared& shared_;
  const QdFsInterface* fs_;
  const QdArInterface* ar_;
  unsigned index_;
  std::mt19937_64 rng_;
  WorkerPlan plan_;
  std::vector<Session> sessions_;
  uint64_t done_ = 0;
  unsigned reportsMade_ = 0;
  bool outOfMemory_ = false;
  RunStats stats_;
  alignas(64) std::atomic<uint64_t> progress_{0};
};

template <class F>
bool Worker::attempt(Op op, F&& f) {
  try {
    f();
    return true;
  } catch (const qdhost::Signal& signal) {
    noteSignal(op, signal);
    return false;
  }
}

template <class F>
auto Worker::timedCall(Timed t, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  auto result = f();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0);
  stats_.latency[static_cast<std::size_t>(t)].add(static_cast<uint64_t>(ns.count()));
  return result;
}

}  // namespace qdmm::tool
