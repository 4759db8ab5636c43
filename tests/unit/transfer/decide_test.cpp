// Every rule a download judges an answer by, without a server: one row each.
#include "pkg/transfer/decide.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarn::transfer::Asked;
using tarn::transfer::Decide;
using tarn::transfer::Head;
using tarn::transfer::Take;
using namespace std::chrono_literals;

// The Content-Range strings in the table spell this total out as 1000, so changing it here means
// changing them too. The last byte is 999, and a request from kTotal asks for nothing that exists.
constexpr std::int64_t kTotal = 1000;
// The quotes belong to the value, as in an ETag field, and without a W/ in front the tag is a
// strong one. Requests and answers share it, so a row shows another file by answering "v2"
// instead.
constexpr const char* kTag = "\"v1\"";

// A whole-file answer as a plain host sends it.
Head Whole(Head h = {}) {
  h.status = 200;
  // Only a length left at -1 is filled in: kTotal + 5 passes through as 1005. A row that needs a
  // 200 of unknown length therefore cannot use this helper and spells out its Head.
  if (h.length == -1) h.length = kTotal;
  return h;
}

// The length is given apart from the range so that a row can make the two disagree: 400-999 holds
// 600 bytes, so 601 must be discarded, while -1 stands for a chunked answer that names no length.
// Status, range and length set in h are overwritten; its other fields are kept.
Head Part(std::string range, std::int64_t length, Head h = {}) {
  h.status = 206;
  h.content_range = std::move(range);
  h.length = length;
  return h;
}

// A ranged request carries the validator of the file it continues, in If-Range.
Asked Rest(std::int64_t from, std::string validator = kTag) {
  // A last of -1 leaves the range open to the end of the file: Rest(400) wants bytes 400 to 999,
  // and an answer stopping at 899 is discarded.
  return {.from = from, .last = -1, .total = kTotal, .validator = std::move(validator)};
}

// Here last is inclusive, as in Content-Range: Closed(100, 199) asks for 100 bytes, and the
// matching append expects 200, one past the last byte.
Asked Closed(std::int64_t from, std::int64_t last) {
  return {.from = from, .last = last, .total = kTotal, .validator = kTag};
}

// The whole file asked for while a part of it is kept: it must be the same file.
Asked Expecting(std::string validator = kTag) {
  // With from and last left at their defaults this is still a request without a range, so a 206 to
  // it is kUnasked. The total and validator are what let a 200 be told apart as kSameWhole or
  // kChanged rather than plain kWhole.
  return {.total = kTotal, .validator = std::move(validator)};
}

// Each row is one call of Decide with nothing carried over from the row before, so rows can be
// added or moved freely.
TEST(Decide, EveryAnswerIsJudgedByOneRule) {
  // The rows fill these fields by position, so a new field belongs at the end, with a default. A
  // row that sets a late field has to write out the ones before it, as the 408 row does with -1,
  // "" and false to reach transient.
  struct Row {
    std::string what;
    Asked asked;
    Head head;
    Take take;
    // For an append, the offset the file reaches when the answer is through: 1000 for Rest(400).
    // For a whole file, its length, or -1 if neither the answer nor the request tells it.
    std::int64_t expected = -1;
    // The validator handed back to be kept with the file; empty means none. An append expects it
    // empty even when the answer's tag matches.
    std::string validator = "";
    // Takes a strong tag, a known length, ranges accepted and no coding all at once; the rows
    // after the first each lack at least one of these.
    bool splittable = false;
    // Set for 408, 429, 500 and 503; 403, 404 and 416 are final.
    bool transient = false;
    // Passed on for 429 and 503 only: the 500 row sends 9s and expects nothing.
    std::optional<std::chrono::seconds> retry_after = std::nullopt;
  };
  // 1100 letters and two quotes make 1102 bytes, past 1024. The tag is well formed otherwise, so
  // its length alone rules it out.
  const std::string long_tag = "\"" + std::string(1100, 'a') + "\"";
  const Row rows[] = {
      // The whole file, asked without Range.
      {"200 with a strong tag and ranges",
       {},
       Whole({.etag = kTag, .accepts_ranges = true}),
       Take::kWhole,
       kTotal,
       kTag,
       true},
      {"200 with a strong tag, no Accept-Ranges",
       {},
       Whole({.etag = kTag}),
       Take::kWhole,
       kTotal,
       kTag,
       false},
      {"200 with a date only: kept, not split",
       {},
       Whole({.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT", .accepts_ranges = true}),
       Take::kWhole,
       kTotal,
       "Wed, 16 Dec 2026 10:00:00 GMT",
       false},
      {"200 with a weak tag and a date: the date",
       {},
       Whole({.etag = "W/\"w\"", .last_modified = "Wed, 16 Dec 2026 10:00:00 GMT"}),
       Take::kWhole,
       kTotal,
       "Wed, 16 Dec 2026 10:00:00 GMT"},
      {"200 with a weak tag alone: not kept", {}, Whole({.etag = "W/\"w\""}), Take::kWhole, kTotal},
      {"200 with a tag holding a control character: not kept",
       {},
       Whole({.etag = "\"a\x01\""}),
       Take::kWhole,
       kTotal},
      {"200 with a tag over 1 KiB: not kept", {}, Whole({.etag = long_tag}), Take::kWhole, kTotal},
      {"200 with a bad tag and a good date: the date",
       {},
       Whole({.etag = "\"a\x7f\"", .last_modified = "Wed, 16 Dec 2026 10:00:00 GMT"}),
       Take::kWhole,
       kTotal,
       "Wed, 16 Dec 2026 10:00:00 GMT"},
      {"200 without a length: not kept",
       {},
       {.status = 200, .length = -1, .etag = kTag, .accepts_ranges = true},
       Take::kWhole,
       -1},
      {"200 of nothing: not kept", {}, {.status = 200, .length = 0, .etag = kTag}, Take::kWhole, 0},
      {"200 packed: not kept, not split",
       {},
       Whole({.etag = kTag, .encoded = true, .coding_named = true, .accepts_ranges = true}),
       Take::kWhole,
       kTotal},
      {"200 naming identity coding: not kept",
       {},
       Whole({.etag = kTag, .coding_named = true}),
       Take::kWhole,
       kTotal},
      {"206 to a request without Range", {}, Part("bytes 0-999/1000", kTotal), Take::kUnasked},
      {"404", {}, {.status = 404}, Take::kStatus},
      {"416 without Range", {}, {.status = 416}, Take::kStatus},
      {"408 is for now", {}, {.status = 408}, Take::kStatus, -1, "", false, true},
      {"500 is for now", {}, {.status = 500}, Take::kStatus, -1, "", false, true},
      {"503 with Retry-After",
       {},
       {.status = 503, .retry_after = 7s},
       Take::kStatus,
       -1,
       "",
       false,
       true,
       7s},
      {"429 with Retry-After",
       {},
       {.status = 429, .retry_after = 9s},
       Take::kStatus,
       -1,
       "",
       false,
       true,
       9s},
      {"500 with Retry-After: not honoured",
       {},
       {.status = 500, .retry_after = 9s},
       Take::kStatus,
       -1,
       "",
       false,
       true},
      // The rest of a recorded file.
      {"206 continuing exactly", Rest(400), Part("bytes 400-999/1000", 600, {.etag = kTag}),
       Take::kAppend, kTotal},
      {"206 continuing, chunked", Rest(400), Part("bytes 400-999/1000", -1, {.etag = kTag}),
       Take::kAppend, kTotal},
      {"206 without the strong tag asked about: not provably the file", Rest(400),
       Part("bytes 400-999/1000", 600), Take::kDiscard},
      {"206 from another offset", Rest(400), Part("bytes 500-999/1000", 500), Take::kDiscard},
      {"206 of another total: another file", Rest(400), Part("bytes 400-1999/2000", 1600),
       Take::kChanged},
      {"206 of another total with the same strong tag: a wrong answer", Rest(400),
       Part("bytes 400-1999/2000", 1600, {.etag = kTag}), Take::kDiscard},
      {"206 with another tag", Rest(400), Part("bytes 400-999/1000", 600, {.etag = "\"v2\""}),
       Take::kChanged},
      {"206 with the same tag", Rest(400), Part("bytes 400-999/1000", 600, {.etag = kTag}),
       Take::kAppend, kTotal},
      {"206 with another date for a date asked about", Rest(400, "Wed, 16 Dec 2026 10:00:00 GMT"),
       Part("bytes 400-999/1000", 600, {.last_modified = "Thu, 17 Dec 2026 10:00:00 GMT"}),
       Take::kChanged},
      {"206 with a tag for a date asked about: the date is not there to compare",
       Rest(400, "Wed, 16 Dec 2026 10:00:00 GMT"),
       Part("bytes 400-999/1000", 600, {.etag = "\"v2\""}), Take::kAppend, kTotal},
      {"206 ending early", Rest(400), Part("bytes 400-899/1000", 500), Take::kDiscard},
      {"206 whose length disagrees", Rest(400), Part("bytes 400-999/1000", 601), Take::kDiscard},
      {"206 packed", Rest(400), Part("bytes 400-999/1000", 600, {.encoded = true}), Take::kDiscard},
      {"206 naming identity coding", Rest(400),
       Part("bytes 400-999/1000", 600, {.etag = kTag, .coding_named = true}), Take::kAppend,
       kTotal},
      {"206 with a loose Content-Range", Rest(400), Part("bytes=400-999/1000", 600),
       Take::kDiscard},
      {"206 without Content-Range", Rest(400), Part("", 600), Take::kDiscard},
      {"206 unsatisfied", Rest(400), Part("bytes */1000", 0), Take::kDiscard},
      {"416 past the end of a whole file",
       Rest(kTotal),
       {.status = 416, .content_range = "bytes */1000"},
       Take::kComplete},
      {"416 of another total: another file",
       Rest(kTotal),
       {.status = 416, .content_range = "bytes */999"},
       Take::kChanged},
      {"416 with another tag",
       Rest(kTotal),
       {.status = 416, .content_range = "bytes */1000", .etag = "\"v2\""},
       Take::kChanged},
      {"416 before the end",
       Rest(400),
       {.status = 416, .content_range = "bytes */1000"},
       Take::kDiscard},
      {"416 without Content-Range", Rest(kTotal), {.status = 416}, Take::kDiscard},
      {"200 instead of the rest, the same file", Rest(400), Whole({.etag = kTag}), Take::kSameWhole,
       kTotal, kTag},
      {"200 instead of the rest, another file", Rest(400), Whole({.etag = "\"v2\""}),
       Take::kChanged, kTotal, "\"v2\""},
      {"200 instead of the rest, no tag to tell", Rest(400), Whole(), Take::kChanged, kTotal},
      // The whole file asked for while a part is kept.
      {"200 of the file kept", Expecting(), Whole({.etag = kTag}), Take::kSameWhole, kTotal, kTag},
      {"200 of the file kept, packed: cannot fill it", Expecting(),
       Whole({.etag = kTag, .encoded = true, .coding_named = true}), Take::kDiscard, kTotal},
      {"200 of the file kept, of unknown length: held to the length kept",
       Expecting(),
       {.status = 200, .length = -1, .etag = kTag},
       Take::kSameWhole,
       kTotal},
      {"200 under the tag kept but of another length: another file (or a record that cannot "
       "be true)",
       Expecting(), Whole({.length = kTotal + 5, .etag = kTag}), Take::kChanged, kTotal + 5, kTag},
      {"200 instead of a range, packed", Rest(400),
       Whole({.etag = kTag, .encoded = true, .coding_named = true}), Take::kDiscard, kTotal},
      {"200 of another file", Expecting(), Whole({.etag = "\"v2\""}), Take::kChanged, kTotal,
       "\"v2\""},
      {"206 for the whole file kept", Expecting(), Part("bytes 0-999/1000", kTotal),
       Take::kUnasked},
      {"503 to a ranged request",
       Rest(400),
       {.status = 503, .retry_after = 3s},
       Take::kStatus,
       -1,
       "",
       false,
       true,
       3s},
      {"403 to a ranged request", Rest(400), {.status = 403}, Take::kStatus},
      // A closed range of one connection.
      {"206 with exactly the range", Closed(100, 199),
       Part("bytes 100-199/1000", 100, {.etag = kTag}), Take::kAppend, 200},
      {"206 with exactly the range, untagged", Closed(100, 199), Part("bytes 100-199/1000", 100),
       Take::kDiscard},
      {"206 running to the end instead", Closed(100, 199), Part("bytes 100-999/1000", 900),
       Take::kDiscard},
      {"206 of the range, another total", Closed(100, 199), Part("bytes 100-199/2000", 100),
       Take::kChanged},
      {"416 to a closed range",
       Closed(100, 199),
       {.status = 416, .content_range = "bytes */1000"},
       Take::kDiscard},
      {"200 to a closed range", Closed(100, 199), Whole({.etag = kTag}), Take::kSameWhole, kTotal,
       kTag},
  };
  for (const auto& row : rows) {
    // The checks below print bare values, so this names the row that failed. They are EXPECTs, and
    // one bad row does not hide the others.
    SCOPED_TRACE(row.what);
    const auto d = Decide(row.asked, row.head);
    EXPECT_EQ(d.take, row.take);
    // An expected size matters only where bytes are appended or the answer is a whole file. For a
    // discarded 206 the row's -1 is just the default and is not compared.
    if (row.take == Take::kAppend || d.whole) {
      EXPECT_EQ(d.expected, row.expected);
    }
    // From here on every row is checked, so a default left in a row is a demand too: a 404 must
    // yield no validator, no splitting and no pause.
    EXPECT_EQ(d.validator, row.validator);
    EXPECT_EQ(d.splittable, row.splittable);
    EXPECT_EQ(d.transient, row.transient);
    EXPECT_EQ(d.retry_after, row.retry_after);
  }
}

TEST(Decide, TheHeadIsReadFromTheFieldsAsSent) {
  const auto h = Head::Of(206, 600,
                          {{"content-range", "bytes 400-999/1000"},
                           {"ETAG", kTag},
                           {"Content-Encoding", "IDENTITY"},
                           {"Accept-Ranges", "Bytes"},
                           {"Retry-After", "12"}});
  // The range is kept as text; ParseContentRange is what reads it. The field names above vary in
  // case on purpose, since HTTP field names match without regard to it.
  EXPECT_EQ(h.content_range, "bytes 400-999/1000");
  EXPECT_EQ(h.etag, kTag);
  // Identity is a named coding that changes no bytes, hence two flags. The table needs both: a 200
  // naming identity yields no validator, yet a 206 naming it is still appended.
  EXPECT_FALSE(h.encoded);
  EXPECT_TRUE(h.coding_named);
  EXPECT_TRUE(h.accepts_ranges);
  EXPECT_EQ(h.retry_after, 12s);
  // Only plain digits count. A sign, a fraction, a date or nothing at all gives no pause rather
  // than a pause of zero, and so does the run of nines, which is above the largest signed 64-bit
  // value.
  for (const char* bad : {"-1", "+5", "1.5", "", "9999999999999999999", "Wed, 16 Dec 2026"}) {
    EXPECT_FALSE(Head::Of(503, 0, {{"Retry-After", bad}}).retry_after) << bad;
  }
  EXPECT_TRUE(Head::Of(200, 0, {{"Content-Encoding", "gzip"}}).encoded);
  // A pause past a day is a day, held in seconds before it could overflow anything finer.
  for (const char* long_one : {"86401", "100000", "18446744073709552"}) {
    // 86401 pins the limit one second past the day. The last value times 1000 is 384 more than
    // 2^64, so counted in unsigned 64-bit milliseconds it would wrap to a pause of 384 ms.
    EXPECT_EQ(Head::Of(429, 0, {{"Retry-After", long_one}}).retry_after, 86400s) << long_one;
  }
}

// A range that does not parse makes Decide discard a 206, as the "bytes=" row above shows, so a
// reader that forgave more would let doubtful answers into the file.
TEST(Decide, ContentRangeIsReadStrictly) {
  struct Row {
    std::string text;
    bool parses;
  };
  // The last byte is inclusive and must lie below the total: 0-8/9 is all nine bytes, 0-9/9 one
  // too many. The star is accepted for the range, as a 416 sends it, but not for the total. The
  // unit must be lower case here, though Accept-Ranges may say "Bytes".
  const Row rows[] = {
      {"bytes 0-0/1", true},
      {"bytes */5", true},
      {"bytes 4-3/9", false},
      {"bytes 0-9/9", false},
      {"bytes 0-8/9", true},
      {"bytes -1-8/9", false},
      {"bytes 0-8/*", false},
      {"bytes 0 -8/9", false},
      {"bytes 0-8", false},
      {"Bytes 0-8/9", false},
      {"bytes 0x1-8/9", false},
      {"", false},
      {"bytes 0-8/99999999999999999999", false},
  };
  for (const auto& row : rows) {
    // Only acceptance is checked here; the numbers read are exercised through the Decide rows.
    EXPECT_EQ(tarn::transfer::ParseContentRange(row.text).has_value(), row.parses) << row.text;
  }
}

}  // namespace
