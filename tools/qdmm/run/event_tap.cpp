#include "event_tap.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/text_format.h"

namespace qdmm::tool {
namespace {

// The notices that open a class's low-memory episode, as the host echoes
// them ("source: text").
constexpr const char* kLowNotices[4] = {"Memory Mgr: Permanent memory is low", "Memory Mgr: Temporary memory is low",
                                        "Memory Mgr: Large BTREE memory is low",
                                        "Memory Mgr: Small BTREE memory is low"};

}  // namespace

EventTap::EventTap() {
  cookie_io_functions_t io{};
  io.write = &EventTap::write;
  stream_ = fopencookie(this, "w", io);
}

EventTap::~EventTap() {
  if (stream_ != nullptr) std::fclose(stream_);  // flushes into file_
  if (!line_.empty()) writeLine(false);          // a last line without its newline
  if (file_ != nullptr) std::fclose(file_);
}

bool EventTap::writeTo(const std::string& path, std::string* error) {
  file_ = std::fopen(path.c_str(), "w");
  if (file_ == nullptr || stream_ == nullptr) {
    *error = "cannot open event log file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool EventTap::takeLow(int chunkClass) { return low_[chunkClass].exchange(false, std::memory_order_relaxed); }

void EventTap::writeLine(bool newline) {
  if (file_ == nullptr) return;
  std::fprintf(file_, "%s%s%s", stamp_.c_str(), printable(line_).c_str(), newline ? "\n" : "");
  std::fflush(file_);
}

void EventTap::endOfLine() {
  for (int c = 0; c < 4; ++c)
    if (line_ == kLowNotices[c]) low_[c].store(true, std::memory_order_relaxed);
  line_.clear();
}

// The host writes and flushes one line at a time under its log's lock, so
// the time is the line's own; a line cut across two writes keeps one stamp.
// A line goes to the file whole, once it has ended: a character cut across
// two writes is made printable as the one it is.
ssize_t EventTap::write(void* self, const char* data, size_t size) {
  auto* tap = static_cast<EventTap*>(self);
  for (size_t i = 0; i < size;) {
    if (tap->atLineStart_ && tap->file_ != nullptr) {
      timespec now{};
      clock_gettime(CLOCK_REALTIME, &now);
      tm utc{};
      gmtime_r(&now.tv_sec, &utc);
      char stamp[40], text[64];
      const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
      std::snprintf(text, sizeof text, "%.*s.%03ldZ ", static_cast<int>(n), stamp, now.tv_nsec / 1000000);
      tap->stamp_ = text;
    }
    tap->atLineStart_ = false;
    const char* end = static_cast<const char*>(std::memchr(data + i, '\n', size - i));
    const size_t take = end ? static_cast<size_t>(end - (data + i)) + 1 : size - i;
    tap->line_.append(data + i, end ? take - 1 : take);
    if (end != nullptr) {
      tap->writeLine(true);
      tap->endOfLine();
      tap->atLineStart_ = true;
    }
    i += take;
  }
  return static_cast<ssize_t>(size);
}

}  // namespace qdmm::tool
