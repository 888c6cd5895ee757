// The JSON documents qdmm prints (qdmm report, qdmm config and qdmm run
// with --json), made text in one way for all of them.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace qdmm::tool {

// doc indented by two, without a final newline. Outside text in it stays
// valid JSON and keeps every control character off the terminal: C0
// characters are escaped as JSON escapes them ("\n", "\u001b"), and so are
// DEL and the C1 characters, which JSON would let pass raw ("\u007f",
// "\u0085"); a byte that is not UTF-8 becomes U+FFFD, since a JSON text is
// UTF-8 throughout. Other non-ASCII characters are kept as UTF-8.
std::string jsonText(const nlohmann::ordered_json& doc);

}  // namespace qdmm::tool
