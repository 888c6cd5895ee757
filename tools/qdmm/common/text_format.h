// Number formats of the human-readable output, and outside text made fit
// for it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qdmm::tool {

// 1234567 -> "1,234,567"
std::string grouped(uint64_t n);
// A rate or a count that may be fractional, grouped, no decimals: "215,301"
std::string groupedRound(double v);
// Bytes in the largest unit that keeps them >= 1: "9.4 MiB", "512 B"
std::string bytesText(uint64_t bytes);
// Seconds: "0.8 s", "12 s", "3 min 05 s"
std::string secondsText(double s);

// Outside text (a name, a path, a value, a message that holds one) as one
// line of text output: every control character, the newline and the tab
// among them, and every byte that is not UTF-8 is spelled in ASCII, so that
// none reaches a terminal raw and the line stays one line. A control
// character below 0x80 and a stray byte read "\x1B", a C1 character
// (UTF-8-encoded) reads "\u0085". Everything else, other scripts included,
// is kept as it is.
std::string printable(std::string_view s);

}  // namespace qdmm::tool
