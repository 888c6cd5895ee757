// The page of a run: index.html in the report directory, with the summary,
// the timeline (when the run sampled one) and the heap map of every full
// report. Every picture is inline SVG and the page loads nothing else, so
// it shows from the file with no network.
#pragma once

#include <optional>
#include <string>

#include "summary.h"

namespace qdmm::tool {

class Timeline;

std::string runPageHtml(const Summary& s, const Timeline* timeline);
// Writes dir/index.html. Nothing on success, else why.
std::optional<std::string> writeRunPage(const std::string& dir, const Summary& s, const Timeline* timeline);

}  // namespace qdmm::tool
