/*
 * Checks that characters such as controls, direction marks and line separators come out as visible
 * escapes while other text, ill-formed UTF-8 included, keeps its bytes. A table of samples goes
 * through the copying Printable, the overload with a scratch string, NeedsEscape and
 * WritePrintable, and the four must agree. A second test builds one character at a time with Utf8
 * and Bracketed and compares the result with an escape formatted by snprintf. The last repeats a
 * mixed run of characters past 300,000 bytes, so that writing in pieces is exercised too.
 */
#include "platform/text/printable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

namespace tarn::text {
namespace {

struct Case {
  const char* name;
  std::string in;
  // Empty means that the text must come out unchanged, and then NeedsEscape must be false; a
  // filled value means it must be true. Adding a case that escapes something therefore needs the
  // full output here.
  std::string want;
};

const Case kCases[] = {
    // Ordinary text of every kind stays byte for byte.
    {"ASCII", "yolov6l QCS8550 qnn2.23 ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", ""},
    {"CJK", "\u6a21\u578b \u9ad8\u901a", ""},
    {"emoji", "\xf0\x9f\x98\x80 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", ""},
    {"accents", "h\u00f6st\u00e9 na\u00efve \u00c5", ""},
    {"joiners, variation selectors and odd spaces",
     "a\u200cb\U0001F468\u200d\U0001F469 \u2764\ufe0f\u00a0\u202f\u3000", ""},
    {"invalid UTF-8 as it came", "a\xff\xc2z\xe2\x80", ""},
    {"empty", "", ""},
    // Controls become escapes.
    {"escape sequence", "\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
    {"clipboard write", "\x1b]52;c;ZXZpbA==\x1b\\", "\\x1b]52;c;ZXZpbA==\\x1b\\"},
    {"forged rows", "a\r\nb\tc", "a\\r\\nb\\tc"},
    {"NUL and DEL", std::string("x\0y\x7f", 4), "x\\x00y\\x7f"},
    {"C1 controls", "\xc2\x80\xc2\x85\xc2\x9b[31m\xc2\x9f", "\\u0080\\u0085\\u009b[31m\\u009f"},
    {"bidirectional overrides", "abc\u202egnp.exe\u202a\u202c\u202d",
     "abc\\u202egnp.exe\\u202a\\u202c\\u202d"},
    {"bidirectional isolates", "\u2066x\u2067y\u2068z\u2069", "\\u2066x\\u2067y\\u2068z\\u2069"},
    {"neighbours of the escaped ranges", "\u2027\u202f\u2065\u200a\u2010\ufefe\ufffc", ""},
    {"marks that turn text around", "a\u200eb\u200fc\u061cd", "a\\u200eb\\u200fc\\u061cd"},
    {"characters that hide", "a\u200bb\ufeffc\u00add\u2060e\u180ef",
     "a\\u200bb\\ufeffc\\u00add\\u2060e\\u180ef"},
    {"line and paragraph separators", "a\u2028b\u2029c", "a\\u2028b\\u2029c"},
    {"format characters past the BMP", "\U000E0001\U000E0041\U0001D173x",
     "\\U000e0001\\U000e0041\\U0001d173x"},
    // Ill-formed sequences are no character: kept as they came, like any invalid UTF-8.
    {"ill-formed look-alikes", "\xf0\x82\x80\x8b \xed\xa0\x80 \xe2\x80 \xf4\x90\x80\x80", ""},
    {"control beside wide text", "\u6a21\x1b\u578b", "\u6a21\\x1b\u578b"},
};

TEST(Printable, EscapesControlsAndKeepsEverythingElse) {
  for (const auto& c : kCases) {
    const std::string& want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(Printable(c.in), want) << c.name;
    EXPECT_EQ(NeedsEscape(c.in), !c.want.empty()) << c.name;
    std::string scratch;
    // The string is declared before the view and outlives it, since the view may point either into
    // it or into the input.
    const std::string_view view = Printable(c.in, scratch);
    EXPECT_EQ(view, want) << c.name;
    // Nothing to escape: the text itself, not a copy.
    if (c.want.empty()) {
      EXPECT_EQ(view.data(), c.in.data()) << c.name;
    }
    std::ostringstream out;
    WritePrintable(out, c.in);
    EXPECT_EQ(out.str(), want) << c.name;
  }
}

// Encodes one code point by its size: below 0x80 one byte, below 0x800 two, below 0x10000 three,
// otherwise four. Surrogates and values above 0x10FFFF are not checked for, so callers must not
// pass them.
std::string Utf8(char32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // The shift binds tighter than the OR, so the high bits are taken first: U+00AD gives 0xC0 | 2
    // = 0xC2, then 0x80 | 0x2D = 0xAD.
    s += static_cast<char>(0xC0 | cp >> 6);
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | cp >> 12);
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | cp >> 18);
    s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

// The character between angle brackets, so that a lost or added byte shows.
std::string Bracketed(char32_t cp) {
  std::string s(1, '<');
  s.append(Utf8(cp));
  s.push_back('>');
  return s;
}

// The generated table against code points whose general category the Unicode data (14.0,
// DerivedGeneralCategory.txt) gives: both ends of every Cf range, the separators, C1, and
// neighbours that are letters, marks, spaces or unassigned.
TEST(Printable, EscapesTheFormatCharactersOfTheUnicodeData) {
  const char32_t escaped[] = {
      0x0080,  0x009F,  0x00AD,  0x0600,  0x0605,  0x061C,  0x06DD,  0x070F,  0x0890,  0x0891,
      0x08E2,  0x180E,  0x200B,  0x200E,  0x200F,  0x2028,  0x2029,  0x202A,  0x202E,  0x2060,
      0x2064,  0x2066,  0x206F,  0xFEFF,  0xFFF9,  0xFFFB,  0x110BD, 0x110CD, 0x13430, 0x13438,
      0x1BCA0, 0x1BCA3, 0x1D173, 0x1D17A, 0xE0001, 0xE0020, 0xE007F,
  };
  // U+200C and U+200D are format characters too, but they join or separate letters and emoji parts
  // and must stay, although U+200B and U+200E on either side of them are escaped.
  const char32_t kept[] = {
      0x00A0,  0x00AC,  0x00AE,  0x0606,  0x061B,  0x061D,  0x06DC,  0x06DE,
      0x0892,  0x08E3,  0x180D,  0x180F,  0x200A,  0x200C,  0x200D,  0x2027,
      0x202F,  0x2065,  0x2070,  0xFEFE,  0xFF00,  0xFFF8,  0xFFFC,  0x110BC,
      0x13440, 0x1D172, 0x1D17B, 0xE0000, 0xE0002, 0xE0080, 0xE0100, 0x1F600,
  };
  for (const char32_t cp : escaped) {
    const std::string in = Bracketed(cp);
    // The longest result, such as <\U000e0001>, is 12 characters and a terminator, so it fits.
    char want[16];
    std::snprintf(want, sizeof want, cp > 0xFFFF ? "<\\U%08x>" : "<\\u%04x>",
                  static_cast<unsigned>(cp));
    EXPECT_EQ(Printable(in), want) << std::hex << static_cast<unsigned>(cp);
  }
  for (const char32_t cp : kept) {
    const std::string in = Bracketed(cp);
    EXPECT_EQ(Printable(in), in) << std::hex << static_cast<unsigned>(cp);
    EXPECT_FALSE(NeedsEscape(in)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(Printable, LongTextsAreWrittenInPiecesWithoutSplittingACharacter) {
  // Characters of every length across the piece boundaries.
  std::string in, want;
  // Each turn adds 18 bytes to the input and 34 to the expected text, so the loop stops at 300,006
  // bytes. As 18 is no power of two, cuts at such a size would fall at changing places within the
  // run.
  while (in.size() < 300000) {
    in +=
        "\u202e\u6a21\x1b\xc2\x85\xf0\x9f\x98\x80\U000E0001"
        "a";
    want +=
        "\\u202e\u6a21\\x1b\\u0085\xf0\x9f\x98\x80\\U000e0001"
        "a";
  }
  std::ostringstream out;
  WritePrintable(out, in);
  // Compared whole, but reported briefly: the texts are long.
  EXPECT_TRUE(out.str() == want);
  EXPECT_TRUE(Printable(in) == want);
}

}  // namespace
}  // namespace tarn::text
