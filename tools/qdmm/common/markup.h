// Text placed in the SVG pictures and the run's HTML page: the characters
// that markup reads as its own, in attribute values and element text alike,
// and the characters XML 1.0 does not allow at all.
#pragma once

#include <string>
#include <string_view>

#include "text_format.h"

namespace qdmm::tool {

// Outside text as markup, one line of it: its control characters and stray
// bytes spelled as printable() spells them (XML 1.0 allows no C0 character
// but tab, newline and carriage return, not even as a character reference,
// and a document declared UTF-8 must be UTF-8), then & < > " escaped. A
// format that needs line breaks writes them itself, between lines escaped
// one by one.
inline std::string markupEscaped(std::string_view s) {
  const std::string text = printable(s);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qdmm::tool
