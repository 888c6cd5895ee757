/*
 * Keeps the recorded calls in one mutex-guarded list and returns copies of them, so a result can
 * be read while other threads go on recording.
 */
#include "qdhost/call_log.h"

namespace qdhost {

// Texts are printed before numbers, whatever order the call took them in. With op "f", texts a and
// b, args 1 and 2 and result 0 this gives "f(a, b; 1, 2) = 0".
std::string Call::str() const {
  std::string out = op + "(";
  for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
  // The semicolon appears only when both lists have entries.
  if (!args.empty()) out += texts.empty() ? "" : "; ";
  for (std::size_t i = 0; i < args.size(); ++i) out += (i ? ", " : "") + std::to_string(args[i]);
  return out + ") = " + std::to_string(result);
}

void CallLog::record(Call call) {
  std::lock_guard lock(mutex_);
  // A call that arrives while recording is off is dropped, not kept for later.
  if (recording_) calls_.push_back(std::move(call));
}

std::vector<Call> CallLog::all() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<Call> CallLog::of(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::vector<Call> out;
  for (const Call& call : calls_)
    if (call.op == op) out.push_back(call);
  return out;
}

std::size_t CallLog::count(std::string_view op) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const Call& call : calls_) n += call.op == op;
  return n;
}

std::vector<std::string> CallLog::ops() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(calls_.size());
  for (const Call& call : calls_) out.push_back(call.op);
  return out;
}

void CallLog::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

void CallLog::setRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}

}  // namespace qdhost
