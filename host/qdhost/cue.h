// Programmable answers for one host operation, chosen by the call's number.
//
// Every operation that can be made to refuse or fail owns a Cue. Calls are
// numbered from 1 since the Cue was created or last reset. An operation asks
// its Cue once per call; when a rule covers the call's number the scripted
// value replaces the operation's own answer (the first matching rule wins, in
// the order the rules were added).
//
// What a scripted value means is said where each Cue is handed out. The rule
// for status operations: a scripted failure value (1, or 0 for the
// storage-class registry) makes the operation do nothing else; any other
// scripted value is returned after the operation did its normal work (that is
// how "answer 2 to the 3rd call" reaches a caller that must treat 2 as
// success). For operations that answer a pointer, any scripted value means
// "answer null".
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace qdhost {

class Cue {
 public:
  static constexpr std::uint32_t kFail = 1;

  // Only call number nth answers value.
  Cue& answerOn(std::uint64_t nth, std::uint32_t value);
  // Call number nth and every later call answer value.
  Cue& answerFrom(std::uint64_t nth, std::uint32_t value);
  // Every call answers value.
  Cue& answerAlways(std::uint32_t value) { return answerFrom(1, value); }

  // Shorthands for operations whose failure is a null pointer or the answer 1.
  Cue& failOn(std::uint64_t nth) { return answerOn(nth, kFail); }
  Cue& failFrom(std::uint64_t nth) { return answerFrom(nth, kFail); }
  Cue& failAlways() { return answerFrom(1, kFail); }

  // Drops every rule and restarts the numbering.
  void reset();
  // Calls counted so far.
  std::uint64_t calls() const;

  // Used by the operation: counts this call and gives its scripted answer.
  std::optional<std::uint32_t> next();

 private:
  struct Rule {
    std::uint64_t first;
    std::uint64_t last;
    std::uint32_t value;
  };
  mutable std::mutex mutex_;
  std::uint64_t calls_ = 0;
  std::vector<Rule> rules_;
};

}  // namespace qdhost
