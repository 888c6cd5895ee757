// What qdmm takes from the server's event log while a run goes on, through
// the log's echo stream (EventLog::echoTo), line by line as the module
// writes them:
// - `--event-log FILE`: every line as the host writes it ("Memory Mgr:
//   text") with the UTC time it was written in front:
//   "2026-12-24T15:58:01.123Z Memory Mgr: Temporary memory is low", made
//   printable (a report path or a name in it may hold control characters);
// - for the timeline: which classes were announced low since it last asked.
// The tap never reads the whole log again, so it costs the same at the
// millionth line as at the first.
#pragma once

#include <array>
#include <atomic>
#include <cstdio>
#include <string>

namespace qdmm::tool {

class EventTap {
 public:
  EventTap();
  ~EventTap();
  EventTap(const EventTap&) = delete;
  EventTap& operator=(const EventTap&) = delete;

  // Also writes every line, stamped, to path (created or truncated). False,
  // with the reason in *error, when it cannot be opened.
  bool writeTo(const std::string& path, std::string* error);
  // The stream to hand to the host's event log; null when it could not be made.
  std::FILE* stream() const { return stream_; }
  // Whether the class (0 Perm, 1 Temp, 2 LargeBtree, 3 SmallBtree) was
  // announced low since the last call for it.
  bool takeLow(int chunkClass);

 private:
  static ssize_t write(void* self, const char* data, size_t size);
  void endOfLine();
  // The line so far to the file, after its stamp; newline: whether it ended.
  void writeLine(bool newline);
  std::FILE* file_ = nullptr;    // --event-log, or null
  std::FILE* stream_ = nullptr;  // the echo stream in front of it
  bool atLineStart_ = true;
  std::string line_;             // the line being written, for the notices and the file
  std::string stamp_;            // the time its first part came
  std::array<std::atomic<bool>, 4> low_{};
};

}  // namespace qdmm::tool
