/*
 * Answers typed configuration lookups from a map of section and key to text, which is filled from
 * an INI file or one entry at a time. The C entries in the table forward to the service of the
 * current Host; readValue() then looks up the text, converts it, copies it into the caller's
 * buffer and records the call. Sections and keys are lowercased on the way in and on lookup, so
 * case does not matter. Values and scripted failures share one mutex, and a failure set for a key
 * wins over its value.
 */
#include "qdhost/config_service.h"

#include <ini.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>

#include "placeholders.h"
#include "qdhost/host.h"
#include "record.h"

namespace qdhost {
namespace {

ConfigService& service() { return Host::current().config(); }

uint32_t cReadValue(const char* section, const char* key, void* buffer, uint32_t* size,
                    uint32_t type) {
  return service().readValue(section, key, buffer, size, type);
}
QdStatus cQueryFlag() { return service().queryFlag(); }

std::string lowered(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return std::isspace(c) != 0; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  // For all-blank text the forward search stops at the end and the backward one at the beginning.
  // The comparison turns that reversed range into an empty string.
  return first < last ? std::string(first, last) : std::string();
}

// inih calls this once per "key = value" line.
int storeIniValue(void* user, const char* section, const char* name, const char* value) {
  // The map is the one load() passes in. A key that occurs twice keeps its later value.
  auto* parsed = static_cast<std::map<std::pair<std::string, std::string>, std::string>*>(user);
  (*parsed)[{lowered(section), lowered(name)}] = value;
  // inih takes a nonzero return as success; 0 would be reported as an error on this line.
  return 1;
}

}  // namespace

using detail::addressOf;
using detail::recordCall;
using detail::textOf;

ConfigService::ConfigService() {
  table_.queryFlag = cQueryFlag;
  table_.readValue = cReadValue;
  detail::fillPlaceholders(table_, detail::TableId::ConfigService);
}

ConfigService::Key ConfigService::keyOf(const std::string& section, const std::string& key) {
  return {lowered(section), lowered(key)};
}

// The file is parsed into a map of its own, so a failed load leaves the stored values as they
// were. A successful one merges: keys from the file replace stored ones and the rest stay.
bool ConfigService::load(const std::string& path, std::string* error) {
  const auto fail = [&](std::string reason) {
    if (error) *error = std::move(reason);
    return false;
  };
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot open config file " + path);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) return fail("cannot read config file " + path);

  // The packaged parser cuts longer lines and reads their rest as a line of
  // its own; refuse them with a message that names the real line instead.
  std::size_t lineNumber = 1;
  // Walks the lines by their newlines. For "a\nb" the starts are 0, 2 and then 4, which is past
  // the size of 3 and ends the loop. The file is opened in binary mode, so a carriage return
  // counts towards the length.
  for (std::size_t start = 0; start <= content.size(); ++lineNumber) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    if (end - start > kMaxLineLength)
      return fail("config file " + path + ": line " + std::to_string(lineNumber) +
                  " is longer than " + std::to_string(kMaxLineLength) + " characters");
    start = end + 1;
  }

  std::map<Key, std::string> parsed;
  const int result = ini_parse_string(content.c_str(), storeIniValue, &parsed);
  // inih returns 0 on success, -2 when memory runs out and otherwise the number of the first bad
  // line, which the second message quotes.
  if (result == -2) return fail("config file " + path + ": out of memory while parsing");
  if (result != 0)
    return fail("config file " + path + ": syntax error at line " + std::to_string(result));
  // Locked only for the merge, so lookups do not wait for file reading or parsing.
  std::lock_guard lock(mutex_);
  for (auto& [key, value] : parsed) values_[key] = std::move(value);
  return true;
}

ConfigService& ConfigService::set(const std::string& section, const std::string& key,
                                  std::string value) {
  std::lock_guard lock(mutex_);
  values_[keyOf(section, key)] = std::move(value);
  return *this;
}

void ConfigService::erase(const std::string& section, const std::string& key) {
  std::lock_guard lock(mutex_);
  values_.erase(keyOf(section, key));
}

void ConfigService::clear() {
  std::lock_guard lock(mutex_);
  values_.clear();
}

std::optional<std::string> ConfigService::value(const std::string& section,
                                                const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto it = values_.find(keyOf(section, key));
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

// The code is answered even when the key has no stored value, and it stays until clearFailures().
void ConfigService::failKey(const std::string& section, const std::string& key,
                            std::uint32_t code) {
  std::lock_guard lock(mutex_);
  failures_[keyOf(section, key)] = code;
}

void ConfigService::clearFailures() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

// Accepts the signed and the unsigned 32-bit range in decimal: " -1 " gives 4294967295 and "+5"
// gives 5, while "4294967296", "12x" and blank text give nothing.
std::optional<std::uint32_t> ConfigService::parseInt32(const std::string& raw) {
  const std::string text = trimmed(raw);
  const char* first = text.data();
  const char* last = text.data() + text.size();
  if (first != last && *first == '+') {  // from_chars takes '-' but not '+'
    ++first;
    // Without the digit test "+-5" would pass as -5.
    if (first == last || !std::isdigit(static_cast<unsigned char>(*first))) return std::nullopt;
  }
  long long value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, 10);
  if (ec != std::errc() || end != last) return std::nullopt;
  if (value < -2147483648LL || value > 4294967295LL) return std::nullopt;
  // Negative numbers wrap modulo 2^32, so -2 becomes 4294967294.
  return static_cast<std::uint32_t>(value);
}

std::uint32_t ConfigService::readValue(const char* section, const char* key, void* buffer,
                                       std::uint32_t* size, std::uint32_t type) {
  // A null size counts as no room, so both supported types answer kTooSmall before anything is
  // written through it.
  const std::uint32_t sizeIn = size ? *size : 0;
  std::uint32_t answer = kAbsent;
  // Filled only when a value is found and no failure is set. The copy lets the conversion run
  // after the lock is released.
  std::optional<std::string> text;
  {
    std::lock_guard lock(mutex_);
    const Key k = keyOf(textOf(section), textOf(key));
    if (auto failure = failures_.find(k); failure != failures_.end()) {
      answer = failure->second;
    } else if (auto it = values_.find(k); it != values_.end()) {
      text = it->second;
    }
  }
  if (text) {
    if (type == QD_CONFIG_TYPE_INT32) {
      const auto parsed = parseInt32(*text);
      // Room is checked before the parse result, so a short buffer answers kTooSmall even when the
      // text is no number.
      if (sizeIn < sizeof(std::uint32_t)) {
        answer = kTooSmall;
      } else if (!parsed) {
        answer = kBadValue;
      } else {
        std::memcpy(buffer, &*parsed, sizeof *parsed);
        *size = sizeof *parsed;
        answer = kFound;
      }
    } else if (type == QD_CONFIG_TYPE_TEXT) {
      // The terminator counts: "abc" needs 4 bytes, and 4 is also the size reported back.
      if (text->size() + 1 > sizeIn) {
        answer = kTooSmall;
      } else {
        std::memcpy(buffer, text->c_str(), text->size() + 1);
        *size = static_cast<std::uint32_t>(text->size() + 1);
        answer = kFound;
      }
    } else {
      answer = kBadType;
    }
  }
  // Logs the size as it was on entry, because *size may have been overwritten by now.
  recordCall({"readValue", {addressOf(buffer), sizeIn, type}, {textOf(section), textOf(key)}, answer});
  return answer;
}

QdStatus ConfigService::queryFlag() {
  const auto scripted = queryFlagCue_.next();
  const QdStatus answer = scripted ? static_cast<QdStatus>(*scripted) : 0;
  recordCall({"queryFlag", {}, {}, answer});
  return answer;
}

}  // namespace qdhost
