// P7, replay of real programs' allocation traces: every allocation, release
// and reallocation in the traced order, on one thread, touching the first and
// last byte of each block handed out (a calloc also clears its block). An
// item is one replayed call. The blocks still live at the end are released
// outside the timed part, as a program that exits would not release them.
// Google Benchmark calls the function more than once while it settles the
// iteration count; each call starts from a heap with nothing live.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "workload/heap.h"
#include "workload/touch.h"
#include "workload/trace.h"

namespace bench {

template <Heap H>
void replayOnce(H& heap, const trace::Replay& replay, std::vector<void*>& slots) {
  for (const trace::Step& step : replay.steps) {
    void*& slot = slots[step.slot];
    switch (step.op) {
      case trace::Op::kGet:
        slot = heap.get(step.size);
        touch(slot, step.size);
        break;
      case trace::Op::kGetZeroed:
        slot = heap.get(step.size);
        benchmark::DoNotOptimize(slot);  // kept apart: no fusing into calloc
        std::memset(slot, 0, step.size);
        touch(slot, step.size);
        break;
      case trace::Op::kRelease:
        heap.release(slot);
        slot = nullptr;
        break;
      case trace::Op::kResize:
        slot = heap.resize(slot, step.size);
        touch(slot, step.size);
        break;
    }
  }
}

template <Heap H>
void releaseAll(H& heap, std::vector<void*>& slots) {
  for (void*& slot : slots) {
    if (slot != nullptr) heap.release(slot);
    slot = nullptr;
  }
}

template <Heap H>
void replayTrace(benchmark::State& state, H heap, const std::string& dir, const std::string& name) {
  const trace::Replay* replay;
  try {
    replay = &trace::replay(dir, name);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  std::vector<void*> slots(replay->slots, nullptr);
  // One replay before the timed ones: the heap has grown to the trace's peak
  // once, as in a server that has run for a while, and the first touches of
  // fresh pages (which P2 covers) stay out of the figure.
  replayOnce(heap, *replay, slots);
  releaseAll(heap, slots);
  for (auto _ : state) {
    replayOnce(heap, *replay, slots);
    state.PauseTiming();
    releaseAll(heap, slots);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(replay->steps.size()));
  state.counters["records"] = static_cast<double>(replay->records);
  state.counters["calls"] = static_cast<double>(replay->steps.size());
  state.counters["skipped"] = static_cast<double>(replay->skipped);
  state.counters["implied_releases"] = static_cast<double>(replay->impliedReleases);
}

// P7/<trace><suffix> for every trace in dir.
template <Heap H>
void registerReplays(H heap, const std::string& dir, const std::string& suffix) {
  for (const std::string& name : trace::names(dir)) {
    benchmark::RegisterBenchmark(("P7/" + name + suffix).c_str(), [heap, dir, name](benchmark::State& state) {
      replayTrace(state, heap, dir, name);
    })->UseRealTime()->Unit(benchmark::kMillisecond);
  }
}

}  // namespace bench
