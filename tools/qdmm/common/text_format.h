// Number formats of the human-readable output.
#pragma once

#include <cstdint>
#include <string>

namespace qdmm::tool {

// 1234567 -> "1,234,567"
std::string grouped(uint64_t n);
// A rate or a count that may be fractional, grouped, no decimals: "215,301"
std::string groupedRound(double v);
// Bytes in the largest unit that keeps them >= 1: "9.4 MiB", "512 B"
std::string bytesText(uint64_t bytes);
// Seconds: "0.8 s", "12 s", "3 min 05 s"
std::string secondsText(double s);

}  // namespace qdmm::tool
