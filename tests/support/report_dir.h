// A report directory of a test's own: made fresh under /tmp, given to the
// module as its "FSReportPath" before set-up, and removed with everything in
// it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qdhost/host.h"
#include "qdos/qdos.h"

namespace qdmm::test {

class ReportDir {
 public:
  ReportDir() {
    char pattern[] = "/tmp/qdmm-reports-XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~ReportDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ReportDir(const ReportDir&) = delete;
  ReportDir& operator=(const ReportDir&) = delete;

  // Names the directory in host's configuration; a test that could not have
  // one fails here.
  void configure(qdhost::Host& host) const {
    ASSERT_FALSE(path_.empty()) << "no report directory could be made under /tmp";
    host.config().set("I/O Management", "FSReportPath", path_);
  }

  const std::string& path() const { return path_; }

  // The name the module gives its next report in this directory.
  std::string nextReport(uint32_t runningNumber) const {
    return path_ + "/" + prefix() + std::to_string(runningNumber) + ".log";
  }

  // The report files this process wrote so far, oldest first (by running
  // number).
  std::vector<std::string> files() const {
    std::vector<std::pair<long, std::string>> found;
    const std::string ours = prefix();
    for (const auto& entry : std::filesystem::directory_iterator(path_)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(ours, 0) == 0)
        found.emplace_back(std::strtol(name.c_str() + ours.size(), nullptr, 10), entry.path().string());
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> paths;
    for (auto& f : found) paths.push_back(std::move(f.second));
    return paths;
  }

 private:
  static std::string prefix() { return "fsreport_" + std::to_string(qdosProcessId()) + "_"; }

  std::string path_;
};

}  // namespace qdmm::test
