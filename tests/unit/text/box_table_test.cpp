#include "platform/text/box_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarn::text {
namespace {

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
