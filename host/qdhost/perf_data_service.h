// The performance-data service (optional import).
//
// registerResource and registerChart receive their records by value; the
// service keeps a copy of every record it received, fills the 8-byte handle
// with a value no other registration got, and answers 0. A scripted answer
// replaces that: a scripted 1 is a failure (record kept, handle left alone,
// nothing registered); other scripted values are returned after the normal
// work. unregisterResource and unregisterChart end a registration; a handle
// that is not registered is counted as a stray unregistration.
//
// sampleCounter plays the server's side of the counter: it reads the callback
// address at offset 3092 of the last registered resource record (with memcpy:
// the field is unaligned) and calls it for one WorkspaceMemory.
// Thread-safe.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "qdhost/cue.h"
#include "qdmm/services.h"

namespace qdhost {

struct CounterSample {
  std::uint32_t result = 0;  // the callback's answer
  std::uint32_t low = 0;     // first word it stored
  std::uint32_t high = 0;    // second word it stored
};

class PerfDataService {
 public:
  PerfDataService();
  PerfDataService(const PerfDataService&) = delete;
  PerfDataService& operator=(const PerfDataService&) = delete;

  const QdPerfDataService* table() const { return &table_; }

  // Copies of every record received, in call order (also refused ones).
  std::vector<QdPerfResourceRecord> resourceRecords() const;
  std::vector<QdPerfChartRecord> chartRecords() const;
  // Handles currently registered.
  std::set<std::uint64_t> liveResources() const;
  std::set<std::uint64_t> liveCharts() const;
  // Unregistrations of handles that were not registered.
  std::uint64_t strayUnregistrations() const;

  Cue& resourceCue() { return resourceCue_; }
  Cue& chartCue() { return chartCue_; }

  // Calls the counter callback of the last registered resource for the given
  // WorkspaceMemory; nothing when that resource is not (or no longer)
  // registered.
  std::optional<CounterSample> sampleCounter(void* workspaceMemory) const;

  // The operations behind the table.
  std::uint32_t registerResource(const QdPerfResourceRecord& record, std::uint64_t* handle);
  std::uint32_t registerChart(const QdPerfChartRecord& record, std::uint64_t* handle);
  void unregisterResource(std::uint64_t handle);
  void unregisterChart(std::uint64_t handle);

 private:
  // Resource handles count up from here, chart handles from kChartBase: any
  // mix-up of the two shows in the values.
  static constexpr std::uint64_t kResourceBase = 0x5245530000000001ull;  // "RES"
  static constexpr std::uint64_t kChartBase = 0x4348540000000001ull;     // "CHT"

  QdPerfDataService table_{};
  mutable std::mutex mutex_;
  std::vector<QdPerfResourceRecord> resources_;
  std::vector<QdPerfChartRecord> charts_;
  std::optional<QdPerfResourceRecord> lastRegistered_;  // until it is unregistered
  std::uint64_t lastResource_ = 0;
  std::set<std::uint64_t> liveResources_, liveCharts_;
  std::uint64_t nextResource_ = kResourceBase;
  std::uint64_t nextChart_ = kChartBase;
  std::uint64_t strayUnregistrations_ = 0;
  Cue resourceCue_, chartCue_;
};

}  // namespace qdhost
