/*
 * Picks one process's report files by name and write time, reads each whole and takes a few
 * figures from it by searching for fixed labels.
 */
#include "report_files.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace qdmm::tool {
namespace {

// Reads the number after the first occurrence of label. Nullopt means that the label is missing or
// no number follows, which keeps an absent figure apart from a zero.
std::optional<uint32_t> numberAfter(const std::string& text, const std::string& label) {
  const std::size_t at = text.find(label);
  if (at == std::string::npos) return std::nullopt;
  unsigned long v = 0;
  if (std::sscanf(text.c_str() + at + label.size(), "%lu", &v) != 1) return std::nullopt;
  return static_cast<uint32_t>(v);
}

uint32_t occurrences(const std::string& text, const std::string& what) {
  uint32_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

ReportFile readReport(const std::filesystem::path& path, uint32_t number) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  ReportFile r;
  r.path = path.string();
  r.number = number;
  // The module's own spelling of the workspace count line.
  r.workspaces = numberAfter(text, "Number of active worksapces:");
  // The workspace count is tested first, so a report that also has the pools heading still counts
  // as full.
  r.kind = r.workspaces ? "full" : text.find("Common Pool Report") != std::string::npos ? "pools" : "workspace";
  r.permChunks = numberAfter(text, "Number of PERMZONE chunks:");
  r.tempChunks = numberAfter(text, "Number of TEMPZONE chunks:");
  r.bigGlobalChunks = occurrences(text, "This is a BIG chunk owned by");
  // A file that could not be read leaves text empty and so counts as incomplete.
  r.complete = text.ends_with("\n* * * * * * * FSREPORT END * * * * * * *\n\n");
  return r;
}

}  // namespace

std::vector<ReportFile> findReports(const std::string& dir, uint32_t pid, std::filesystem::file_time_type since) {
  namespace fs = std::filesystem;
  const std::string prefix = "fsreport_" + std::to_string(pid) + "_";
  std::vector<ReportFile> found;
  std::error_code ec;
  // The error_code forms do not throw for a directory that cannot be opened; the loop ends and the
  // result is empty.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + 4 || name.substr(name.size() - 4) != ".log")
      continue;
    char* stop = nullptr;
    const unsigned long number = std::strtoul(name.c_str() + prefix.size(), &stop, 10);
    // The number must run right up to the suffix: with pid 12, fsreport_12_7.log gives 7, while
    // fsreport_12_7a.log is passed over.
    if (stop == nullptr || std::string(stop) != ".log") continue;
    std::error_code timeError;
    if (fs::last_write_time(it->path(), timeError) < since || timeError) continue;  // an older process's
    found.push_back(readReport(fs::path(dir) / name, static_cast<uint32_t>(number)));
  }
  std::sort(found.begin(), found.end(), [](const ReportFile& a, const ReportFile& b) { return a.number < b.number; });
  return found;
}

}  // namespace qdmm::tool
