// Text no honest server sends: lone surrogate escapes, which must not sink a whole document,
// and strings without end, which must not take all memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace {

struct Named {
  std::string Name;
  std::int64_t Id = 0;
};
struct NamedList {
  std::vector<Named> Items;
};

}  // namespace

template <>
struct tarn::json::Fields<Named> {
  static constexpr auto value = std::tuple(Field("name", &Named::Name), Field("id", &Named::Id));
};
template <>
struct tarn::json::Fields<NamedList> {
  static constexpr auto value = std::tuple(Field("items", &NamedList::Items));
};

namespace tarn::json {
namespace {

const std::string kFffd = "\xef\xbf\xbd";

TEST(Surrogates, ALoneHalfOfAPairBecomesTheReplacementCharacter) {
  struct Case {
    const char* escaped;  // the string's text between the quotes
    std::string want;
  } cases[] = {
      {R"(\ud800)", kFffd},
      {R"(\uDBFF)", kFffd},
      {R"(\udc00)", kFffd},
      {R"(a\ud800b)", "a" + kFffd + "b"},
      {R"(\ud800\u0041)", kFffd + "A"},
      {R"(\ud800\ud800\udc00)", kFffd + "\xf0\x90\x80\x80"},
      {R"(\udc00\ud800)", kFffd + kFffd},
      {R"(\ud800\n)", kFffd + "\n"},
      // Pairs, and escapes that only look like one, are as before.
      {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},
      {R"(\\ud800)", "\\ud800"},
      {R"(\\\ud800)", "\\" + kFffd},
      {R"(\u00e9\u003c)", "\xc3\xa9<"},
  };
  for (const auto& c : cases) {
    const std::string doc =
        std::string(R"({"items":[{"name":")") + c.escaped + R"(","id":7},{"name":"next","id":8}]})";
    // Whole, and split at every point: an escape broken across pieces is judged whole.
    for (std::size_t at = 0; at <= doc.size(); ++at) {
      NamedList list;
      StreamDecoder<NamedList> decoder(list);
      auto r = decoder.Feed(doc.substr(0, at));
      if (r) r = decoder.Feed(doc.substr(at));
      if (r) r = decoder.Finish();
      ASSERT_TRUE(r.has_value()) << c.escaped << " split at " << at << ": " << r.error().text;
      ASSERT_EQ(list.Items.size(), 2u) << c.escaped;
      EXPECT_EQ(list.Items[0].Name, c.want) << c.escaped << " split at " << at;
      EXPECT_EQ(list.Items[0].Id, 7);
      EXPECT_EQ(list.Items[1].Name, "next");
    }
  }
}

TEST(Surrogates, SyntaxErrorsStillNameTheirPlace) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      // The rewrite keeps every length: offsets are those of the text as received.
      {R"({"name":"\ud800","id":x})", "json: invalid character 'x' at offset 22"},
      {R"({"name":"\ud800\ud800",})", "json: invalid character '}' at offset 23"},
      {R"({"name":"\ud800)", "json: unexpected end of JSON input"},
      {R"({"id":1} \ud800)", "json: invalid character '\\' after the top-level value at offset 9"},
      {R"(\ud800)", "json: invalid character '\\' at offset 0"},
      // An escape that is not one names its first wrong character, wherever the text was cut.
      {R"({"name":"abc\u951r"})", "json: syntax error at offset 17: expected hex digit"},
      {R"({"name":"\ud800\u00zz"})", "json: syntax error at offset 19: expected hex digit"},
      {R"({"name":"\u"})", "json: syntax error at offset 11: expected hex digit"},
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= c.json.size(); ++at) {
      Named named;
      StreamDecoder<Named> decoder(named);
      auto r = decoder.Feed(std::string_view(c.json).substr(0, at));
      if (r) r = decoder.Feed(std::string_view(c.json).substr(at));
      if (r) r = decoder.Finish();
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().text, c.error) << c.json << " split at " << at;
    }
  }
}

TEST(StringLimit, NoStringOrKeyPastSixteenMebibytes) {
  constexpr std::size_t kLimit = std::size_t{16} << 20;
  const std::string at_limit(kLimit, 'n');
  const std::string past_limit(kLimit + 1, 'n');
  struct Case {
    const char* name;
    std::string json;
    bool ok;
  } cases[] = {
      {"string at the limit", R"({"name":")" + at_limit + R"("})", true},
      {"string past it", R"({"name":")" + past_limit + R"("})", false},
      {"skipped string past it", R"({"other":")" + past_limit + R"("})", false},
      {"key past it", "{\"" + past_limit + "\":1}", false},
      // Counted unescaped: the escapes of a string at the limit do not push it past.
      {"escaped string at the limit", R"({"name":"\u0041)" + at_limit.substr(1) + R"("})", true},
  };
  for (const auto& c : cases) {
    // Fed in pieces, as an answer arrives.
    Named named;
    StreamDecoder<Named> decoder(named);
    Result<void> r;
    for (std::size_t at = 0; r && at < c.json.size(); at += 65536) {
      r = decoder.Feed(std::string_view(c.json).substr(at, 65536));
    }
    if (r) r = decoder.Finish();
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(decoder.limit_reached(), !c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(named.Name.size(), kLimit) << c.name;
    } else {
      EXPECT_EQ(r.error().text, "json: string longer than 16 MiB") << c.name;
    }
  }
}

TEST(StringLimit, ANumberOfEndlessDigitsIsAnErrorWithAShortText) {
  Named named;
  auto r = Decode(R"({"id":)" + std::string(1 << 20, '7') + "}", named);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "json: cannot decode number " + std::string(40, '7') + "... into int64 at id");
}

}  // namespace
}  // namespace tarn::json
