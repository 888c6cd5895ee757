// A report directory of a test's own: made fresh under /tmp, given to the
// module as its "FSReportPath" before set-up, and removed with everything in
// it when the test ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "qdhost/host.h"

namespace qdmm::test {

class ReportDir {
 public:
  // Makes the directory and names it in host's configuration; a test that
  // cannot have one fails here.
  void configure(qdhost::Host& host) {
    char pattern[] = "/tmp/qdmm-reports-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
    host.config().set("I/O Management", "FSReportPath", path_);
  }
  ~ReportDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }

  const std::string& path() const { return path_; }
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path());
    return out;
  }

 private:
  std::string path_;
};

}  // namespace qdmm::test
