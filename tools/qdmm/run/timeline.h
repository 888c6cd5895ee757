// `qdmm run --timeline DIR`: memory sampled while the workload runs, written
// as timeline.csv and timeline.svg into DIR.
//
// Per sample (every tick of the progress thread, 250 ms, and once when the
// workload ends): the OS stand-in's live chunk bytes; each class's
// low-memory state (low when FSMEMORYLOW of zone 4, 3, 5 or 6 says so now,
// or when the event log announced the class low since the last sample, so
// that no episode falls between two samples); the number of workspaces; and, while reports are on, the Perm
// and Temp common pools' levels and the bytes of the global pool's chunks
// from a pools report (code 7) the sampler asks for through a global handle
// of its own (the module has no other way to show them; B-tree pools are
// never reported). The sampler reads its own report files and removes
// them; the full reports of the run are marked where they appeared.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "event_tap.h"
#include "qdmm/fs.h"

namespace qdmm::tool {

struct TimelineSample {
  double seconds = 0;
  uint64_t ops = 0;
  uint64_t liveChunkBytes = 0;
  std::optional<uint64_t> permPool, tempPool;  // chunks in the common pools
  std::optional<uint64_t> globalBytes;         // chunks of the global pool, bytes
  std::array<bool, 4> low{};                   // Perm, Temp, LargeBtree, SmallBtree
  uint64_t workspaces = 0;
};

struct TimelineMark {
  double seconds = 0;
  std::string file;  // the full report's file name
};

class Timeline {
 public:
  // reportDir: the run's report directory (empty: reports off); btreeChunkBytes:
  // the two B-tree chunk sizes, which a report does not print.
  Timeline(const QdFsInterface* fs, QdHandle sampler, EventTap& events, std::string reportDir, uint32_t pid,
           std::array<uint64_t, 2> btreeChunkBytes);

  // Called on the progress thread only.
  void sample(double seconds, uint64_t ops, uint64_t workspaces);

  const std::vector<TimelineSample>& samples() const { return samples_; }
  const std::vector<TimelineMark>& fullReports() const { return marks_; }

  std::string csv() const;
  std::string svg() const;
  // Writes timeline.csv and timeline.svg into dir (made when missing).
  // Nothing on success, else why.
  std::optional<std::string> write(const std::string& dir) const;

 private:
  void readNewReports(double seconds, TimelineSample& s);

  const QdFsInterface* fs_;
  QdHandle sampler_;
  EventTap& events_;
  std::string reportDir_;
  uint32_t pid_;
  std::array<uint64_t, 2> btreeChunkBytes_;
  std::set<std::string> seen_;
  std::vector<TimelineSample> samples_;
  std::vector<TimelineMark> marks_;
};

}  // namespace qdmm::tool
