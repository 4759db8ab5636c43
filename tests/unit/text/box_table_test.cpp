#include "platform/text/box_table.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/box_table.h"

namespace tarn::text {
namespace {

using testing::BoxTable;

const std::vector<std::string> kNodeColumns = {"endpoint", "connect", "enable"};

struct TableCase {
  const char* name;
  std::vector<std::vector<std::string>> rows;
  std::string want;
};

class BoxTableTest : public ::testing::TestWithParam<TableCase> {};

TEST_P(BoxTableTest, DrawsExactly) {
  EXPECT_EQ(BoxTable(kNodeColumns, GetParam().rows), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, BoxTableTest,
    ::testing::Values(
        // Widths 13, 7 and 6: the connect and enable columns never grow past their names.
        TableCase{"MixedLengths",
                  {{"10.0.0.5:8800", "true", "true"}, {"10.0.0.6", "false", "false"}},
                  "+---------------+---------+--------+\n"
                  "| endpoint      | connect | enable |\n"
                  "+---------------+---------+--------+\n"
                  "| 10.0.0.5:8800 | true    | true   |\n"
                  "| 10.0.0.6      | false   | false  |\n"
                  "+---------------+---------+--------+\n"},
        // A short endpoint leaves the column at the header's width.
        TableCase{"ShortEndpoint",
                  {{"a", "true", "false"}},
                  "+----------+---------+--------+\n"
                  "| endpoint | connect | enable |\n"
                  "+----------+---------+--------+\n"
                  "| a        | true    | false  |\n"
                  "+----------+---------+--------+\n"},
        // The width comes from bytes (12) but the padding from columns on screen (10), so the
        // wide text gets three blanks where twelve ASCII bytes would get one.
        TableCase{"WideCharacters",
                  {{"\u8282\u70b9.local", "true", "true"}, {"10.0.0.6:80", "false", "true"}},
                  "+--------------+---------+--------+\n"
                  "| endpoint     | connect | enable |\n"
                  "+--------------+---------+--------+\n"
                  "| \u8282\u70b9.local   | true    | true   |\n"
                  "| 10.0.0.6:80  | false   | true   |\n"
                  "+--------------+---------+--------+\n"},
        // Two-byte letters count one column each: the byte width leaves extra room.
        TableCase{"NarrowNonAscii",
                  {{"h\u00f6st\u00e9", "true", "true"}},
                  "+----------+---------+--------+\n"
                  "| endpoint | connect | enable |\n"
                  "+----------+---------+--------+\n"
                  "| h\u00f6st\u00e9    | true    | true   |\n"
                  "+----------+---------+--------+\n"},
        TableCase{"NoRows",
                  {},
                  "+----------+---------+--------+\n"
                  "| endpoint | connect | enable |\n"
                  "+----------+---------+--------+\n"
                  "+----------+---------+--------+\n"},
        // Missing cells print empty; surplus cells neither print nor widen anything.
        TableCase{"RaggedRows",
                  {{"x"}, {"y", "true", "true", "a-very-long-surplus-cell"}},
                  "+----------+---------+--------+\n"
                  "| endpoint | connect | enable |\n"
                  "+----------+---------+--------+\n"
                  "| x        |         |        |\n"
                  "| y        | true    | true   |\n"
                  "+----------+---------+--------+\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct WidthCase {
  const char* name;
  std::string text;
  std::size_t want;
};

class DisplayWidthTest : public ::testing::TestWithParam<WidthCase> {};

TEST_P(DisplayWidthTest, CountsColumns) {
  EXPECT_EQ(DisplayWidth(GetParam().text), GetParam().want);
}

// Each wide range is probed at both bounds and just outside them.
INSTANTIATE_TEST_SUITE_P(
    Ranges, DisplayWidthTest,
    ::testing::Values(
        WidthCase{"Empty", "", 0}, WidthCase{"Ascii", "abc", 3},
        WidthCase{"BelowCjkRadicals", "\u2e7f", 1}, WidthCase{"CjkRadicalsStart", "\u2e80", 2},
        WidthCase{"UnifiedIdeographsEnd", "\u9fd0", 2},
        WidthCase{"AfterUnifiedIdeographs", "\u9fd1", 1}, WidthCase{"HangulStart", "\uac00", 2},
        WidthCase{"HangulEnd", "\ud7a3", 2}, WidthCase{"AfterHangul", "\ud7a4", 1},
        WidthCase{"CompatibilityStart", "\uf900", 2}, WidthCase{"CompatibilityEnd", "\uface", 2},
        WidthCase{"AfterCompatibility", "\ufacf", 1}, WidthCase{"VariationSelector", "\ufe00", 2},
        WidthCase{"SmallFormsEnd", "\ufe6c", 2}, WidthCase{"AfterSmallForms", "\ufe6d", 1},
        WidthCase{"FullWidthStart", "\uff00", 2}, WidthCase{"FullWidthEnd", "\uff60", 2},
        WidthCase{"HalfWidthKatakana", "\uff61", 1},
        WidthCase{"SupplementaryStart", "\U00020000", 2},
        WidthCase{"SupplementaryEnd", "\U0002FA1D", 2},
        WidthCase{"AfterSupplementary", "\U0002FA1E", 1}, WidthCase{"Emoji", "\U0001F600", 1},
        WidthCase{"Mixed", "a\u4e2db\uac00", 6}, WidthCase{"InvalidBytes", "\xff\xe4\xb8", 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarn::text

namespace tarn::text {
namespace {

using testing::BoxTable;

// The builder keeps rows compactly, a cell equal to the one above it as a single byte: what
// it draws must be exactly what the whole-table function draws.
TEST(BoxTableBuilder, DrawsWhatTheWholeTableFunctionDraws) {
  const std::vector<std::vector<std::string>> rows = {
      {"10.0.0.5:8800", "true", "true"},
      {"10.0.0.5:8800", "true", "false"},
      {"", "false", "false"},
      {"", "false", "false"},
      {std::string(300, 'w'), "true"},
      {"\u6a21\u578b", "true", "true", "dropped"},
      {"", "", ""},
  };
  BoxTableBuilder builder(kNodeColumns);
  for (const auto& row : rows) builder.Row(row);
  EXPECT_EQ(builder.rows(), rows.size());
  std::ostringstream out;
  builder.Write(out);
  // The endpoint column is as wide as its longest text (300); the wide characters take two
  // columns each on screen.
  auto line = [](std::string_view endpoint, std::size_t shown, std::string_view connect,
                 std::string_view enable) {
    std::string l = "| ";
    l.append(endpoint).append(300 - shown + 1, ' ');
    l.append("| ").append(connect).append(8 - connect.size(), ' ');
    l.append("| ").append(enable).append(7 - enable.size(), ' ');
    return l.append("|\n");
  };
  std::string border = "+";
  border.append(302, '-').append("+---------+--------+\n");
  std::string want = border;
  want.append("| endpoint").append(293, ' ').append("| connect | enable |\n").append(border);
  want += line("10.0.0.5:8800", 13, "true", "true");
  want += line("10.0.0.5:8800", 13, "true", "false");
  want += line("", 0, "false", "false");
  want += line("", 0, "false", "false");
  want += line(std::string(300, 'w'), 300, "true", "");
  want += line("\u6a21\u578b", 4, "true", "true");
  want += line("", 0, "", "");
  want += border;
  EXPECT_EQ(out.str(), want);
  EXPECT_EQ(BoxTable(kNodeColumns, rows), out.str());
}

}  // namespace
}  // namespace tarn::text
