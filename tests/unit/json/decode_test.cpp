/*
 * Decodes literal JSON into small records and checks both the members and the error text. Each
 * record has a Fields specialization that ties its JSON keys to its members, and Decode walks the
 * text and fills the record in place. A type error is kept while the rest is still read, a syntax
 * error wins over it, and a Payload member keeps type errors of its own apart from the result.
 * Because records are filled in place, several tests pass in one that already holds data, to see
 * what stays and what must go. The StreamDecoder tests at the end send text through Feed in
 * pieces, then Finish, and expect what Decode gives for the whole.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/unicode.h"

namespace {

struct Item {
  std::int64_t Id = 0;
  std::string Name;
  // Optional so that null and 0 stay apart: null leaves no value, while 0 is a value like any
  // other number.
  std::optional<std::int64_t> Count;
  bool Ok = false;
  std::vector<std::int64_t> Nums;
};
struct Doc {
  std::int64_t Id = 0;
  std::string Name;
  std::vector<Item> Items;
  Item Main;
  tarn::json::Any Extra;
};
struct Page {
  std::int64_t Total = 0;
  // Elements are passed to the each callback as they are decoded instead of being gathered in a
  // vector, so the callback has to be set before decoding starts.
  tarn::json::Each<Item> Items;
};
struct Envelope {
  std::int64_t Code = 0;
  std::string Msg;
  // A type error below this member ends up in Data.error, with its path counted from the envelope
  // (data.items[0].id), and does not by itself make Decode fail.
  tarn::json::Payload<Doc> Data;
};
struct PageEnvelope {
  std::int64_t Code = 0;
  tarn::json::Payload<Page> Data;
};
// Elements are decoded over earlier ones: every kind of member, defaults of their own.
struct Part {
  std::string Label;
  std::int64_t Size = 0;
};
struct Entry {
  // Neither this default nor the 7 of Count is zero, so an element that was merely zeroed between
  // uses can be told from one put back to the defaults of its record.
  std::int64_t Limit = 50;
  std::string Name;
  std::optional<std::int64_t> Count = 7;
  bool Ok = false;
  std::vector<Part> Parts;
  tarn::json::Any Extra;
  tarn::json::Payload<Part> Main;
};
struct EntryList {
  std::vector<Entry> Items;
};
struct EntryStream {
  tarn::json::Each<Entry> Items;
};

}  // namespace

// The specializations stand outside the unnamed namespace because a template may only be
// specialized in a namespace that encloses it. They must also come before the first Decode or
// Encode of their record, which would otherwise use the unspecialized template.
template <>
struct tarn::json::Fields<Item> {
  static constexpr auto value =
      std::tuple(Field("id", &Item::Id), Field("name", &Item::Name), Field("count", &Item::Count),
                 Field("ok", &Item::Ok), Field("nums", &Item::Nums));
};
template <>
struct tarn::json::Fields<Doc> {
  static constexpr auto value =
      std::tuple(Field("id", &Doc::Id), Field("name", &Doc::Name), Field("items", &Doc::Items),
                 Field("main", &Doc::Main), Field("extra", &Doc::Extra));
};
template <>
struct tarn::json::Fields<Page> {
  static constexpr auto value =
      std::tuple(Field("total", &Page::Total), Field("items", &Page::Items));
};
template <>
struct tarn::json::Fields<Envelope> {
  static constexpr auto value = std::tuple(
      Field("code", &Envelope::Code), Field("msg", &Envelope::Msg), Field("data", &Envelope::Data));
};
template <>
struct tarn::json::Fields<PageEnvelope> {
  static constexpr auto value =
      std::tuple(Field("code", &PageEnvelope::Code), Field("data", &PageEnvelope::Data));
};
template <>
struct tarn::json::Fields<Part> {
  static constexpr auto value =
      std::tuple(Field("label", &Part::Label), Field("size", &Part::Size));
};
template <>
struct tarn::json::Fields<Entry> {
  static constexpr auto value = std::tuple(
      Field("limit", &Entry::Limit), Field("name", &Entry::Name), Field("count", &Entry::Count),
      Field("ok", &Entry::Ok), Field("parts", &Entry::Parts), Field("extra", &Entry::Extra),
      Field("main", &Entry::Main));
};
template <>
struct tarn::json::Fields<EntryList> {
  static constexpr auto value = std::tuple(Field("items", &EntryList::Items));
};
template <>
struct tarn::json::Fields<EntryStream> {
  static constexpr auto value = std::tuple(Field("items", &EntryStream::Items));
};

namespace tarn::json {
namespace {

// Writes all the openings and then all the closings: Nested(2, "[", "]") gives [[]]. Nothing goes
// in the middle, so with an opening such as {"a": the caller has to insert the innermost value to
// get valid JSON.
std::string Nested(std::size_t depth, std::string_view open, std::string_view close) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += open;
  for (std::size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(Decode, MembersUnknownKeysMissingKeysAndNull) {
  Doc d;
  d.Name = "kept";
  d.Main.Count = 4;
  d.Main.Name = "kept too";
  // The object under "unknown" reuses keys that Doc knows. They must be skipped with the whole
  // subtree: the 1 in its "items", if matched against Doc::Items, would be a number where an
  // object is wanted and would fail the decode.
  auto r = Decode(R"({"unknown":{"id":99,"items":[1,{"name":"x"}],"main":null},"id":7,)"
                  R"( "items":[{"id":1,"name":"a","count":null,"ok":true,"nums":[1,2]},)"
                  R"({"id":2,"count":0,"zzz":[[[]]]}],"name":null,"main":{"count":null},)"
                  R"("id":8})",
                  d);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(d.Id, 8) << "duplicate key: the last one wins";
  EXPECT_EQ(d.Name, "kept") << "null leaves a string as it was";
  EXPECT_EQ(d.Main.Name, "kept too") << "a missing key leaves the member as it was";
  EXPECT_EQ(d.Main.Count, std::nullopt) << "null into an optional gives no value";
  ASSERT_EQ(d.Items.size(), 2u);
  EXPECT_EQ(d.Items[0].Id, 1);
  EXPECT_EQ(d.Items[0].Name, "a");
  EXPECT_EQ(d.Items[0].Count, std::nullopt);
  EXPECT_TRUE(d.Items[0].Ok);
  EXPECT_EQ(d.Items[0].Nums, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(d.Items[1].Id, 2);
  EXPECT_EQ(d.Items[1].Count, std::optional<std::int64_t>(0)) << "0 is a value, unlike null";
  EXPECT_FALSE(d.Items[1].Ok);
}

TEST(Decode, ArrayReplacesWhatWasThere) {
  Doc d;
  // Three default elements are in place first; the result must have one, so the array neither
  // appends (four) nor overwrites only the front (three).
  d.Items.resize(3);
  ASSERT_TRUE(Decode(R"({"items":[{"id":5}]})", d).has_value());
  ASSERT_EQ(d.Items.size(), 1u);
  EXPECT_EQ(d.Items[0].Id, 5);
}

// The limits themselves decode and the next integer on either side does not. A fraction or
// exponent is refused even when the value is whole, as in 1.0 or 1e3, so the form of the number
// counts and not just its value.
TEST(Decode, Int64Range) {
  struct Case {
    const char* number;
    std::optional<std::int64_t> value;  // nullopt: a type error
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e3", std::nullopt},
      {"1E+2", std::nullopt},
  };
  for (const auto& c : cases) {
    Item item;
    auto r = Decode(std::string(R"({"id":)") + c.number + "}", item);
    if (c.value) {
      ASSERT_TRUE(r.has_value()) << c.number << ": " << r.error().text;
      EXPECT_EQ(item.Id, *c.value) << c.number;
    } else {
      ASSERT_FALSE(r.has_value()) << c.number;
      // The number is quoted as it was written, so 1E+2 appears in the message as 1E+2 and not as
      // 100.
      EXPECT_EQ(r.error().text,
                std::string("json: cannot decode number ") + c.number + " into int64 at id");
      EXPECT_EQ(item.Id, 0) << c.number << " must not be truncated into the member";
    }
  }
}

// Paths join member keys with dots and give array positions from zero: in items[2].nums[1] the
// culprit is the second number of the third item. A mismatch of the top-level value has no path,
// so the " at ..." part is missing. With two errors in one text, as in the row where both id and
// name are wrong, the earlier one is reported.
TEST(Decode, WrongKindsGiveTheFirstTypeErrorWithItsPath) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"id":"5"})", "json: cannot decode string into int64 at id"},
      {R"({"name":5})", "json: cannot decode number 5 into string at name"},
      {R"({"items":{}})", "json: cannot decode object into array at items"},
      {R"({"main":[]})", "json: cannot decode array into object at main"},
      {R"({"main":{"ok":"true"}})", "json: cannot decode string into bool at main.ok"},
      {R"({"main":{"count":true}})", "json: cannot decode true into int64 at main.count"},
      {R"({"items":[{},{},{"nums":[1,"2"]}]})",
       "json: cannot decode string into int64 at items[2].nums[1]"},
      {R"({"id":"a","name":1})", "json: cannot decode string into int64 at id"},
      {R"([1,2])", "json: cannot decode array into object"},
      {R"("text")", "json: cannot decode string into object"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto r = Decode(c.json, d);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_EQ(r.error().text, c.error) << c.json;
  }
}

// A failed Decode can therefore leave a partly filled record behind; a caller must look at the
// result before using the members.
TEST(Decode, TypeErrorDoesNotStopTheRest) {
  Doc d;
  auto r = Decode(R"({"id":"x","name":"after","items":[{"id":3}]})", d);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(d.Name, "after") << "decoding goes on past the error";
  EXPECT_EQ(d.Items.size(), 1u);
}

TEST(Decode, SyntaxErrors) {
  struct Case {
    std::string json;
    // When empty, only the kind of failure is checked: the text has to start with "json: " and
    // must not be a type error. Offsets count bytes from zero, so in {"id":1} x the object takes 0
    // to 7, the space is 8 and the x is 9. The row ending in a NUL byte passes its length, 9,
    // since a string built from the bare literal would stop before that byte.
    std::string error;
  } cases[] = {
      {"", "json: unexpected end of JSON input"},
      {"   ", "json: unexpected end of JSON input"},
      {R"({"id":1)", "json: unexpected end of JSON input"},
      {R"({"id":1} x)", "json: invalid character 'x' after the top-level value at offset 9"},
      {R"({"id":1}{})", "json: invalid character '{' after the top-level value at offset 8"},
      {R"({"id":01})", ""},
      {R"({"id":1,})", ""},
      {R"({'id':1})", ""},
      {"{\"name\":\"a\nb\"}", ""},
      {R"({"id":1} // c)", ""},
      {std::string("{\"id\":1}\x00", 9), ""},
      {R"({"name":"\x"})", ""},
      {"nul", "json: unexpected end of JSON input"},
      // A syntax error wins over a type error seen before it.
      {R"({"id":"x","name":})", "json: invalid character '}' at offset 17"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto r = Decode(c.json, d);
    ASSERT_FALSE(r.has_value()) << c.json;
    if (c.error.empty()) {
      EXPECT_TRUE(r.error().text.starts_with("json: ")) << r.error().text;
      EXPECT_EQ(r.error().text.find("cannot decode"), std::string::npos) << r.error().text;
    } else {
      EXPECT_EQ(r.error().text, c.error) << c.json;
    }
  }
}

// Each text goes ten times past the limit of 10000 by a different route: the document itself, a
// value skipped under an unknown key, and a value taken by Any. The first is also an array where
// Doc wants an object, and the nesting error still wins over that type error. In the second, each
// opening is 5 characters long, so inserting "1" at 5 * 100000 puts it right after the last
// opening and gives the innermost object its value.
TEST(Decode, DeepNestingIsAnErrorNotACrash) {
  struct Case {
    const char* name;
    std::string json;
  } cases[] = {
      {"arrays as the document", Nested(100000, "[", "]")},
      {"objects under an unknown key",
       "{\"x\":" + Nested(100000, "{\"a\":", "}").replace(5 * 100000, 0, "1") + "}"},
      {"arrays into Any", "{\"extra\":" + Nested(100000, "[", "]") + "}"},
  };
  for (const auto& c : cases) {
    Doc d;
    auto r = Decode(c.json, d);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().text.starts_with("json: nesting deeper than 10000")) << r.error().text;
  }
  // Real data stays well within the limit.
  Doc d;
  EXPECT_TRUE(Decode("{\"extra\":" + Nested(500, "[", "]") + "}", d).has_value());
}

// Each byte that is not part of a valid sequence gives one U+FFFD, not one for the whole broken
// sequence: the three bytes F0 9F 98, cut off before their fourth, become three replacement
// characters.
TEST(Decode, InvalidUtf8BecomesReplacementCharacter) {
  struct Case {
    // Placed between the quotes as it is. The row with doubled backslashes therefore hands JSON
    // escapes to the decoder, including a surrogate pair that has to come out as one four-byte
    // character.
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"ok \xC3\xA9 \xC3", "ok \xC3\xA9 \xEF\xBF\xBD"},
      {"12345678\xE4\xB8\xAD\xE4", "12345678\xE4\xB8\xAD\xEF\xBF\xBD"},
      {"\\u00e9\\u4e2d\\ud83d\\ude00", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      // Boundaries of the valid ranges, and the forms just outside them.
      {"\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80",
       "\xED\x9F\xBF \xEE\x80\x80 \xF4\x8F\xBF\xBF \xF0\x90\x80\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},                  // truncated
      {"long ASCII run\x80", "long ASCII run\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    Item item;
    ASSERT_TRUE(Decode("{\"name\":\"" + c.raw + "\"}", item).has_value()) << c.raw;
    EXPECT_EQ(item.Name, c.decoded);
    // The same text again through Any, which keeps its string in a member of its own and must
    // repair it in the same way.
    Doc d;
    ASSERT_TRUE(Decode("{\"extra\":\"" + c.raw + "\"}", d).has_value()) << c.raw;
    EXPECT_EQ(d.Extra.string, c.decoded);
  }
}

TEST(Decode, StringsOfMixedBytesComeOutAsValidUtf8) {
  // Pieces that meet at every offset within the words the check reads, in strings on both
  // sides of the short-copy size; whatever the mix, the text must come out as the shared
  // repair gives it.
  const std::string pieces[] = {
      "a",
      "xyz",
      "0123456",
      "\xC2\x80",
      "\xDF\xBF",
      "\xE0\xA0\x80",
      "\xE4\xB8\xAD",
      "\xED\x9F\xBF",
      "\xEF\xBF\xBF",
      "\xF0\x90\x80\x80",
      "\xF4\x8F\xBF\xBF",
      "\x80",
      "\xBF",
      "\xC0\x80",
      "\xC1\xBF",
      "\xE0\x9F\xBF",
      "\xED\xA0\x80",
      "\xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80",
      "\xFF",
      "\xE4\xB8",
      "\xF0\x9F",
  };
  // The seed is fixed and the numbers are taken with % instead of a standard distribution, whose
  // results differ between libraries, so a failing round comes back everywhere.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string raw;
    const std::size_t count = rng() % 24;
    // No piece holds a quote, a backslash or a control character, so the mix can stand in a JSON
    // string unescaped. Neighbours may complete each other: E4 B8 followed by the lone 80 is a
    // valid character. That is why the expected text is worked out from the whole string and not
    // piece by piece.
    for (std::size_t k = 0; k < count; ++k) raw += pieces[rng() % std::size(pieces)];
    Item item;
    ASSERT_TRUE(Decode("{\"name\":\"" + raw + "\"}", item).has_value());
    ASSERT_EQ(item.Name, text::ToValidUtf8(raw)) << ::testing::PrintToString(raw);
  }
}

// Any records the kind of the value, and the text only for a string. A number too large for int64,
// such as 18446744073709551616, is accepted here because it is not converted to one.
TEST(Decode, AnyTakesEveryKind) {
  struct Case {
    const char* value;
    Any::Kind kind;
    const char* string;
  } cases[] = {
      {"null", Any::Kind::Null, ""},
      {"false", Any::Kind::Bool, ""},
      {"-1.5e300", Any::Kind::Number, ""},
      {"18446744073709551616", Any::Kind::Number, ""},
      {R"("/files/x.zip")", Any::Kind::String, "/files/x.zip"},
      {R"("")", Any::Kind::String, ""},
      {R"([1,{"a":[]}])", Any::Kind::Array, ""},
      {R"({"id":"x"})", Any::Kind::Object, ""},
  };
  for (const auto& c : cases) {
    Doc d;
    auto r = Decode(std::string(R"({"extra":)") + c.value + R"(,"id":3})", d);
    ASSERT_TRUE(r.has_value()) << c.value << ": " << r.error().text;
    EXPECT_EQ(d.Extra.kind, c.kind) << c.value;
    EXPECT_EQ(d.Extra.string, c.string) << c.value;
    EXPECT_EQ(d.Id, 3) << "a value in Any does not disturb what follows";
  }
  // A key that never came leaves Absent, which is distinct from the Null that an explicit null
  // gives.
  Doc absent;
  ASSERT_TRUE(Decode("{}", absent).has_value());
  EXPECT_EQ(absent.Extra.kind, Any::Kind::Absent);
}

TEST(Decode, PayloadKeepsItsTypeErrorsToItself) {
  struct Case {
    const char* json;
    bool ok;  // the envelope itself decodes
    // Says that data had a value other than null, whether or not it fitted: "text" and [1] count
    // as present although they cannot become a Doc, while null and a missing key do not.
    bool present;
    const char* data_error;  // "" when none
  } cases[] = {
      {R"({"code":200,"data":{"id":4}})", true, true, ""},
      {R"({"code":200})", true, false, ""},
      {R"({"code":200,"data":null})", true, false, ""},
      {R"({"code":200,"data":"text"})", true, true,
       "json: cannot decode string into object at data"},
      {R"({"code":200,"data":[1]})", true, true, "json: cannot decode array into object at data"},
      {R"({"code":200,"data":{"items":[{"id":"1"}],"id":"2"}})", true, true,
       "json: cannot decode string into int64 at data.items[0].id"},
      {R"({"code":"200","data":{"id":"x"}})", false, true,
       "json: cannot decode string into int64 at data.id"},
      {R"({"code":200,"data":{"id":"x"},"msg":})", false, true, ""},
  };
  for (const auto& c : cases) {
    Envelope e;
    auto r = Decode(c.json, e);
    EXPECT_EQ(r.has_value(), c.ok) << c.json;
    EXPECT_EQ(e.Data.present, c.present) << c.json;
    if (*c.data_error) {
      ASSERT_TRUE(e.Data.error.has_value()) << c.json;
      EXPECT_EQ(e.Data.error->text, c.data_error);
    } else if (r.has_value()) {
      // Reached only when the row expects no payload error. If the envelope failed too, as in the
      // last row with its syntax error after a bad id, nothing is claimed about Data.error. The
      // message may read error->text because it is evaluated only when the check fails, and then
      // there is an error.
      EXPECT_FALSE(e.Data.error.has_value()) << c.json << ": " << e.Data.error->text;
    }
  }
  Envelope e;
  ASSERT_TRUE(Decode(R"({"code":200,"data":{"id":4,"name":"n"}})", e).has_value());
  EXPECT_EQ(e.Data.value.Id, 4);
  EXPECT_EQ(e.Data.value.Name, "n");
}

TEST(Decode, EachHandsOutElementsInOrder) {
  std::vector<Item> got;
  Page p;
  // The callback runs during Decode and captures got by reference, so got must outlive the call. A
  // null element is handed out as well, which makes three calls for this text.
  p.Items.each = [&](Item&& item) { got.push_back(std::move(item)); };
  auto r =
      Decode(R"({"items":[{"id":1,"name":"a","nums":[1]},null,{"id":3,"count":2}],"total":3})", p);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_EQ(p.Total, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Id, 1);
  EXPECT_EQ(got[0].Nums, (std::vector<std::int64_t>{1}));
  EXPECT_EQ(got[1].Id, 0) << "null gives a fresh element";
  EXPECT_EQ(got[1].Name, "");
  EXPECT_EQ(got[2].Id, 3);
  EXPECT_TRUE(got[2].Nums.empty()) << "each element starts fresh";
  EXPECT_EQ(got[2].Name, "");
}

TEST(Decode, EachInsidePayloadStopsHandingOutAfterATypeError) {
  std::vector<std::int64_t> ids;
  PageEnvelope e;
  // Set on the payload's value before decoding, so Decode has to fill that value in place;
  // replacing it with a new Page would lose the callback.
  e.Data.value.Items.each = [&](Item&& item) { ids.push_back(item.Id); };
  auto r = Decode(R"({"code":200,"data":{"items":[{"id":1},{"id":"2"},{"id":3}]}})", e);
  ASSERT_TRUE(r.has_value()) << r.error().text;
  // The third element is well formed but is not handed out, since the error in the second came
  // first. The envelope still decodes, so a consumer learns that the list was cut short only from
  // Data.error.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1}));
  ASSERT_TRUE(e.Data.error.has_value());
  EXPECT_EQ(e.Data.error->text, "json: cannot decode string into int64 at data.items[1].id");
}

// Everything an Entry holds, including what Encode leaves out.
std::string Describe(const Entry& e) {
  // One string, so that a single comparison covers the whole record and a failure shows the
  // difference. The payload's value is written even when it is not present, because that is where
  // data of an earlier element could linger unseen.
  return Encode(e) + " extra kind " + std::to_string(static_cast<int>(e.Extra.kind)) +
         " main present " + std::to_string(e.Main.present) + " main value " + Encode(e.Main.value) +
         " main error " + (e.Main.error ? e.Main.error->text : "none");
}

TEST(Decode, ElementsDecodedOverEarlierOnesComeOutAsIfFresh) {
  // Fills every member with something a later element could wrongly keep.
  const std::string full =
      R"({"limit":1,"name":"a name too long for the string's own small buffer","count":3,)"
      R"("ok":true,"parts":[{"label":"p1","size":1},{"label":"p2","size":2},)"
      R"({"label":"p3","size":3}],"extra":"text","main":{"label":"m","size":9}})";
  // Each text is first decoded into a new Entry to get the expected result, then after a full one.
  // Within one element null keeps what came before, so "b" followed by null stays "b"; a null name
  // in a new element must give an empty string and not the earlier name. Likewise {"size":5} must
  // not inherit the label p1.
  const std::string laters[] = {
      "{}",
      "null",
      R"({"limit":null,"name":null,"count":null,"ok":null,"parts":null,"extra":null,)"
      R"("main":null})",
      R"({"parts":[{"size":5}]})",
      R"({"parts":[{"label":"x"},null,{}]})",
      R"({"parts":[]})",
      R"({"name":"b","name":null,"count":null,"count":2})",
      R"({"main":{}})",
      R"({"extra":{"a":1},"unknown":[1,2]})",
  };
  for (const std::string& later : laters) {
    Entry fresh;
    ASSERT_TRUE(Decode(later, fresh).has_value()) << later;
    const std::string want = Describe(fresh);

    // One Each element after another, with a consumer that copies and then scribbles on
    // the element it was handed.
    std::vector<std::string> got;
    EntryStream stream;
    stream.Items.each = [&](Entry&& e) {
      // Recorded before the changes below, so got shows what the decoder delivered and not what
      // the consumer did to it.
      got.push_back(Describe(e));
      e.Name += " changed by the consumer";
      e.Parts.emplace_back();
      e.Limit = -1;
    };
    // The second element follows a full one, the third follows a sparse one the consumer has
    // altered; both must equal the fresh result.
    ASSERT_TRUE(
        Decode("{\"items\":[" + full + "," + later + "," + later + "]}", stream).has_value());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[1], want) << later;
    EXPECT_EQ(got[2], want) << later;

    // A list decoded over a longer one of full elements.
    EntryList list;
    ASSERT_TRUE(Decode("{\"items\":[" + full + "," + full + "]}", list).has_value());
    ASSERT_TRUE(Decode("{\"items\":[" + later + "]}", list).has_value());
    ASSERT_EQ(list.Items.size(), 1u) << later;
    EXPECT_EQ(Describe(list.Items[0]), want) << later;
  }

  Entry fresh;
  ASSERT_TRUE(Decode("{}", fresh).has_value());
  EXPECT_EQ(fresh.Limit, 50) << "a default of the record's own, not zero";
  EXPECT_EQ(fresh.Count, std::optional<std::int64_t>(7));
}

// The same list is decoded twice, first with three full elements and then with text that ends
// early. Even though the second Decode fails, the list may hold only elements begun in that text,
// and none of the "old" names or "p" labels.
TEST(Decode, ListBrokenOffKeepsNoOlderElements) {
  const std::string full = R"({"limit":1,"name":"old","parts":[{"label":"p"}]})";
  struct Case {
    const char* text;
    std::size_t size;  // elements begun before the text broke off
  } cases[] = {
      {R"({"items":[{"name":"x"},)", 1},
      {R"({"items":[{"name":"x"},{"count":1,"na)", 2},
      {R"({"items":[{"name":"x"},{"parts":[{"label":"q"},)", 2},
  };
  for (const auto& c : cases) {
    EntryList list;
    ASSERT_TRUE(Decode("{\"items\":[" + full + "," + full + "," + full + "]}", list).has_value());
    ASSERT_FALSE(Decode(c.text, list).has_value()) << c.text;
    ASSERT_EQ(list.Items.size(), c.size) << c.text;
    EXPECT_EQ(list.Items[0].Name, "x") << c.text;
    if (c.size > 1) {
      EXPECT_EQ(list.Items[1].Name, "") << c.text;
      EXPECT_EQ(list.Items[1].Limit, 50) << c.text;
      // Up to one part is allowed, since the last row had finished one before the text ended; the
      // loop below makes sure that it is the new "q" and not the old "p".
      EXPECT_LE(list.Items[1].Parts.size(), 1u) << c.text;
      for (const Part& p : list.Items[1].Parts) EXPECT_EQ(p.Label, "q") << c.text;
    }
  }
}

TEST(StreamDecoder, EverySplitPointGivesTheSameResult) {
  const std::string docs[] = {
      R"({"id":-12345,"name":"a\"\u00e9\ud83d\ude00b 模型","items":[{"id":1,"count":null,)"
      R"("ok":true,"nums":[10,20,30]},{"name":"x\\y"}],"main":{"ok":false},"extra":"any",)"
      R"("unknown":{"k":["v",1.5e10,{"deep":[true]}]}} )",
      R"({"id":"bad","name":"still read"})",
      R"({"id":1,"name":"broken)",
  };
  for (const auto& doc : docs) {
    Doc whole;
    const auto expected = Decode(doc, whole);
    for (std::size_t a = 0; a <= doc.size(); ++a) {
      // Cuts the text into three pieces at a and b. The first cut falls on every byte, so it also
      // lands inside escapes, surrogate pairs, multi-byte characters and numbers. The second moves
      // in steps of 7 to keep the number of runs down. Pieces can be empty, as the first is when a
      // is 0 and the second when b equals a.
      for (std::size_t b = a; b <= doc.size(); b += 7) {
        Doc d;
        StreamDecoder<Doc> dec(d);
        // Each substr is a temporary string that is gone after the statement, so the decoder must
        // hold on to whatever it needs of an unfinished token. Once a call fails the later ones
        // are skipped, and r keeps the first error.
        Result<void> r = dec.Feed(doc.substr(0, a));
        if (r) r = dec.Feed(doc.substr(a, b - a));
        if (r) r = dec.Feed(doc.substr(b));
        if (r) r = dec.Finish();
        ASSERT_EQ(r.has_value(), expected.has_value()) << doc << " split at " << a << "," << b;
        if (!r) {
          ASSERT_EQ(r.error().text, expected.error().text) << a << "," << b;
          continue;
        }
        ASSERT_EQ(Encode(d), Encode(whole)) << doc << " split at " << a << "," << b;
        ASSERT_EQ(d.Extra.string, whole.Extra.string);
      }
    }
  }
}

TEST(StreamDecoder, SyntaxErrorIsReportedByFeedAndStays) {
  Doc d;
  StreamDecoder<Doc> dec(d);
  ASSERT_TRUE(dec.Feed(R"({"id":1,)").has_value());
  auto r = dec.Feed(R"(]})");
  ASSERT_FALSE(r.has_value());
  // The offset counts from the start of the whole text: the first piece has 8 bytes, so the first
  // byte of the second is at 8.
  EXPECT_EQ(r.error().text, "json: invalid character ']' at offset 8");
  // {} would be a valid document by itself, but a decoder that has failed does not start again;
  // Feed and Finish go on failing, and repeated calls to Finish give the same text.
  EXPECT_FALSE(dec.Feed("{}").has_value());
  ASSERT_FALSE(dec.Finish().has_value());
  EXPECT_EQ(dec.Finish().error().text, r.error().text);
}

}  // namespace
}  // namespace tarn::json
