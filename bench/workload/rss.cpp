#include "workload/rss.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace bench {

uint64_t residentBytes() {
  // Opened once and read with pread: a sample costs one system call, so
  // sampling inside a timed run stays cheap.
  static const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  static const uint64_t pageBytes = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  if (fd < 0) return 0;
  char text[128];
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  text[n] = '\0';
  char* end = nullptr;
  std::strtoull(text, &end, 10);                              // total program size
  const unsigned long long pages = std::strtoull(end, nullptr, 10);  // resident
  return pages * pageBytes;
}

}  // namespace bench
