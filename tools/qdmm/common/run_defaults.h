// What `qdmm run` takes when nothing on its command line or in the
// configuration says otherwise; `qdmm config` shows the settings a file makes
// under the same choices.
#pragma once

#include <cstdint>

namespace qdmm::tool {

// The B-tree node sizes the run gives FSBTREESIZE, as the server's index
// code does: large nodes of 200 bytes, small ones of 64.
constexpr uint32_t kLargeNodeSize = 200;
constexpr uint32_t kSmallNodeSize = 64;

// Report directory when neither --report-dir nor the configuration names one.
constexpr const char* kDefaultReportDir = "qdmm-reports";

}  // namespace qdmm::tool
