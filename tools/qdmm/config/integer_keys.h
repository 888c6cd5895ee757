// The integer keys of section MemoryManagement by name, as indices into
// EffectiveSettings::keys (the module's reading order).
#pragma once

#include <cstddef>

#include "seams/tool.h"

namespace qdmm::tool {

enum IntegerKey : std::size_t {
  kReleaseCommon, kReleaseLarge, kReleaseSmall, kReleaseSession,
  kGrowCommon, kGrowLarge, kGrowSmall, kGrowSession,
  kInitialLarge, kInitialSmall, kInitialPerm, kInitialSession, kInitialTemp,
  kPermChunk, kTempChunk, kLargeNodes, kSmallNodes,
  kLargeMax, kSmallMax,
};
static_assert(kSmallMax + 1 == tool_seam::kIntegerKeyCount);

}  // namespace qdmm::tool
