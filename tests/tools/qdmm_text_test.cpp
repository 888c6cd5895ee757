// How qdmm spells outside text in each output kind (tools/qdmm/common/):
// which bytes pass, which are control characters, which are not UTF-8, at
// the edges of every UTF-8 rule.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/json_text.h"
#include "common/markup.h"
#include "common/text_format.h"

namespace {

using namespace qdmm::tool;

TEST(QdmmText, PrintableSpellsControlCharactersAndStrayBytesAndKeepsTheRest) {
  const struct {
    const char* name;
    // A std::string, so the NUL case can give its length of 3; a plain literal would end at the
    // NUL.
    std::string in;
    std::string out;
  } cases[] = {
      {"ASCII", "Sql Engine 0X2", "Sql Engine 0X2"},
      {"two-, three- and four-byte characters", "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80",
       "M\xc3\xbcller \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"an escape sequence", "\x1b[31mred\x1b[0m", "\\x1B[31mred\\x1B[0m"},
      {"tab, newline, carriage return", "a\tb\nc\rd", "a\\x09b\\x0Ac\\x0Dd"},
      {"NUL", std::string("a\0b", 3), "a\\x00b"},
      {"DEL", "a\x7f", "a\\x7F"},
      {"first and last C1 character", "\xc2\x80-\xc2\x9f", "\\u0080-\\u009F"},
      {"the first character after C1", "\xc2\xa0", "\xc2\xa0"},
      {"a raw C1 byte", "a\x9b" "b", "a\\x9Bb"},
      {"overlong two-byte forms", "\xc0\x80\xc1\xbf", "\\xC0\\x80\\xC1\\xBF"},
      {"overlong three-byte form", "\xe0\x80\xaf", "\\xE0\\x80\\xAF"},
      {"surrogate", "\xed\xa0\x80", "\\xED\\xA0\\x80"},
      {"the last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"above the last code point", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
      {"a sequence cut at the end", "ab\xe2\x82", "ab\\xE2\\x82"},
      {"a lead byte before ASCII", "\xe2(x", "\\xE2(x"},
      {"bytes that lead nothing", "\xf8\xff", "\\xF8\\xFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.in), c.out);
    // Holds because the backslash itself passes unchanged: were it escaped, a second pass would
    // alter \x1B again.
    EXPECT_EQ(printable(printable(c.in)), c.out) << "spelled once only";
  }
}

TEST(QdmmText, MarkupEscapesItsOwnCharactersAfterSpellingTheControls) {
  EXPECT_EQ(markupEscaped("<a href=\"x\">&\x1b</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;\\x1B&lt;/a&gt;");
  // The newline is spelled out here too, not kept as a line break.
  EXPECT_EQ(markupEscaped("line\nbreak"), "line\\x0Abreak");
}

TEST(QdmmText, JsonTextEscapesEveryControlCharacterAndStaysValid) {
  // The ordered type keeps "name" ahead of "n", which the exact comparison below relies on.
  nlohmann::ordered_json doc = {{"name\x1b", "\x1b[2J\x7f\xc2\x85\x9b M\xc3\xbcller\n"}, {"n", 1}};
  const std::string text = jsonText(doc);
  EXPECT_EQ(text,
            "{\n  \"name\\u001b\": \"\\u001b[2J\\u007f\\u0085\xef\xbf\xbd M\xc3\xbcller\\n\",\n  \"n\": 1\n}");
  const nlohmann::json back = nlohmann::json::parse(text);
  // Escaped control characters come back as they were; the stray 0x9B does not, since it was
  // written as U+FFFD.
  EXPECT_EQ(back["name\x1b"], "\x1b[2J\x7f\xc2\x85\xef\xbf\xbd M\xc3\xbcller\n");
}

}  // namespace
