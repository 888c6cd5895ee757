/*
 * Offers registration of performance resources and charts as a C table whose entries carry no
 * context pointer, so each one reaches the service through Host::current(). A registration takes
 * the next scripted answer, stores the record and a fresh handle under mutex_, and logs the call
 * once the lock is released. Unregistering takes the handle out of its live set and counts a
 * handle that was not there. sampleCounter uses the record of the latest accepted resource to call
 * back into the module.
 */
#include "qdhost/perf_data_service.h"

#include <cstring>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

PerfDataService& service() { return Host::current().perf(); }

uint32_t cRegisterResource(QdPerfResourceRecord record, uint64_t* handle) {
  return service().registerResource(record, handle);
}
uint32_t cRegisterChart(QdPerfChartRecord record, uint64_t* handle) {
  return service().registerChart(record, handle);
}
void cUnregisterResource(uint64_t handle) { service().unregisterResource(handle); }
void cUnregisterChart(uint64_t handle) { service().unregisterChart(handle); }

}  // namespace

using detail::addressOf;
using detail::recordCall;

PerfDataService::PerfDataService() {
  table_.registerResource = cRegisterResource;
  table_.registerChart = cRegisterChart;
  table_.unregisterResource = cUnregisterResource;
  table_.unregisterChart = cUnregisterChart;
  detail::fillPlaceholders(table_, detail::TableId::PerfDataService);
}

// Returns a copy made under the lock. It covers refused attempts too, and unregistering removes
// nothing from it; liveResources tells which handles remain.
std::vector<QdPerfResourceRecord> PerfDataService::resourceRecords() const {
  std::lock_guard lock(mutex_);
  return resources_;
}

std::vector<QdPerfChartRecord> PerfDataService::chartRecords() const {
  std::lock_guard lock(mutex_);
  return charts_;
}

std::set<std::uint64_t> PerfDataService::liveResources() const {
  std::lock_guard lock(mutex_);
  return liveResources_;
}

std::set<std::uint64_t> PerfDataService::liveCharts() const {
  std::lock_guard lock(mutex_);
  return liveCharts_;
}

std::uint64_t PerfDataService::strayUnregistrations() const {
  std::lock_guard lock(mutex_);
  return strayUnregistrations_;
}

// Gives nullopt when no resource is held as the last one or when its callback is null. The pointer
// is copied out under the lock and called after the lock is released, so the callback may itself
// enter this service without blocking on mutex_.
std::optional<CounterSample> PerfDataService::sampleCounter(void* workspaceMemory) const {
  QdFsgetCountCallback callback = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!lastRegistered_) return std::nullopt;
    static_assert(sizeof callback == sizeof lastRegistered_->counterCallback);
    std::memcpy(&callback, lastRegistered_->counterCallback, sizeof callback);
  }
  if (!callback) return std::nullopt;
  // Zeroed first, so a callback that writes nothing yields a sample of 0 and 0.
  std::uint32_t words[2] = {0, 0};
  CounterSample sample;
  sample.result = callback(workspaceMemory, words);
  sample.low = words[0];
  sample.high = words[1];
  return sample;
}

std::uint32_t PerfDataService::registerResource(const QdPerfResourceRecord& record,
                                                std::uint64_t* handle) {
  const auto scripted = resourceCue_.next();
  std::uint32_t answer = 0;
  {
    std::lock_guard lock(mutex_);
    resources_.push_back(record);
    // A scripted 1 refuses: the record is kept but *handle stays unwritten. Another scripted
    // value, say 2, still registers the resource and is then returned in place of 0.
    if (!(scripted && *scripted == 1)) {
      *handle = nextResource_++;
      liveResources_.insert(*handle);
      lastRegistered_ = record;
      lastResource_ = *handle;
    }
  }
  if (scripted) answer = *scripted;
  recordCall({"registerResource", {addressOf(handle)}, {}, answer});
  return answer;
}

std::uint32_t PerfDataService::registerChart(const QdPerfChartRecord& record,
                                             std::uint64_t* handle) {
  const auto scripted = chartCue_.next();
  std::uint32_t answer = 0;
  {
    std::lock_guard lock(mutex_);
    charts_.push_back(record);
    // Same refusal rule as for resources, but with a separate counter and live set, so a chart
    // handle has to come back through unregisterChart.
    if (!(scripted && *scripted == 1)) {
      *handle = nextChart_++;
      liveCharts_.insert(*handle);
    }
  }
  if (scripted) answer = *scripted;
  recordCall({"registerChart", {addressOf(handle)}, {}, answer});
  return answer;
}

void PerfDataService::unregisterResource(std::uint64_t handle) {
  {
    std::lock_guard lock(mutex_);
    if (liveResources_.erase(handle) == 0) ++strayUnregistrations_;
    // There is no fallback to an older resource. After registering A and then B, unregistering B
    // leaves A live but sampleCounter returns nullopt; unregistering A instead leaves B as the one
    // sampled.
    if (lastRegistered_ && handle == lastResource_) lastRegistered_.reset();
  }
  recordCall({"unregisterResource", {handle}, {}, 0});
}

void PerfDataService::unregisterChart(std::uint64_t handle) {
  {
    std::lock_guard lock(mutex_);
    if (liveCharts_.erase(handle) == 0) ++strayUnregistrations_;
  }
  recordCall({"unregisterChart", {handle}, {}, 0});
}

}  // namespace qdhost
