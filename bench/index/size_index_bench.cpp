// The size index beside the linear walk it replaces, on the tests' heap in
// the real block format (tests/fs/index/indexed_heap.h):
//
//  - find/<members>: one best-fit search at 10 .. 100,000 free blocks, the
//    shape of P3 (16 sizes from 128 to 1,088 bytes, kept apart by 64-byte
//    blocks in use, released in random order; the request needs 96 bytes,
//    which nothing fits exactly), by the index and by the walk;
//  - removeInsert/<members>: one member taken out of the index and entered
//    again;
//  - probe/<members>: the whole search, split and merging release through
//    the hooks, as P3 does it;
//  - sideStorage/<trace>/<pool>: a replay of a real program's trace in zone 3
//    (256 KiB chunks), with the index's side bytes against the chunk bytes at
//    the peak, and the members relabelled per replayed call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "indexed_heap.h"
#include "seams/bench.h"
#include "workload/trace.h"

namespace {

using qdmm::block::Byte;
using qdmm::test::IndexedHeap;
namespace si = qdmm::sizeindex;

// The default Temp chunk (256 KiB) as set-up rounds it.
constexpr uint32_t kTempChunk = qdmm::roundChunkSize(uint32_t{256} << 10);

qdmm::test::HeapShape tempShape() { return qdmm::test::shapeOf(kTempChunk, kTempChunk, 160, 1000, 96, 100); }

Byte* allocate(IndexedHeap& heap, uint32_t need) {
  Byte* b = heap.get(3, need).block;
  if (b == nullptr && heap.addChunk(3)) b = heap.get(3, need).block;
  return b;
}

// A heap in the P3 shape.
void searchHeap(IndexedHeap& heap, uint32_t members) {
  heap.walkToo(false);
  std::vector<Byte*> held(members);
  for (uint32_t i = 0; i < members; ++i) {
    held[i] = allocate(heap, 128 + 64 * (i % 16));
    allocate(heap, 64);
  }
  std::mt19937_64 rng(0x5EED0003);
  std::shuffle(held.begin(), held.end(), rng);
  for (Byte* b : held) heap.release(b);
}

void find(benchmark::State& state, bool indexed) {
  IndexedHeap heap(tempShape());
  searchHeap(heap, static_cast<uint32_t>(state.range(0)));
  qdmm::FreeStore& s = heap.store();
  Byte* head = qdmm::freelist::head(s, qdmm::kTemp);
  Byte* rover = qdmm::freelist::roverMember(s, qdmm::kTemp);
  for (auto _ : state) {
    Byte* b = indexed ? si::findBest(heap.index(), qdmm::kTemp, head, rover, 96, heap.limitOf(qdmm::kTemp))
                      : qdmm::test::walkSearch(s, 3, 96, heap.limitOf(qdmm::kTemp));
    benchmark::DoNotOptimize(b);
  }
  state.SetItemsProcessed(state.iterations());
}

void removeInsert(benchmark::State& state) {
  IndexedHeap heap(tempShape());
  searchHeap(heap, static_cast<uint32_t>(state.range(0)));
  // The members as listed (two released blocks may have merged).
  std::vector<Byte*> members;
  Byte* head = qdmm::freelist::head(heap.store(), qdmm::kTemp);
  for (Byte* m = qdmm::block::nextMember(head); m != head; m = qdmm::block::nextMember(m)) members.push_back(m);
  std::mt19937_64 rng(7);
  std::shuffle(members.begin(), members.end(), rng);
  size_t i = 0;
  for (auto _ : state) {
    Byte* m = members[i];
    i = i + 1 == members.size() ? 0 : i + 1;
    si::detach(heap.index(), qdmm::kTemp, m);
    si::attach(heap.index(), qdmm::kTemp, m);
  }
  state.SetItemsProcessed(state.iterations());
}

void probe(benchmark::State& state) {
  IndexedHeap heap(tempShape());
  searchHeap(heap, static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) heap.release(heap.get(3, 96).block);
  state.SetItemsProcessed(state.iterations());
}

// A replayed block: a regular block of the heap, or a big one of its own.
struct Held {
  Byte* block = nullptr;
  std::unique_ptr<Byte[]> big;
};

void sideStorage(benchmark::State& state, const std::string& name, bool global) {
  const char* dir = std::getenv("QDMM_TRACES");
  const bench::trace::Replay* replay;
  try {
    replay = &bench::trace::replay(dir != nullptr ? dir : QDMM_TRACE_DIR, name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  const qdmm::block::Layout layout = global ? qdmm::block::kGlobalLayout : qdmm::block::kWorkspaceLayout;
  for (auto _ : state) {
    IndexedHeap heap(tempShape(), global);
    heap.walkToo(false);
    const uint32_t limit = heap.limitOf(qdmm::kTemp);
    std::vector<Held> slots(replay->slots);
    uint64_t peakChunks = 0, sideAtPeak = 0, peakSide = 0;
    size_t chunkCount = 0;
    auto required = [layout](uint32_t n) {
      return static_cast<uint32_t>(qdmm::block::requiredSize(n, layout, qdmm::block::kMinBlock));
    };
    auto get = [&](Held& h, uint32_t n) {
      const uint32_t need = required(n);
      if (need > limit) h.big.reset(new Byte[need]);
      else h.block = allocate(heap, need);
    };
    auto drop = [&](Held& h) {
      if (h.block != nullptr) heap.release(h.block);
      h.block = nullptr;
      h.big.reset();
    };
    for (const auto& step : replay->steps) {
      Held& h = slots[step.slot];
      switch (step.op) {
        case bench::trace::Op::kGet:
        case bench::trace::Op::kGetZeroed:
          drop(h);
          get(h, step.size);
          break;
        case bench::trace::Op::kRelease:
          drop(h);
          break;
        case bench::trace::Op::kResize: {
          const uint32_t need = required(step.size);
          if (h.block != nullptr && need <= limit && heap.resize(h.block, need)) break;
          Held moved;
          get(moved, step.size);
          drop(h);
          h = std::move(moved);
          break;
        }
      }
      if (heap.chunks().size() != chunkCount) {
        chunkCount = heap.chunks().size();
        const uint64_t side = si::sideBytes(heap.index());
        peakSide = std::max(peakSide, side);
        if (heap.chunkBytes() > peakChunks) {
          peakChunks = heap.chunkBytes();
          sideAtPeak = side;
        }
      }
    }
    for (Held& h : slots) drop(h);
    state.counters["chunkBytesAtPeak"] = static_cast<double>(peakChunks);
    state.counters["sideBytesAtPeak"] = static_cast<double>(sideAtPeak);
    state.counters["sidePercent"] = 100.0 * static_cast<double>(sideAtPeak) / static_cast<double>(peakChunks);
    state.counters["peakSideBytes"] = static_cast<double>(peakSide);
    state.counters["relabelledPerCall"] =
        static_cast<double>(heap.index().relabelled) / static_cast<double>(replay->steps.size());
  }
  state.counters["sizeofSizeIndex"] = sizeof(si::SizeIndex);
}

}  // namespace

int main(int argc, char** argv) {
  for (bool indexed : {true, false})
    benchmark::RegisterBenchmark(indexed ? "find/index" : "find/walk",
                                 [indexed](benchmark::State& s) { find(s, indexed); })
        ->RangeMultiplier(10)->Range(10, 100'000);
  benchmark::RegisterBenchmark("removeInsert/index", removeInsert)->RangeMultiplier(10)->Range(10, 100'000);
  benchmark::RegisterBenchmark("probe/index", probe)->RangeMultiplier(10)->Range(10, 100'000);
  for (const char* name : {"sqlite", "perl"})
    for (bool global : {false, true})
      benchmark::RegisterBenchmark((std::string("sideStorage/") + name + (global ? "/global" : "/workspace")).c_str(),
                                   [name, global](benchmark::State& s) { sideStorage(s, name, global); })
          ->Iterations(1)->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
