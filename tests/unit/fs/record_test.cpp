// The record a kept download leaves beside its partial file: what is written reads back the
// same, the first version still reads, and nothing torn, hostile or out of bounds passes.
#include "platform/fs/record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace fs = tarn::fs;
using fs::Span;

// Encodes and decodes each record and compares it field by field. The rows try a missing list that
// is empty, ranges that touch and must not be merged, a zero total, a validator made of the
// format's own separators, and an 18-digit total.
TEST(RecordTest, WhatIsWrittenReadsBackTheSame) {
  const fs::PartialRecord records[] = {
      {"http://h/a.zip", "\"v1\"", 100, {{40, 100}}},
      {"http://h/a.zip", "\"v1\"", 100, {}},
      {"http://h/a.zip", "Wed, 16 Dec 2026 10:00:00 GMT", 100, {{0, 10}, {10, 25}, {60, 99}}},
      {"", "", 0, {}},
      {"https://h/x?y=1", "\"=,-\"", 999999999999999999, {{1, 999999999999999999}}},
  };
  for (const auto& r : records) {
    const std::string text = fs::EncodeRecord(r);
    const auto back = fs::DecodeRecord(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(back->url, r.url);
    EXPECT_EQ(back->validator, r.validator);
    EXPECT_EQ(back->total, r.total);
    EXPECT_EQ(back->missing, r.missing) << text;
  }
  // Fixes the exact bytes: a version line, then url, validator, total and missing in this order,
  // each ended by a newline. With nothing missing, the last line stays but is empty after the
  // equals sign.
  EXPECT_EQ(fs::EncodeRecord({"u", "\"t\"", 50, {{0, 10}, {20, 50}}}),
            "tarn-partial 2\nurl=u\nvalidator=\"t\"\ntotal=50\nmissing=0-10,20-50\n");
  EXPECT_EQ(fs::EncodeRecord({"u", "\"t\"", 50, {}}),
            "tarn-partial 2\nurl=u\nvalidator=\"t\"\ntotal=50\nmissing=\n");
}

TEST(RecordTest, TheFirstVersionReadsAsOneMissingRangeAtTheEnd) {
  struct Case {
    std::string durable;
    std::vector<Span> missing;
  };
  // The bytes before durable are present, so the missing range runs from there to the total: 40 of
  // 100 gives {40,100}, and 100 gives an empty list, not {100,100}.
  const Case cases[] = {{"0", {{0, 100}}}, {"40", {{40, 100}}}, {"100", {}}};
  for (const auto& c : cases) {
    const auto r = fs::DecodeRecord(
        "tarn-partial 1\nurl=http://h/a\nvalidator=\"v\"\ntotal=100\n"
        "durable=" +
        c.durable + "\n");
    ASSERT_TRUE(r) << c.durable;
    EXPECT_EQ(r->url, "http://h/a");
    EXPECT_EQ(r->validator, "\"v\"");
    EXPECT_EQ(r->total, 100);
    EXPECT_EQ(r->missing, c.missing) << c.durable;
  }
}

TEST(RecordTest, TornHostileAndOutOfBoundsRecordsAreRefused) {
  const std::string whole =
      "tarn-partial 2\nurl=u\nvalidator=\"t\"\ntotal=100\nmissing=0-10,20-100\n";
  ASSERT_TRUE(fs::DecodeRecord(whole));
  // Cut anywhere, as a power cut may leave a file written without a rename.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    // The last newline counts too: a cut after "missing=0-1" would otherwise read as a well-formed
    // range with the wrong end.
    EXPECT_FALSE(fs::DecodeRecord(whole.substr(0, n))) << whole.substr(0, n);
  }
  const std::string head = "tarn-partial 2\nurl=u\nvalidator=v\n";
  const std::string v1 = "tarn-partial 1\nurl=u\nvalidator=v\ntotal=100\n";
  // Each text departs from an accepted one in one place, so a refusal points to one rule. Numbers
  // are plain digits with no sign or leading zero, ranges ascend without overlap, and an exclusive
  // end may equal the total but not pass it: 20-100 is accepted above, 90-101 is not.
  const std::pair<const char*, std::string> refused[] = {
      {"another version", "tarn-partial 3\nurl=u\nvalidator=v\ntotal=100\nmissing=\n"},
      {"more after the end", whole + "x"},
      {"a line twice", head + "total=100\ntotal=100\nmissing=\n"},
      {"lines out of order", "tarn-partial 2\nvalidator=v\nurl=u\ntotal=100\nmissing=\n"},
      {"a signed total", head + "total=+100\nmissing=\n"},
      {"a negative total", head + "total=-100\nmissing=\n"},
      {"a leading zero", head + "total=0100\nmissing=\n"},
      {"hex", head + "total=0x64\nmissing=\n"},
      {"a space", head + "total= 100\nmissing=\n"},
      {"a carriage return", head + "total=100\r\nmissing=\n"},
      {"too many digits", head + "total=1000000000000000000000\nmissing=\n"},
      {"an empty range", head + "total=100\nmissing=5-5\n"},
      {"a reversed range", head + "total=100\nmissing=9-5\n"},
      {"overlapping ranges", head + "total=100\nmissing=0-50,40-60\n"},
      {"ranges out of order", head + "total=100\nmissing=60-70,0-10\n"},
      {"a range past the total", head + "total=100\nmissing=90-101\n"},
      {"a range without its end", head + "total=100\nmissing=5-\n"},
      {"a lone number", head + "total=100\nmissing=5\n"},
      {"a trailing comma", head + "total=100\nmissing=0-5,\n"},
      {"an empty item", head + "total=100\nmissing=0-5,,6-9\n"},
      {"a negative start", head + "total=100\nmissing=-5-9\n"},
      {"the first version past its total", v1 + "durable=101\n"},
      {"the first version with a sign", v1 + "durable=+5\n"},
      {"the first version with ranges", v1 + "missing=0-5\n"},
  };
  for (const auto& [what, text] : refused) EXPECT_FALSE(fs::DecodeRecord(text)) << what;
}

TEST(RecordTest, PresentBytesAreThoseNotMissing) {
  EXPECT_EQ(fs::PresentBytes({"u", "v", 100, {}}), 100);
  EXPECT_EQ(fs::PresentBytes({"u", "v", 100, {{0, 100}}}), 0);
  // Three ranges of 10 bytes are missing, 30 in all, which leaves 70.
  EXPECT_EQ(fs::PresentBytes({"u", "v", 100, {{10, 20}, {20, 30}, {90, 100}}}), 70);
  EXPECT_TRUE(fs::OnlyTailMissing({{40, 100}}, 100));
  // Nothing missing passes as well; the next line must fail because byte 99 is present after the
  // hole.
  EXPECT_TRUE(fs::OnlyTailMissing({}, 100));
  EXPECT_FALSE(fs::OnlyTailMissing({{40, 99}}, 100));
  EXPECT_FALSE(fs::OnlyTailMissing({{10, 20}, {40, 100}}, 100));
  // The prefix ends where the first missing range starts, or at the total when none is missing.
  EXPECT_EQ(fs::PresentPrefix({{10, 20}, {40, 100}}, 100), 10);
  EXPECT_EQ(fs::PresentPrefix({}, 100), 100);
}

}  // namespace
