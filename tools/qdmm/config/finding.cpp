/*
 * Maps a severity to its lowercase word; anything but Error reads as "warning".
 */
#include "finding.h"

namespace qdmm::tool {

const char* severityText(Severity s) { return s == Severity::Error ? "error" : "warning"; }

}  // namespace qdmm::tool
