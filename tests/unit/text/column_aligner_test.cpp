#include "platform/text/column_aligner.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace tarn::text {
namespace {

std::string Align(const std::vector<std::string>& writes) {
  std::ostringstream out;
  ColumnAligner aligner(out);
  for (const auto& w : writes) aligner.Write(w);
  aligner.Flush();
  return out.str();
}

struct Case {
  const char* name;
  std::vector<std::string> writes;
  std::string want;
};

TEST(ColumnAligner, FormatsTables) {
  const Case cases[] = {
      {"listing with two variants",
       {"Model\tPrecision\tChipset\tBackend\n", "-----\t---------\t-------\t-------\n",
        "yolov6l\tfp16\tQualcomm QCS8550\tqnn2.23\n", "yolov6l\tint8\tQualcomm QCS6490\tqnn2.23\n"},
       "Model    Precision  Chipset           Backend\n"
       "-----    ---------  -------           -------\n"
       "yolov6l  fp16       Qualcomm QCS8550  qnn2.23\n"
       "yolov6l  int8       Qualcomm QCS6490  qnn2.23\n"},
      {"headings alone",
       {"Model\tPrecision\tChipset\tBackend\n-----\t---------\t-------\t-------\n"},
       "Model  Precision  Chipset  Backend\n"
       "-----  ---------  -------  -------\n"},
      {"last cell never padded nor counted",
       {"a\tb\tshort\n", "a\tb\ta much longer last cell\n"},
       "a  b  short\na  b  a much longer last cell\n"},
      {"width counts code points, not bytes",
       {"Model\tx\n", "Ünïcödé名字\tx\n", "ab\tx\n"},
       "Model" + std::string(6, ' ') + "x\nÜnïcödé名字  x\nab" + std::string(9, ' ') + "x\n"},
      {"an invalid byte counts as one character",
       {"\xff\xfe\tx\n", "abc\tx\n"},
       "\xff\xfe   x\nabc  x\n"},
      {"character split across writes",
       {"\xc3", "\x89t\xc3", "\xa9\tx\n", "abcd\tx\n"},
       "Été   x\nabcd  x\n"},
      {"a line without the column ends its block",
       {"aaaa\tx\n", "no tabs here\n", "b\ty\n"},
       "aaaa  x\nno tabs here\nb  y\n"},
      {"deeper columns form their own blocks",
       {"a\tbbbbbb\tc\n", "aa\td\n", "a\tb\tc\n"},
       "a   bbbbbb  c\naa  d\na   b  c\n"},
      {"empty cells are padded like others", {"\t\tz\n", "abc\t\tz\n"}, "       z\nabc    z\n"},
      {"trailing blanks only from the last cell", {"a\tb  \n"}, "a  b  \n"},
      {"last line without newline keeps none", {"ab\tc\n", "a\tb"}, "ab  c\na   b"},
      {"a tab just before the end leaves the cell before it last",
       {"a\tbbbbbb\tc\n", "a\tbbbbbbbbbb\t"},
       "a  bbbbbb  c\na  bbbbbbbbbb"},
      {"a text met first as a last cell is still counted in characters",
       {"a\t\u4e2d\u6587\n", "b\t\u4e2d\u6587\tx\n", "c\tyyy\tx\n"},
       "a  \u4e2d\u6587\nb  \u4e2d\u6587   x\nc  yyy  x\n"},
      {"same text as above, in other columns too",
       {"x\ty\tz\n", "x\ty\tz\n", "q\n", "x\ty\tz\n", "y\tx\tz\n"},
       "x  y  z\nx  y  z\nq\nx  y  z\ny  x  z\n"},
      {"nothing written", {}, ""},
      {"blank lines pass through", {"\n\n", "a\tb\n"}, "\n\na  b\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Align(c.writes), c.want) << c.name;
  }
}

TEST(ColumnAligner, RowJoinsCellsWithTabs) {
  std::ostringstream out;
  ColumnAligner aligner(out);
  aligner.Row({"name", "p", "c", "b"});
  aligner.Row({"n", "precision", "c", "b"});
  aligner.Flush();
  EXPECT_EQ(out.str(), "name  p          c  b\nn     precision  c  b\n");

  // A cell's own tabs and newlines split it as they would in written text.
  const std::vector<std::vector<std::string>> rows = {
      {"a\tb", "c"}, {"name\nx", "yy"}, {"\xC3\xA9t\xC3\xA9", "\t", ""}, {"a long cell here", "z"}};
  std::ostringstream by_row;
  ColumnAligner row_aligner(by_row);
  std::string joined;
  for (const auto& r : rows) {
    if (r.size() == 2) row_aligner.Row({r[0], r[1]});
    if (r.size() == 3) row_aligner.Row({r[0], r[1], r[2]});
    for (std::size_t i = 0; i < r.size(); ++i) joined += r[i] + (i + 1 < r.size() ? "\t" : "\n");
  }
  row_aligner.Flush();
  EXPECT_EQ(by_row.str(), Align({joined}));
}

TEST(ColumnAligner, WritesNothingBeforeFlushAndStartsAfreshAfter) {
  std::ostringstream out;
  ColumnAligner aligner(out);
  aligner.Write("a long first cell\tx\n");
  EXPECT_EQ(out.str(), "");
  aligner.Flush();
  aligner.Write("b\ty\n");
  aligner.Flush();
  EXPECT_EQ(out.str(), "a long first cell  x\nb  y\n");
}

TEST(ColumnAligner, LargeTablesComeOutWhole) {
  // Enough text to fill many storage pieces and output blocks, with cells cut across writes
  // (even inside a character), empty cells, two-byte characters, cells repeating the one
  // above them for a few lines, and one cell larger than any piece (as a last cell, which
  // widens nothing), twice; every cell must come out once, in order, padded to the widest of
  // its column.
  const std::string huge(3 << 20, 'h');
  auto first = [](int i) { return std::string(i / 3 % 37, static_cast<char>('a' + i / 3 % 26)); };
  auto last = [&](int i) { return i == 5000 || i == 5001 ? huge : std::to_string(i / 4); };
  auto second = [](int i) {
    std::string s;
    for (int k = 0; k < i / 2 % 5; ++k) s += "\u00e9";
    return s;
  };
  constexpr int kRows = 20000;
  std::ostringstream out;
  ColumnAligner aligner(out);
  std::string want;
  for (int i = 0; i < kRows; ++i) {
    const std::string line = first(i) + "\t" + second(i) + "\t" + last(i) + "\n";
    if (i % 3 == 0) {
      aligner.Write(line);
    } else if (i % 3 == 1) {
      for (char c : line) aligner.Write(std::string_view(&c, 1));
    } else {
      aligner.Row({first(i), second(i), last(i)});
    }
    want += first(i) + std::string(36 + 2 - first(i).size(), ' ') + second(i) +
            std::string(4 + 2 - i / 2 % 5, ' ') + last(i) + "\n";
  }
  aligner.Flush();
  EXPECT_TRUE(out.str() == want) << "sizes " << out.str().size() << " and " << want.size();
}

TEST(ColumnAligner, HostileShapesStayLinear) {
  // A million tabs in one line, then many short lines: one block per column, no recursion.
  std::string wide(1'000'000, '\t');
  wide += "end\n";
  std::ostringstream out;
  ColumnAligner aligner(out);
  aligner.Write(wide);
  for (int i = 0; i < 1000; ++i) aligner.Write("x\ty\n");
  aligner.Flush();
  const std::string got = out.str();
  // Each of the million empty cells is padded to 2 blanks, except column 0, whose block also
  // holds the "x" cells (width 1 + 2).
  EXPECT_EQ(got.size(), 3 + 2 * 999'999 + 4 + 1000 * std::string("x  y\n").size());
  EXPECT_EQ(got.substr(got.size() - 10), "x  y\nx  y\n");
}

}  // namespace
}  // namespace tarn::text
