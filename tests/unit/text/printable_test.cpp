#include "platform/text/printable.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace tarn::text {
namespace {

struct Case {
  const char* name;
  std::string in;
  std::string want;
};

const Case kCases[] = {
    // Ordinary text of every kind stays byte for byte.
    {"ASCII", "yolov6l QCS8550 qnn2.23 ~!@#$%^&*()_+{}|:\"<>?`-=[]\\;',./", ""},
    {"CJK", "\u6a21\u578b \u9ad8\u901a", ""},
    {"emoji", "\xf0\x9f\x98\x80 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", ""},
    {"accents", "h\u00f6st\u00e9 na\u00efve \u00c5", ""},
    {"other format characters", "a\u200bb\u200dc\u2028\u00a0", ""},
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
    {"neighbours of the bidirectional ranges", "\u2029\u202f\u2065\u206a", ""},
    {"control beside wide text", "\u6a21\x1b\u578b", "\u6a21\\x1b\u578b"},
};

TEST(Printable, EscapesControlsAndKeepsEverythingElse) {
  for (const auto& c : kCases) {
    const std::string& want = c.want.empty() ? c.in : c.want;
    EXPECT_EQ(Printable(c.in), want) << c.name;
    EXPECT_EQ(NeedsEscape(c.in), !c.want.empty()) << c.name;
    std::string scratch;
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

TEST(Printable, LongTextsAreWrittenInPiecesWithoutSplittingACharacter) {
  // Characters of every length across the piece boundaries.
  std::string in, want;
  while (in.size() < 300000) {
    in +=
        "\u202e\u6a21\x1b\xc2\x85\xf0\x9f\x98\x80"
        "a";
    want +=
        "\\u202e\u6a21\\x1b\\u0085\xf0\x9f\x98\x80"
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
