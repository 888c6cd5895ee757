// `qdmm run --event-log FILE`: every line of the server's event log, as the
// host writes it ("Memory Mgr: text"), with the UTC time it was written in
// front: "2026-12-24T15:58:01.123Z Memory Mgr: ... is low".
#pragma once

#include <cstdio>
#include <string>

namespace qdmm::tool {

class EventLogFile {
 public:
  EventLogFile() = default;
  ~EventLogFile();
  EventLogFile(const EventLogFile&) = delete;
  EventLogFile& operator=(const EventLogFile&) = delete;

  // Creates or truncates path. False, with the reason in *error, when it
  // cannot be opened.
  bool open(const std::string& path, std::string* error);
  // The stream to hand to the host's event log (EventLog::echoTo); null
  // before open. Each line written to it reaches the file with its time.
  std::FILE* stream() const { return stream_; }

 private:
  static ssize_t write(void* self, const char* data, size_t size);
  std::FILE* file_ = nullptr;    // the real file
  std::FILE* stream_ = nullptr;  // the stamping stream in front of it
  bool atLineStart_ = true;
};

}  // namespace qdmm::tool
