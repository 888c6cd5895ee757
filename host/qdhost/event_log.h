// The host object's event log: every logEvent line, in order.
//
// The module writes each line as logEvent(0, text, 3, "Memory Mgr"); the log
// keeps the text and the three constants exactly as received, so a test can
// check the constants as well as the text. Lines can also go to a file (one
// line per event, "source: text") and to a stream such as stderr. Thread-safe:
// the module logs from any server thread, also while holding its own locks,
// so appending never calls back into the module.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qdhost {

struct EventLine {
  std::uint32_t first = 0;  // 0 from the module
  std::string text;
  std::uint32_t third = 0;  // 3 from the module
  std::string source;       // "Memory Mgr" from the module
};

class EventLog {
 public:
  EventLog() = default;
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;
  ~EventLog();

  void append(EventLine line);

  // The texts of every line, in order.
  std::vector<std::string> texts() const;
  std::vector<EventLine> lines() const;
  std::size_t size() const;
  bool contains(std::string_view text) const;
  void clear();

  // Appends every later line to the file at path (created or truncated).
  // False, with a one-line reason in *error, when the file cannot be opened.
  bool writeTo(const std::string& path, std::string* error = nullptr);
  // Also echoes every later line to stream (null: stop echoing). The stream
  // stays the caller's.
  void echoTo(std::FILE* stream);

 private:
  mutable std::mutex mutex_;
  std::vector<EventLine> lines_;
  std::FILE* file_ = nullptr;
  std::FILE* echo_ = nullptr;
};

}  // namespace qdhost
