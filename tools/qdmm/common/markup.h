// Text placed in the SVG pictures and the run's HTML page: the characters
// that markup reads as its own, in attribute values and element text alike.
#pragma once

#include <string>

namespace qdmm::tool {

inline std::string markupEscaped(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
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
