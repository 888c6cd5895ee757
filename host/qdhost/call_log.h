// The ordered record of every call the host's services receive.
//
// One log for all services, so a test can check the order of calls across
// services (wmGetSlots before wmReleaseSlots, resolveImport from index 12
// down to 0, ...). Each entry keeps the operation's name, its numeric and
// pointer arguments in order (pointers as their address), its text and GUID
// arguments in order (GUIDs in their canonical text form) and the answer the
// operation gave (0 for operations without one, and for those that never
// return). Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qdhost {

struct Call {
  std::string op;                   // "readValue", "wmGetSlots", "modConstruct", ...
  std::vector<std::uint64_t> args;  // numeric and pointer arguments, in call order
  std::vector<std::string> texts;   // text and GUID arguments, in call order
  std::uint64_t result = 0;         // the answer given

  // "readValue(MemoryManagement, InitialSessionPoolSize; 4, 4) = 1"
  std::string str() const;
};

class CallLog {
 public:
  void record(Call call);

  std::vector<Call> all() const;
  // The calls of one operation, in order.
  std::vector<Call> of(std::string_view op) const;
  std::size_t count(std::string_view op) const;
  // Operation names of every call, in order.
  std::vector<std::string> ops() const;
  void clear();

  // Long runs (the qdmm tool, benchmarks) switch recording off; counts and
  // the services themselves keep working.
  void setRecording(bool on);

 private:
  mutable std::mutex mutex_;
  bool recording_ = true;
  std::vector<Call> calls_;
};

}  // namespace qdhost
