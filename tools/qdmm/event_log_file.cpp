#include "event_log_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>

namespace qdmm::tool {

EventLogFile::~EventLogFile() {
  if (stream_ != nullptr) std::fclose(stream_);  // flushes into file_
  if (file_ != nullptr) std::fclose(file_);
}

bool EventLogFile::open(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr) {
    *error = "cannot open event log file " + path + ": " + std::strerror(errno);
    return false;
  }
  cookie_io_functions_t io{};
  io.write = &EventLogFile::write;
  stream_ = fopencookie(this, "w", io);
  if (stream_ == nullptr) {
    *error = "cannot open event log file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// The host writes and flushes one line at a time under its log's lock, so
// the time is the line's own; a line cut across two writes keeps one stamp.
ssize_t EventLogFile::write(void* self, const char* data, size_t size) {
  auto* log = static_cast<EventLogFile*>(self);
  for (size_t i = 0; i < size;) {
    if (log->atLineStart_) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      tm utc{};
      gmtime_r(&now.tv_sec, &utc);
      char stamp[40];
      const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
      std::fprintf(log->file_, "%.*s.%03ldZ ", static_cast<int>(n), stamp, now.tv_nsec / 1000000);
      log->atLineStart_ = false;
    }
    const char* end = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
    const size_t take = end ? static_cast<size_t>(end - (data + i)) + 1 : size - i;
    std::fwrite(data + i, 1, take, log->file_);
    log->atLineStart_ = end != nullptr;
    i += take;
  }
  std::fflush(log->file_);
  return static_cast<ssize_t>(size);
}

}  // namespace qdmm::tool
