#include "platform/text/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace tarn::text {
namespace {

TEST(DecodeRune, ValidAndInvalidSequences) {
  struct Case {
    std::string bytes;
    char32_t cp;
    std::size_t len;
    bool valid;
  } cases[] = {
      {"a", 'a', 1, true},
      {"\xC3\xA9", 0xE9, 2, true},
      {"\xE4\xB8\xAD", 0x4E2D, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xC3", kReplacement, 1, false},              // truncated
      {"\xE4\xB8", kReplacement, 1, false},          // truncated
      {"\xC0\xAF", kReplacement, 1, false},          // overlong
      {"\xED\xA0\x80", kReplacement, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", kReplacement, 1, false},  // above U+10FFFF
      {"\x80", kReplacement, 1, false},              // lone continuation
      {"\xFF", kReplacement, 1, false},
  };
  for (const auto& c : cases) {
    const Rune r = DecodeRune(c.bytes, 0);
    EXPECT_EQ(r.cp, c.cp) << c.bytes;
    EXPECT_EQ(r.len, c.len) << c.bytes;
    EXPECT_EQ(r.valid, c.valid) << c.bytes;
  }
}

TEST(Utf8, CountAndRepair) {
  EXPECT_EQ(CountRunes("Qualcomm QCS8550"), 16u);
  EXPECT_EQ(CountRunes("模型名称"), 4u);
  EXPECT_EQ(CountRunes("a\xFF"
                       "b"),
            3u);
  EXPECT_EQ(ToValidUtf8("a\xFF"
                        "b\xC3"),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  EXPECT_TRUE(IsValidUtf8("é中😀"));
  EXPECT_FALSE(IsValidUtf8("\xE4\xB8"));
}

// The validity check skips ASCII a word at a time and takes runs of three-byte sequences
// with one load each; it must accept exactly what decoding rune by rune accepts, wherever a
// sequence falls against those strides.
bool ValidByRunes(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!r.valid) return false;
    i += r.len;
  }
  return true;
}

TEST(Utf8, ValidityAgreesWithRuneDecoding) {
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xFF};
  // Prefixes put the bytes under test at the end of the word-at-a-time ASCII skip and after a
  // run of three-byte sequences; suffixes end the text inside or after them.
  const std::string prefixes[] = {"", "abcdefghi", "\xE4\xB8\xAD\xE6\x96\x87", "a\xE4\xB8\xAD"};
  const std::string suffixes[] = {"", "z", "\xE4\xB8\xAD\xE4\xB8\xAD", "12345678"};
  std::size_t checked = 0;
  for (unsigned b0 = 0x80; b0 <= 0xFF; ++b0) {
    for (unsigned b1 = 0; b1 <= 0xFF; ++b1) {
      for (unsigned char b2 : tails) {
        for (unsigned char b3 : tails) {
          const char seq[] = {static_cast<char>(b0), static_cast<char>(b1), static_cast<char>(b2),
                              static_cast<char>(b3)};
          for (std::size_t len = 1; len <= 4; ++len) {
            if (len < 4 && b3 != tails[0]) continue;
            if (len < 3 && b2 != tails[0]) continue;
            if (len < 2 && b1 != 0) continue;
            for (const auto& prefix : prefixes) {
              for (const auto& suffix : suffixes) {
                const std::string s = prefix + std::string(seq, len) + suffix;
                ASSERT_EQ(IsValidUtf8(s), ValidByRunes(s))
                    << std::hex << b0 << " " << b1 << " " << +b2 << " " << +b3 << " len " << len
                    << " prefix " << prefix.size() << " suffix " << suffix.size();
                ++checked;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 0u);
}

TEST(ToLower, SimpleMappingBeyondAscii) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"YOLOv6L", "yolov6l"},
      {"QUALCOMM QCS8550", "qualcomm qcs8550"},
      {"ÉCOLE", "école"},
      {"ΑΒΓ", "αβγ"},
      {"ДЖ", "дж"},
      {"Ａ", "ａ"},      // fullwidth
      {"İ", "i"},        // simple mapping only
      {"ß", "ß"},        // no lower-case form of its own
      {"模型", "模型"},  // no case
      {"a\xFF"
       "B",
       "a\xFF"
       "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.out) << c.in;
}

TEST(IsPrint, CategoriesAndSpace) {
  EXPECT_TRUE(IsPrint(' '));
  EXPECT_TRUE(IsPrint(U'é'));
  EXPECT_TRUE(IsPrint(U'中'));
  EXPECT_TRUE(IsPrint(0x1F600));
  EXPECT_FALSE(IsPrint('\x01'));
  EXPECT_FALSE(IsPrint(0x7F));
  EXPECT_FALSE(IsPrint(0xA0));    // no-break space is not printable as-is
  EXPECT_FALSE(IsPrint(0x200B));  // zero-width space (format)
  EXPECT_FALSE(IsPrint(0xFEFF));
  EXPECT_FALSE(IsPrint(0x10FFFF));
}

TEST(TrimSpace, UnicodeWhiteSpaceBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  alice\t", "alice"},
      {"alice\r\n", "alice"},
      {"\xE3\x80\x80"
       "bob\xC2\xA0",
       "bob"},  // ideographic space, no-break space
      {"a b", "a b"},
      {" \t\n", ""},
      {"", ""},
      {"\xFF ", "\xFF"},  // invalid bytes are not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace tarn::text
