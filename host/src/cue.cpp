/*
 * Scripts answers by call number: rules are added beforehand, and next() counts each call and
 * returns the value of the first rule that covers it, or nothing.
 */
#include "qdhost/cue.h"

namespace qdhost {

Cue& Cue::answerOn(std::uint64_t nth, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  rules_.push_back({nth, nth, value});
  return *this;
}

Cue& Cue::answerFrom(std::uint64_t nth, std::uint32_t value) {
  std::lock_guard lock(mutex_);
  rules_.push_back({nth, std::numeric_limits<std::uint64_t>::max(), value});
  return *this;
}

void Cue::reset() {
  std::lock_guard lock(mutex_);
  rules_.clear();
  calls_ = 0;
}

std::uint64_t Cue::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::optional<std::uint32_t> Cue::next() {
  std::lock_guard lock(mutex_);
  const std::uint64_t number = ++calls_;
  // Rules added earlier win: after answerFrom(1, 5), answerOn(2, 7) never shows.
  for (const Rule& rule : rules_)
    if (number >= rule.first && number <= rule.last) return rule.value;
  return std::nullopt;
}

}  // namespace qdhost
