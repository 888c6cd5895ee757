// Text that comes from outside qdmm (report contents, module and owner
// names, session texts, file paths, configuration keys and values, the
// module's messages) split into what any output may carry as it is and what
// must not reach a terminal or a file raw: control characters and bytes that
// are not UTF-8. Each output kind spells the second sort in its own way
// (text_format.h, markup.h, json_text.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace qdmm::tool {

enum class TextPiece {
  Plain,    // a run of characters that are neither (valid UTF-8, no control character)
  Control,  // one control character: C0 (U+0000-U+001F), DEL (U+007F) or C1 (U+0080-U+009F, UTF-8-encoded)
  Stray,    // one byte that starts no valid UTF-8 sequence (a raw 0x80-0x9F byte among them)
};

// Calls piece(kind, bytes, codePoint) for each piece of s in order. For a
// control character codePoint is its code point, for a stray byte the byte;
// for plain text it is 0. Overlong forms, surrogates and code points above
// U+10FFFF are not valid UTF-8: each of their bytes is a stray byte.
void splitControls(std::string_view s,
                   const std::function<void(TextPiece kind, std::string_view bytes, uint32_t codePoint)>& piece);

}  // namespace qdmm::tool
