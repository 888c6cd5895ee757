/*
 * Collects event lines in memory and also writes each as "source: text" to an optional file and an
 * optional echo stream. One mutex covers the list and both streams; the file is closed here, the
 * echo stream stays the caller's to close.
 */
#include "qdhost/event_log.h"

#include <cerrno>
#include <cstring>

namespace qdhost {

EventLog::~EventLog() {
  if (file_) std::fclose(file_);
}

void EventLog::append(EventLine line) {
  std::lock_guard lock(mutex_);
  for (std::FILE* out : {file_, echo_}) {
    if (!out) continue;
    std::fprintf(out, "%s: %s\n", line.source.c_str(), line.text.c_str());
    // Flushed per line, so the text has left the stdio buffer if the process aborts next.
    std::fflush(out);
  }
  // Moved last, because the loop above still reads the line.
  lines_.push_back(std::move(line));
}

std::vector<std::string> EventLog::texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(lines_.size());
  for (const EventLine& line : lines_) out.push_back(line.text);
  return out;
}

std::vector<EventLine> EventLog::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t EventLog::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

// Compares the whole text; a mere substring does not match.
bool EventLog::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  for (const EventLine& line : lines_)
    if (line.text == text) return true;
  return false;
}

void EventLog::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool EventLog::writeTo(const std::string& path, std::string* error) {
  // Opened before the current file is closed, so on failure logging goes on there.
  std::FILE* file = std::fopen(path.c_str(), "w");
  if (!file) {
    if (error) *error = "cannot open event log file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::lock_guard lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = file;
  return true;
}

void EventLog::echoTo(std::FILE* stream) {
  std::lock_guard lock(mutex_);
  echo_ = stream;
}

}  // namespace qdhost
