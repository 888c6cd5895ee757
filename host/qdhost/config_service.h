// The configuration service: readValue over an INI file or values set by tests.
//
// Values live in one store keyed by section and key (both compared without
// regard to case, as the server's INI files are). load() adds a file's values
// (a key already present is replaced); set() adds or replaces one value. The
// file is parsed by the packaged inih library: "[section]" lines, "key = value"
// or "key: value" lines, ";" and "#" comments, ";" inline comments after
// whitespace. Lines may hold at most kMaxLineLength characters (the parser's
// own limit); a file with a longer line is refused.
//
// readValue(section, key, buffer, &size, type):
//   - a key scripted with failKey answers that code, buffer and size untouched;
//   - an absent key answers kAbsent (4);
//   - type 4 (32-bit integer, *size at least 4): the text, without surrounding
//     blanks, must be a decimal integer from -2147483648 to 4294967295 with
//     nothing after it; negative values are stored as their 32-bit pattern.
//     Stored, *size = 4, answer kFound (1); unparsable text answers
//     kBadValue (2); *size below 4 answers kTooSmall (3);
//   - type 1 (text): copied with its terminator when text plus terminator fit
//     in *size bytes, *size then = bytes written including the terminator,
//     answer 1; otherwise kTooSmall (3), nothing written;
//   - any other type answers kBadType (5).
// queryFlag answers 0 unless scripted through queryFlagCue().
//
// Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "qdhost/cue.h"
#include "qdmm/services.h"

namespace qdhost {

class ConfigService {
 public:
  static constexpr std::uint32_t kFound = QD_CONFIG_FOUND;    // 1
  static constexpr std::uint32_t kBadValue = 2;
  static constexpr std::uint32_t kTooSmall = 3;
  static constexpr std::uint32_t kAbsent = QD_CONFIG_ABSENT;  // 4
  static constexpr std::uint32_t kBadType = 5;
  static constexpr std::size_t kMaxLineLength = 199;

  ConfigService();
  ConfigService(const ConfigService&) = delete;
  ConfigService& operator=(const ConfigService&) = delete;

  const QdConfigService* table() const { return &table_; }

  // Adds the values of an INI file. False, with a one-line reason in *error
  // ("cannot open config file X", "config file X: syntax error at line N",
  // "config file X: line N is longer than 199 characters") when the file is
  // missing or malformed; the store is then unchanged.
  bool load(const std::string& path, std::string* error = nullptr);
  // Adds or replaces one value.
  ConfigService& set(const std::string& section, const std::string& key, std::string value);
  void erase(const std::string& section, const std::string& key);
  void clear();
  // The stored text, if any.
  std::optional<std::string> value(const std::string& section, const std::string& key) const;

  // readValue answers code for this key, whatever is stored.
  void failKey(const std::string& section, const std::string& key, std::uint32_t code);
  void clearFailures();

  // queryFlag's answer (unscripted: 0).
  Cue& queryFlagCue() { return queryFlagCue_; }

  // The operations behind the table.
  std::uint32_t readValue(const char* section, const char* key, void* buffer, std::uint32_t* size,
                          std::uint32_t type);
  QdStatus queryFlag();

  // The integer rule of readValue type 4, for the tools that show settings.
  static std::optional<std::uint32_t> parseInt32(const std::string& text);

 private:
  using Key = std::pair<std::string, std::string>;  // lower-case section, key
  static Key keyOf(const std::string& section, const std::string& key);

  QdConfigService table_{};
  mutable std::mutex mutex_;
  std::map<Key, std::string> values_;
  std::map<Key, std::uint32_t> failures_;
  Cue queryFlagCue_;
};

}  // namespace qdhost
