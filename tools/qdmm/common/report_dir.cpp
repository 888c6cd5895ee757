#include "report_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace qdmm::tool {

namespace {
// The module keeps the path in a 260-byte buffer, terminator included.
constexpr std::size_t kLongestPath = 259;
}  // namespace

namespace {

// Access bits do not tell (root writes anywhere, read-only mounts refuse
// everyone): try it.
std::optional<std::string> writeProblem(const std::string& dir) {
  const std::string probe = dir + "/.qdmm-write-test-" + std::to_string(getpid());
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return std::string("cannot write in it: ") + std::strerror(errno);
  close(fd);
  unlink(probe.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<std::string> prepareReportDir(const std::string& dir) {
  namespace fs = std::filesystem;
  if (dir.size() > kLongestPath)
    return "its path is longer than " + std::to_string(kLongestPath) + " characters";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return "cannot create it: " + ec.message();
  }
  return writeProblem(dir);
}

std::optional<std::string> reportDirProblem(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (st.type() == fs::file_type::not_found) return "does not exist";
  if (ec) return "cannot be examined: " + ec.message();
  if (st.type() != fs::file_type::directory) return "is not a directory";
  return writeProblem(dir);
}

}  // namespace qdmm::tool
