/*
 * Builds short display strings for numbers, sizes and durations, and escapes outside text. The
 * escaping leans on splitControls, which cuts the input into pieces and says of each whether it is
 * plain, a control character or a stray byte.
 */
#include "text_format.h"

#include <cmath>
#include <cstdio>

#include "control_chars.h"

namespace qdmm::tool {

std::string grouped(uint64_t n) {
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever a multiple of three digits remains: in 1234567 that is before index
    // 1 (six left) and index 4 (three left).
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// Negative rates become 0 before the cast to an unsigned type.
std::string groupedRound(double v) { return grouped(v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v))); }

std::string bytesText(uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(bytes);
  // u counts the divisions by 1024: 1536 becomes 1.5 with u = 1, "1.5 KiB". TiB is the last unit,
  // so larger values just grow in it.
  unsigned u = 0;
  while (v >= 1024 && u + 1 < sizeof kUnits / sizeof kUnits[0]) v /= 1024, ++u;
  char text[32];
  if (u == 0) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else std::snprintf(text, sizeof text, "%.1f %s", v, kUnits[u]);
  return text;
}

std::string secondsText(double s) {
  char text[32];
  if (s < 0) s = 0;
  if (s < 10) std::snprintf(text, sizeof text, "%.1f s", s);
  else if (s < 60) std::snprintf(text, sizeof text, "%.0f s", s);
  else std::snprintf(text, sizeof text, "%d min %02d s", static_cast<int>(s) / 60, static_cast<int>(s) % 60);
  return text;
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  splitControls(s, [&](TextPiece kind, std::string_view bytes, uint32_t code) {
    char spelled[16];
    switch (kind) {
      case TextPiece::Plain: out += bytes; return;
      case TextPiece::Control:
        if (code >= 0x80) {
          std::snprintf(spelled, sizeof spelled, "\\u%04X", static_cast<unsigned>(code));
          break;
        }
        [[fallthrough]];
      case TextPiece::Stray: std::snprintf(spelled, sizeof spelled, "\\x%02X", static_cast<unsigned>(code)); break;
    }
    out += spelled;
  });
  return out;
}

}  // namespace qdmm::tool
