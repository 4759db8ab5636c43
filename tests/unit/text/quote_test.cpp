/*
 * Checks the quoting of text in the manner of Go, in double quotes, in backquotes and, for one
 * character, in single quotes. The first test gives each input to Quote and QuoteBackquoted; the
 * second has QuoteRuneAt quote the character at a byte offset and report its length.
 */
#include "platform/text/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::text {
namespace {

struct QuoteCase {
  std::string in;
  std::string quoted;      // Quote
  // Holds the double-quoted form again where backquotes will not do: for a backquote, a control
  // other than tab, DEL, a byte order mark or invalid UTF-8.
  std::string backquoted;  // QuoteBackquoted
};

TEST(Quote, MatchesGoVerbsForPrintableControlAndBrokenInput) {
  const QuoteCase cases[] = {
      {"", "\"\"", "``"},
      {"foo bar", "\"foo bar\"", "`foo bar`"},
      {"é日本", "\"é日本\"", "`é日本`"},
      {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\"", "`say \"hi\" \\o/`"},
      {"a\tb", "\"a\\tb\"", "`a\tb`"},
      {"\a\b\f\n\r\v", "\"\\a\\b\\f\\n\\r\\v\"", "\"\\a\\b\\f\\n\\r\\v\""},
      {"\x01\x1b\x7f", "\"\\x01\\x1b\\x7f\"", "\"\\x01\\x1b\\x7f\""},
      {std::string("a\0b", 3), "\"a\\x00b\"", "\"a\\x00b\""},
      // Not printable beyond ASCII: soft hyphen, line separator, a private-use plane.
      {"\u00ad\u2028\U000F0000", "\"\\u00ad\\u2028\\U000f0000\"", "`\u00ad\u2028\U000F0000`"},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an overlong slash.
      {"\x80", "\"\\x80\"", "\"\\x80\""},
      {"ab\xe6\x97", "\"ab\\xe6\\x97\"", "\"ab\\xe6\\x97\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\"", "\"\\xc0\\xaf\""},
      {"a`b", "\"a`b\"", "\"a`b\""},
      {"\xef\xbb\xbfx", "\"\\ufeffx\"", "\"\\ufeffx\""},
  };
  for (const QuoteCase& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(QuoteBackquoted(c.in), c.backquoted) << c.in;
  }
}

TEST(Quote, RuneQuotesOneCharacterAndReportsItsLength) {
  struct Case {
    std::string in;
    std::size_t at;
    std::string quoted;
    // Bytes taken from the input, not the length of the quoted text: é gives 2, while a truncated
    // sequence gives 1, for its first byte alone.
    std::size_t len;
  } const cases[] = {
      {"-x", 1, "'x'", 1},       {"'", 0, "'\\''", 1},
      {"\"", 0, "'\"'", 1},      {"dé", 1, "'é'", 2},
      {"𝄞", 0, "'𝄞'", 4},        {"\n", 0, "'\\n'", 1},
      {"\xff", 0, "'\\xff'", 1}, {"\xe2\x82", 0, "'\\xe2'", 1},
  };
  for (const Case& c : cases) {
    // Reset for each case, so that a length left from the case before cannot pass.
    std::size_t len = 0;
    EXPECT_EQ(QuoteRuneAt(c.in, c.at, &len), c.quoted) << c.in;
    EXPECT_EQ(len, c.len) << c.in;
  }
}

}  // namespace
}  // namespace tarn::text
