/*
 * Cuts a byte string into runs of plain text, single control characters and single stray bytes,
 * handing each to a callback in order. One pass decodes a sequence at a time; plain sequences only
 * move the position on, and a run is reported once something else, or the end, closes it.
 */
#include "control_chars.h"

namespace qdmm::tool {
namespace {

bool isControl(uint32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The length of the valid UTF-8 sequence at s[at] and its code point; 0
// when the byte there starts none.
std::size_t sequenceAt(std::string_view s, std::size_t at, uint32_t* cp) {
  // Unsigned, because a signed char would make bytes from 0x80 up negative and break the range
  // tests.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    *cp = lead;
    return 1;
  }
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 are left out: they could only encode code points below 0x80, which is overlong.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  // Must precede the reads of the following bytes, which would otherwise run past the end.
  if (at + length > s.size()) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  // The mask keeps the lead's payload bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC.
  uint32_t value = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char c = byte(at + i);
    if ((c & 0xC0) != 0x80) return 0;
    value = (value << 6) | (c & 0x3F);
  }
  *cp = value;
  return length;
}

}  // namespace

void splitControls(std::string_view s,
                   const std::function<void(TextPiece kind, std::string_view bytes, uint32_t codePoint)>& piece) {
  std::size_t plainFrom = 0, at = 0;
  const auto endPlain = [&] {
    if (at > plainFrom) piece(TextPiece::Plain, s.substr(plainFrom, at - plainFrom), 0);
  };
  while (at < s.size()) {
    uint32_t cp = 0;
    const std::size_t n = sequenceAt(s, at, &cp);
    if (n != 0 && !isControl(cp)) {
      at += n;
      continue;
    }
    endPlain();
    if (n == 0) {
      piece(TextPiece::Stray, s.substr(at, 1), static_cast<unsigned char>(s[at]));
      // Only one byte is skipped, so in E2 28 the "(" is examined afresh and stays plain.
      at += 1;
    } else {
      piece(TextPiece::Control, s.substr(at, n), cp);
      at += n;
    }
    plainFrom = at;
  }
  endPlain();
}

}  // namespace qdmm::tool
