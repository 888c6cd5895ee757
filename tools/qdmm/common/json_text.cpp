#include "json_text.h"

#include <cstdio>

#include "control_chars.h"

namespace qdmm::tool {

std::string jsonText(const nlohmann::ordered_json& doc) {
  const std::string dumped = doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The dump is UTF-8 and escapes C0 inside strings: a raw control
  // character left in it is a newline of the indentation, or DEL or a C1
  // character inside a string, where an escape means the same.
  std::string out;
  out.reserve(dumped.size());
  splitControls(dumped, [&](TextPiece kind, std::string_view bytes, uint32_t code) {
    if (kind == TextPiece::Plain || (kind == TextPiece::Control && code == '\n')) {
      out += bytes;
      return;
    }
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", kind == TextPiece::Stray ? 0xFFFDu : static_cast<unsigned>(code));
    out += escaped;
  });
  return out;
}

}  // namespace qdmm::tool
