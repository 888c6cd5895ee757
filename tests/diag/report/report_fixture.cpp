/*
 * Gives each test its own report directory and reads back what the module writes there.
 * configure() points FSReportPath at the new directory before the module starts, request()
 * triggers a report, and report() finds the file by process id and number. dir_ links these steps;
 * it stays empty if mkdtemp fails, and TearDown() then removes nothing.
 */
#include "report_fixture.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qdmm::test {

void ReportFixture::configure(qdhost::Host& host) {
  std::string pattern = (std::filesystem::temp_directory_path() / "qdmm-report-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr) << std::strerror(errno);
  dir_ = pattern;
  host.config().set("I/O Management", "FSReportPath", dir_);
  if (smallChunks_) {
    host.config()
        .set("MemoryManagement", "PermanentMemoryChunkSize", "1024")
        .set("MemoryManagement", "TemporaryMemoryChunkSize", "2048")
        .set("MemoryManagement", "LargeBtreeMemoryChunkSize", "4")
        .set("MemoryManagement", "SmallBtreeMemoryChunkSize", "4");
  }
}

void ReportFixture::TearDown() {
  ModuleFixture::TearDown();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

void ReportFixture::request(QdHandle h, std::optional<uint16_t> code) {
  QdReportRequest r{};
  uint16_t value = code.value_or(0);
  const void* args[1] = {&value};
  const void* const* list = args;
  // An explicit code of 0 still counts as one argument; only nullopt sends none.
  r.argCount = code ? 1 : 0;
  // argList receives the pointer to args, not its contents, so args and value must outlive the
  // FSREPORT call.
  std::memcpy(r.argList, &list, sizeof list);
  fs()->FSREPORT(h, &r);
}

std::string ReportFixture::reportFile(uint32_t n) const {
  return dir_ + "/fsreport_" + std::to_string(getpid()) + "_" + std::to_string(n) + ".log";
}

std::optional<std::string> ReportFixture::report(uint32_t n) const { return readWholeFile(reportFile(n)); }

std::vector<std::string> ReportFixture::filesInDirectory() const {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qdmm::test
