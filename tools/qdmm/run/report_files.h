// The free-storage report files a run made, read back: which kind each is
// and the pool levels the common-pool section shows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qdmm::tool {

struct ReportFile {
  std::string path;
  uint32_t number = 0;   // the running number in its name
  std::string kind;      // "full" (every workspace), "pools" (pools and one workspace), "workspace"
  std::optional<uint32_t> permChunks, tempChunks;  // the common pools' levels, when shown
  std::optional<uint32_t> workspaces;              // full reports: active workspaces
  uint32_t bigGlobalChunks = 0;                    // big chunks in the global pool section
  bool complete = false;                           // ends with the report's end line
};

// The files fsreport_<pid>_<n>.log in dir written at or after since, in the
// order of their running numbers.
std::vector<ReportFile> findReports(const std::string& dir, uint32_t pid,
                                    std::filesystem::file_time_type since);

}  // namespace qdmm::tool
