/*
 * Encodes small records and compares the result with the exact text expected, byte for byte. Text
 * carries a single string for the escaping rules, while Sample has a wide range of member types
 * for key order, nesting and the leaving out of empty members. The last test sends encoded strings
 * back through Decode, so that writer and reader are checked against each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/json.h"

namespace {

struct Text {
  std::string V;
};
struct Point {
  std::int64_t X = 0;
  std::int64_t Y = 0;
};
// Every member type, with and without omit-empty; declared out of key order on purpose.
struct Sample {
  std::string Zeta;
  std::int64_t Alpha = 0;
  bool Flag = false;
  std::optional<std::int64_t> Count;
  std::vector<Point> Points;
  Point Origin;
  std::string Note;
  std::int64_t Size = 0;
  bool On = false;
  std::optional<std::int64_t> Maybe;
  std::vector<std::string> Tags;
  tarn::json::Payload<Point> Data;
};

}  // namespace

template <>
struct tarn::json::Fields<Text> {
  static constexpr auto value = std::tuple(Field("v", &Text::V));
};
template <>
struct tarn::json::Fields<Point> {
  static constexpr auto value = std::tuple(Field("x", &Point::X), Field("y", &Point::Y));
};
template <>
struct tarn::json::Fields<Sample> {
  using T = Sample;
  // Keys are written in the order of this tuple, not alphabetically. The first six members appear
  // even when empty; the six marked kOmitEmpty are dropped when they hold an empty string, 0,
  // false, no value, an empty list or an absent payload.
  static constexpr auto value = std::tuple(
      Field("zeta", &T::Zeta), Field("alpha", &T::Alpha), Field("flag", &T::Flag),
      Field("count", &T::Count), Field("points", &T::Points), Field("origin", &T::Origin),
      Field("note", &T::Note, kOmitEmpty), Field("size", &T::Size, kOmitEmpty),
      Field("on", &T::On, kOmitEmpty), Field("maybe", &T::Maybe, kOmitEmpty),
      Field("tags", &T::Tags, kOmitEmpty), Field("data", &T::Data, kOmitEmpty));
};

namespace tarn::json {
namespace {

TEST(EncodeString, EscapesExactly) {
  struct Case {
    const char* name;
    // A std::string and not a pointer, since one row contains a NUL byte and passes its length of
    // 4. Where a "b" follows \xfe or \xBD the literal is split in two, because a hex escape takes
    // in every hex digit after it and b is one.
    std::string in;
    std::string out;  // the whole encoded record
  } cases[] = {
      {"plain", "yolov6l", R"({"v":"yolov6l"})"},
      {"empty", "", R"({"v":""})"},
      {"quote and backslash", "a\"b\\c", R"({"v":"a\"b\\c"})"},
      {"short escapes", "\b\f\n\r\t", R"({"v":"\b\f\n\r\t"})"},
      {"other controls lower-case hex", std::string("\x00\x01\x1f\x0b", 4),
       R"({"v":"\u0000\u0001\u001f\u000b"})"},
      {"DEL stays", "\x7f", "{\"v\":\"\x7f\"}"},
      {"html characters", "<a href=\"x\">&</a>",
       R"({"v":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e"})"},
      {"line separators", "a\u2028b\u2029c", R"({"v":"a\u2028b\u2029c"})"},
      {"other non-ASCII as UTF-8", "模型 é 😀", "{\"v\":\"模型 é 😀\"}"},
      {"slash not escaped", "a/b", R"({"v":"a/b"})"},
      {"invalid bytes become U+FFFD each",
       "a\xff\xfe"
       "b",
       "{\"v\":\"a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b\"}"},
      {"truncated sequence", "x\xE4\xB8", "{\"v\":\"x\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"encoded surrogate", "\xED\xA0\x80", "{\"v\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(Text{c.in}), c.out) << c.name;
  }
}

// Uses the extremes of int64, which must be written in full. Count and Maybe hold 0, which is
// still a value, so both are written. The tag "<b>" shows that strings inside a list are escaped
// as well.
Sample Full() {
  Sample s;
  s.Zeta = std::string("z");
  s.Alpha = INT64_MIN;
  s.Flag = true;
  s.Count = 0;
  s.Points = {{1, 2}, {3, 4}};
  s.Origin = {5, 6};
  s.Note = std::string("n");
  s.Size = INT64_MAX;
  s.On = true;
  s.Maybe = 0;
  s.Tags = {"a", "<b>"};
  // The flag decides whether the payload is written; setting the value alone would leave "data"
  // out.
  s.Data.present = true;
  s.Data.value = {7, 8};
  return s;
}

Sample OnlyOptionalZero() {
  Sample s;
  s.Maybe = 0;
  s.Data.value = {1, 1};  // not present: left out whatever it holds
  return s;
}

TEST(EncodeRecord, KeyOrderOmitEmptyAndNesting) {
  struct Case {
    const char* name;
    Sample in;
    std::string out;
  } cases[] = {
      {"zero record: only members without omit-empty", Sample{},
       R"({"zeta":"","alpha":0,"flag":false,"count":null,"points":[],"origin":{"x":0,"y":0}})"},
      {"everything set", Full(),
       R"({"zeta":"z","alpha":-9223372036854775808,"flag":true,"count":0,)"
       R"("points":[{"x":1,"y":2},{"x":3,"y":4}],"origin":{"x":5,"y":6},"note":"n",)"
       R"("size":9223372036854775807,"on":true,"maybe":0,"tags":["a","\u003cb\u003e"],)"
       R"("data":{"x":7,"y":8}})"},
      {"optional zero is not empty, absent payload is", OnlyOptionalZero(),
       R"({"zeta":"","alpha":0,"flag":false,"count":null,"points":[],"origin":{"x":0,"y":0},)"
       R"("maybe":0})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Encode(c.in), c.out) << c.name;
  }
}

// What is written reads back as the same text, U+FFFD standing for invalid bytes.
TEST(EncodeString, ReadsBack) {
  const std::string samples[] = {std::string(1, '\0') + "\x1f\"\\/<>&\u2028\u2029\x7f",
                                 "模型\xff名称", "plain"};
  for (const auto& s : samples) {
    Text back;
    ASSERT_TRUE(Decode(Encode(Text{s}), back).has_value()) << s;
    std::string expected;
    // Replacing single bytes is enough because 0xff is the only invalid byte in the samples. The
    // loop variable is unsigned char since a signed char holding that byte would be -1 and never
    // equal 0xff.
    for (unsigned char c : s)
      expected += c == 0xff ? std::string("\xEF\xBF\xBD") : std::string(1, c);
    EXPECT_EQ(back.V, expected);
  }
}

}  // namespace
}  // namespace tarn::json
