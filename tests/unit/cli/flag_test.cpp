/*
 * Checks how flag text becomes typed values and how a flag set describes itself in help. The
 * parsers return success, write the value through one pointer and the reason for a failure through
 * another, so the tests preset the target to tell a real write from none. The flag set tests bind
 * flags to local variables, whose values at registration serve as the defaults.
 */
#include "platform/cli/flag.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace tarn::cli {
namespace {

TEST(ParseInt64, AcceptsGoIntegerSyntax) {
  // Underscores may stand between digits or right after a base prefix. The leading zero of "0_7"
  // is itself the octal prefix, so that row passes, while "_1", "1_" and "1__0" are rejected in
  // the next test.
  struct Case {
    std::string in;
    std::int64_t want;
  } const cases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"010", 8},  // a leading zero means octal
      {"0o17", 15},
      {"0O17", 15},
      {"0x1F", 31},
      {"0Xff", 255},
      {"0b101", 5},
      {"-0b101", -5},
      {"1_000_000", 1000000},
      {"0x_1F", 31},
      {"0_7", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
  };
  for (const Case& c : cases) {
    // No row expects -1, so a parse that reports success without writing is caught.
    std::int64_t got = -1;
    std::string why;
    EXPECT_TRUE(ParseInt64(c.in, &got, &why)) << c.in << ": " << why;
    EXPECT_EQ(got, c.want) << c.in;
  }
}

TEST(ParseInt64, RejectsWithReaderDescription) {
  // Range errors begin one step outside the 64-bit limits: 9223372036854775807 parses and
  // 9223372036854775808 does not. "08" fails on syntax, since 8 is no octal digit. Blanks are not
  // trimmed, and unprintable bytes are escaped in the message.
  struct Case {
    std::string in;
    std::string why;
  } const cases[] = {
      {"", "parsing \"\": invalid syntax"},
      {"abc", "parsing \"abc\": invalid syntax"},
      {"-", "parsing \"-\": invalid syntax"},
      {"+-1", "parsing \"+-1\": invalid syntax"},
      {"1.5", "parsing \"1.5\": invalid syntax"},
      {" 1", "parsing \" 1\": invalid syntax"},
      {"08", "parsing \"08\": invalid syntax"},
      {"0x", "parsing \"0x\": invalid syntax"},
      {"0b2", "parsing \"0b2\": invalid syntax"},
      {"_1", "parsing \"_1\": invalid syntax"},
      {"1_", "parsing \"1_\": invalid syntax"},
      {"1__0", "parsing \"1__0\": invalid syntax"},
      {"9223372036854775808", "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999", "parsing \"99999999999999999999\": value out of range"},
      {"0x10000000000000000", "parsing \"0x10000000000000000\": value out of range"},
      {"\x01\xff", "parsing \"\\x01\\xff\": invalid syntax"},
  };
  for (const Case& c : cases) {
    std::int64_t got = 123;
    std::string why;
    EXPECT_FALSE(ParseInt64(c.in, &got, &why)) << c.in;
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(got, 123) << "a failed parse must leave the variable alone: " << c.in;
  }
}

TEST(ParseBool, AcceptsOnlyTheTwelveSpellings) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    // Starts at the opposite of the expected value, so the parser must really write it.
    bool got = false;
    std::string why;
    EXPECT_TRUE(ParseBool(s, &got, &why) && got) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    bool got = true;
    std::string why;
    EXPECT_TRUE(ParseBool(s, &got, &why) && !got) << s;
  }
  // Mixed case such as "tRUE" is refused: only lower case, upper case and a leading capital are
  // accepted.
  for (const char* s : {"", "yes", "tRUE", "on", "2", " true"}) {
    bool got = true;
    std::string why;
    EXPECT_FALSE(ParseBool(s, &got, &why)) << s;
    EXPECT_EQ(why, "parsing " + std::string("\"") + s + "\": invalid syntax");
  }
}

TEST(FlagSet, TableIsSortedAlignedAndShowsOnlyNonZeroDefaults) {
  std::string name = "x \"y\"", empty;
  std::int64_t count = 3, zero = 0;
  bool on = true, off = false;
  FlagSet flags;
  // Flags are added out of order to show that the table sorts by long name. Zero, false and empty
  // defaults are left out, quotes inside a text default are escaped, and the blanks and line break
  // ending the usage text of --zero are trimmed.
  flags.AddText("name", 'n', &name, "a name");
  flags.AddText("alpha", 0, &empty, "no short form");
  flags.AddInt("count", 'c', &count, "how many");
  flags.AddInt("zero", 'z', &zero, "zero default  \n");
  flags.AddSwitch("verbose", 0, &on, "on by default");
  flags.AddSwitch("quiet", 'q', &off, "off by default");
  EXPECT_EQ(flags.Table(),
            "      --alpha string   no short form\n"
            "  -c, --count int      how many (default 3)\n"
            "  -n, --name string    a name (default \"x \\\"y\\\"\")\n"
            "  -q, --quiet          off by default\n"
            "      --verbose        on by default (default true)\n"
            "  -z, --zero int       zero default");
}

// AddSwitch returns the flag it has just added, so its designation can be read directly. Without a
// short form, no gap or comma remains.
TEST(Flag, DesignationNamesShortAndLongForms) {
  bool b = false;
  FlagSet flags;
  EXPECT_EQ(flags.AddSwitch("delete", 'd', &b, "").Designation(), "-d, --delete");
  EXPECT_EQ(flags.AddSwitch("no-descriptions", 0, &b, "").Designation(), "--no-descriptions");
}

}  // namespace
}  // namespace tarn::cli
