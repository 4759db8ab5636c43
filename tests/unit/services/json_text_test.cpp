// The services' own JSON, written and read by hand: what they write is exactly the bytes the
// tests compare against, and what they read is strict JSON, so a malformed request is told
// apart from a well-formed one with unexpected members.
#include "services/json_text.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tarn::services {
namespace {

TEST(JsonText, WritesQuotesEnvelopesAndBilingualTexts) {
  EXPECT_EQ(JsonQuote("a\"b\\c\n\r\t<>&\x01\x1f/é"),
            R"("a\"b\\c\n\r\t\u003c\u003e\u0026\u0001\u001f/é")");
  // Envelope leaves out members that were not given, so Envelope(200) writes the code alone. The
  // data member is JSON text already and goes in unquoted: "[1]" arrives as a list, and a string
  // must bring its own quotes.
  struct Case {
    std::string got, want;
  } cases[] = {
      {Envelope(200), R"({"code":200})"},
      {Envelope(-1, {.msg = "m"}), R"({"code":-1,"msg":"m"})"},
      {Envelope(500, {.msg = "m", .message = "n", .data = "[1]"}),
       R"({"code":500,"msg":"m","message":"n","data":[1]})"},
      {Envelope(200, {.data = "\"x\""}), R"({"code":200,"data":"x"})"},
      {Bilingual("中文", "a<b"), R"({"zh":"中文","en":"a\u003cb"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(JsonText, ReadsObjectsStrictly) {
  struct Case {
    const char* text;
    bool object;
  } cases[] = {
      {R"({})", true},
      {" \t\r\n{ \"a\" : 1 , \"b\":[1,{\"c\":null}],\"d\":true,\"e\":-0.5e+3} \n", true},
      {R"({"a":"\u00e9\ud83d\ude00\/"})", true},
      {R"([])", false},
      {R"("s")", false},
      {R"({"a":1} x)", false},
      {R"({"a":1,})", false},
      {R"({'a':1})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":tru})", false},
      {"{\"a\":\"\x01\"}", false},
      {R"({"a":"\x"})", false},
      {R"({"a":"\ud83dx"})", true},  // a lone surrogate is taken as it is
      {R"({"a":"\ud83d\u0041"})", false},
      {R"({"a")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseObject(c.text).has_value(), c.object) << c.text;
  // The outer object comes on top of the 64 lists, so 65 open brackets pass and the extra list
  // below makes 66, which fails.
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  EXPECT_TRUE(ParseObject("{\"a\":" + deep + "}"));
  EXPECT_FALSE(ParseObject("{\"a\":[" + deep + "]}")) << "deeper than 64";
}

TEST(JsonText, ReadsMembersAsTheirKinds) {
  const auto object = ParseObject(
      R"({"s":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","n":-9223372036854775808,"big":9223372036854775808,)"
      R"("f":1.0,"e":1e2,"t":true,"dup":"first","dup":"last","o":{"k":[1, 2]}})");
  ASSERT_TRUE(object);
  EXPECT_EQ(StringMember(*object, "s"), "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
  // The lowest 64-bit value must be read without negating a positive one, as 9223372036854775808
  // itself does not fit.
  EXPECT_EQ(IntMember(*object, "n"), INT64_MIN);
  EXPECT_EQ(IntMember(*object, "big"), std::nullopt) << "past 64 bits";
  // 1.0 and 1e2 are whole in value, but a fraction or an exponent in the spelling is enough to
  // refuse them as integers.
  EXPECT_EQ(IntMember(*object, "f"), std::nullopt);
  EXPECT_EQ(IntMember(*object, "e"), std::nullopt);
  EXPECT_EQ(IntMember(*object, "t"), std::nullopt);
  EXPECT_EQ(StringMember(*object, "n"), std::nullopt);
  EXPECT_EQ(StringMember(*object, "missing"), std::nullopt);
  EXPECT_EQ(StringMember(*object, "dup"), "last");
  // Find returns the member's text as it stood, so the blank after the comma is still there.
  EXPECT_EQ(object->Find("o"), R"({"k":[1, 2]})");

  EXPECT_EQ(ParseArray(R"([ 1 , "a" ,{} ])"), (std::vector<std::string_view>{"1", "\"a\"", "{}"}));
  // An empty list is a successful read with no elements, distinct from the nullopt of the two
  // lines below.
  EXPECT_EQ(ParseArray("[]"), std::vector<std::string_view>{});
  EXPECT_FALSE(ParseArray("{}"));
  EXPECT_FALSE(ParseArray("[1,]"));
}

TEST(JsonText, CompactsOnlyBlanksBetweenTokens) {
  // The escaped quote must not end its string, or the blank before d would be lost. The escaped
  // backslash must not hide the closing quote after it, or the blank that follows would be kept.
  EXPECT_EQ(JsonCompact(" {\n \"a b\" : [ 1 , \"c \\\" d\" ],\t\"e\":\"\\\\\" } "),
            R"({"a b":[1,"c \" d"],"e":"\\"})");
}

}  // namespace
}  // namespace tarn::services
