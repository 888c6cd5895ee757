// The report directory the module will write into: its path key of section
// "I/O Management" against the directory as it stands.
#include <unistd.h>

#include <optional>
#include <string>

#include "checks.h"
#include "common/report_dir.h"

namespace qdmm::tool {

void checkReportPath(CheckContext& c) {
  const EffectiveSettings& s = c.settings();
  // No path key is configured, so there is no line to attach a finding to.
  if (s.reportPathKey.empty()) return;
  const unsigned line = c.lineOf(kIoSection, s.reportPathKey);
  const std::string& dir = s.reportPath;
  // Has to come before the checks below: dir[0] and the directory test both need a path, and an
  // empty one means reports are off.
  if (dir.empty()) {
    c.add(Severity::Warning, kIoSection, s.reportPathKey, line,
          s.reportPathKey + " is empty: no report is written, not even when a pool runs short");
    return;
  }
  // There is no return after this finding, so a relative directory that also has a problem gets
  // both findings.
  if (std::optional<std::string> why = reportDirProblem(dir))
    c.add(Severity::Error, kIoSection, s.reportPathKey, line,
          "report directory " + dir + " " + *why +
              ": the module does not create it, and drops every report without a message");
  if (dir[0] != '/') {
    char cwd[4096];
    // If getcwd fails, "." stands in, so the message still names a base directory.
    const std::string here = getcwd(cwd, sizeof cwd) ? cwd : ".";
    c.add(Severity::Warning, kIoSection, s.reportPathKey, line,
          "report directory " + dir + " is relative: the server resolves it against its own working directory "
          "(checked here against " + here + ")");
  }
}

}  // namespace qdmm::tool
