// A download over several connections against hosts that misbehave towards them: a file that
// changes mid-way, refused or redirected ranges, a trickling segment, wrong answers early and
// late, resumes that must not split, and ranges that never finish. Every row ends with the
// exact file at the target and nothing hidden beside it, or with the old file, status 1 and
// one clear line; and every row bounds the bytes the host sent, so that a fault never costs a
// second download of what was already there.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/fs/record.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/split_world.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr const char* kDate = "Wed, 16 Dec 2026 10:00:00 GMT";
constexpr std::int64_t kPace = 16 << 20;

std::size_t Count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a row expects besides its outcome.
struct Row {
  std::string what;
  FileReply reply;
  // What an earlier run left: the ranges still missing of the file (none: nothing left).
  std::vector<fs::Span> left_missing = {};
  std::string left_validator = SplitWorld::kTag;
  int connections = 4;
  int status = 0;                         // 0: the exact file at the target; 1: the old one stays
  std::uint32_t seed = 0;                 // of the file that ends at the target
  std::int64_t size = SplitWorld::kSize;  // of that file
  std::string says = "";                  // a line the run shows
  std::string never = "";                 // a text it never shows
  double most_sent = 1.2;                 // the host sends at most this many times the file
  // The target may also be the first version whole (kSize bytes of seed 0), when the stream
  // from byte 0 took every range the change reached; `says` then need not show.
  bool or_first = false;
  std::function<void(const std::vector<RecordedRequest>&)> check = {};
};

class SplitFaultsTest : public SplitWorld {
 protected:
  SplitFaultsTest() : SplitWorld("tarn-split-faults") {}

  // A partial file of the original file with `missing` left out (zeros there), and its record.
  void Leave(const std::vector<fs::Span>& missing, const std::string& validator) {
    std::string bytes = FileHost::Content(kSize);
    for (const fs::Span& s : missing) {
      std::fill(bytes.begin() + s.start, bytes.begin() + s.end, '\0');
    }
    WriteFile(Partial(), bytes);
    WriteFile(Sidecar(), fs::EncodeRecord(
                             {files_.url() + kFilePath, validator, kSize, fs::RangeSet(missing)}));
  }

  void Play(const Row& row) {
    SCOPED_TRACE(row.what);
    for (const auto& name : Entries(dir_)) stdfs::remove(dir_ + "/" + name);
    WriteFile(Target(), "good");
    if (!row.left_missing.empty()) Leave(row.left_missing, row.left_validator);
    // Each connection held to a rate, as a host's link holds it: bytes the host sends then
    // reach the client as they go, and the count of what it sent is what the client fetched,
    // not what loopback buffers took in a burst.
    FileReply reply = row.reply;
    if (reply.pace == 0) reply.pace = kPace;
    files_.Serve(kFilePath, reply);
    const std::size_t seen = files_.requests().size();
    const std::int64_t sent_before = files_.sent();
    const auto got = Download(Settings(row.connections), dir_);
    const std::int64_t sent = files_.sent() - sent_before;
    EXPECT_EQ(got.status, row.status) << got.out;
    bool first = false;
    if (row.status == 0) {
      const std::string got_bytes = ReadFile(Target());
      first = row.or_first && got_bytes == FileHost::Content(kSize);
      EXPECT_TRUE(first || got_bytes == FileHost::Content(row.size, row.seed)) << "wrong bytes";
      EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
    } else {
      EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
      EXPECT_EQ(Count(got.out, "Download failed. error: "), 1u) << got.out;
    }
    if (!row.says.empty() && !first) {
      EXPECT_NE(got.out.find(row.says), std::string::npos) << got.out;
    }
    if (!row.never.empty()) {
      EXPECT_EQ(got.out.find(row.never), std::string::npos) << got.out;
    }
    // Never more than a screenful of retry lines.
    EXPECT_LE(Count(got.out, "Download interrupted at "), 24u) << got.out;
    EXPECT_LE(static_cast<double>(sent), row.most_sent * static_cast<double>(row.size))
        << "the host sent " << sent << " bytes for a file of " << row.size;
    if (row.check) {
      const auto all = files_.requests();
      row.check({all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()});
    }
  }
};

// A file that changes on the host while its segments arrive is never spliced into the old
// one. While the first connection streams the whole file from byte 0, that stream is the file:
// segments answered under another tag are dropped and the stream goes on to the end, one
// version whole. Without such a stream, what was kept goes and the new file is fetched whole,
// once; a host that keeps changing fails the run cleanly.
TEST_F(SplitFaultsTest, AChangedFileIsNeverSplicedIntoTheOldOne) {
  // From the second GET on: the first segment.
  const FileReply::Change v2{.at = 1, .etag = "\"s2\"", .seed = 5};
  const std::string changed = "The file changed on the server: starting again from the beginning";
  const std::string again = "starting again from the beginning";
  const Row rows[] = {
      {.what = "206 with a new tag on every segment: the stream is the file",
       .reply = Splittable({.changes = {v2}}),
       .never = again,
       .most_sent = 1.3},
      {.what = "206 with a new tag on the third segment: asked again once the stream is done, "
               "unless the stream passes it",
       .reply = Splittable({.changes = {{.at = 3, .etag = "\"s2\"", .seed = 5}}}),
       .seed = 5,
       .says = changed,
       .most_sent = 2.2,
       .or_first = true},
      {.what = "a new length in Content-Range: the stream is the file",
       .reply =
           Splittable({.changes = {{.at = 1, .etag = "\"s2\"", .seed = 5, .size = kSize + 777}}}),
       .never = again,
       .most_sent = 1.3},
      {.what =
           "If-Range honoured: segments answered with the new file whole, the stream is the file",
       .reply = Splittable({.changes = {v2}, .change_honours_if_range = true}),
       .never = again,
       .most_sent = 1.3},
      {.what = "a resumed split download",
       .reply = Splittable({.changes = {{.at = 0, .etag = "\"s2\"", .seed = 5}}}),
       .left_missing = {{1 << 20, 3 << 20}, {5 << 20, kSize}},
       .seed = 5,
       .says = changed},
      {.what = "a file that changes again after starting over",
       // Again once the whole file has been asked for a second time: the next request sees it.
       .reply =
           Splittable({.drop_at = 6 << 20,
                       .drops = -1,
                       .changes = {v2, {.at = 2, .wholes = true, .etag = "\"s3\"", .seed = 6}}}),
       .status = 1,
       .says = "the file changed on the server again",
       .most_sent = 2.2},
  };
  for (const Row& row : rows) Play(row);
}

// A host that refuses or redirects the extra connections never costs the download: the
// connection that streams the whole file keeps every byte no other one holds, and a resumed
// run whose ranges are refused retries and then fetches the file in one stream. A refusal
// that the client takes in only after the streaming connection has written its share (a
// loaded machine) costs that share once more, as the whole file is then streamed: the host
// sends at most 1.5 times the file, never a second download.
TEST_F(SplitFaultsTest, RefusedOrRedirectedRangesNeverCostTheDownload) {
  const std::vector<fs::Span> holes = {{1 << 20, 3 << 20}, {5 << 20, kSize}};
  // Never two at once: every request on one TCP connection, each after the one before.
  auto one_at_a_time = [](const std::vector<RecordedRequest>& requests) {
    for (const auto& r : requests) EXPECT_EQ(r.connection, requests.front().connection);
  };
  Row rows[] = {
      {.what = "every segment refused with 503",
       .reply = Splittable({.busy_status = 503, .busy_answers = -1})},
      {.what = "every segment refused with 429 and a day's Retry-After",
       .reply = Splittable({.busy_status = 429, .busy_answers = -1, .retry_after = "100000"})},
      {.what = "a resumed split download whose ranges are all refused",
       .reply = Splittable({.busy_status = 503, .busy_answers = -1}),
       .left_missing = holes,
       .says = "(Granary server is service unavailable); resuming in "},
      {.what = "the same over one connection",
       .reply = Splittable({.busy_status = 429, .busy_answers = -1}),
       .left_missing = holes,
       .connections = 1,
       .says = "(Granary server is too many requests); resuming in "},
      {.what = "a redirect on one segment",
       .reply = Splittable({.busy_status = 302, .location = "http://127.0.0.1:9/x"}),
       .never = "Granary server is found"},
      {.what = "a redirect on every segment",
       .reply =
           Splittable({.busy_status = 302, .busy_answers = -1, .location = "http://127.0.0.1:9/x"}),
       .never = "Granary server is found"},
      {.what = "a resumed split download redirected on every range",
       .reply =
           Splittable({.busy_status = 307, .busy_answers = -1, .location = "http://127.0.0.1:9/x"}),
       .left_missing = holes},
      {.what = "a resumed download over one connection resumes over one",
       .reply = Splittable(),
       .left_missing = holes,
       .connections = 1,
       .check = one_at_a_time},
  };
  for (Row& row : rows) row.most_sent = 1.5;
  for (const Row& row : rows) Play(row);
}

// A segment that trickles far below the others' rate is asked for again by a connection that
// is idle, and the first to finish wins: the download never waits on it to the end.
TEST_F(SplitFaultsTest, ATricklingSegmentIsRelievedByAnIdleConnection) {
  auto asked_again = [](const std::vector<RecordedRequest>& requests) {
    // The answer that trickled (the host marks it; which request it is depends on the order
    // the host took them in): some later request asked for a part of its range up to its end.
    const auto trickled = std::find_if(requests.begin(), requests.end(),
                                       [](const RecordedRequest& r) { return r.fault == "slow"; });
    ASSERT_NE(trickled, requests.end()) << "no answer trickled";
    const auto slow = RangeOf(*trickled);
    EXPECT_TRUE(std::any_of(trickled + 1, requests.end(), [&](const RecordedRequest& r) {
      const auto [from, to] = RangeOf(r);
      return from > slow.first && from <= slow.second && to == slow.second;
    })) << "the trickling range was never asked for again";
  };
  const Row rows[] = {
      {.what = "one segment at 2 KiB/s",
       .reply = Splittable({.slow_answer = 2, .slow_pace = 2 << 10}),
       .check = asked_again},
      {.what = "one segment at 2 KiB/s, eight connections",
       .reply = Splittable({.slow_answer = 2, .slow_pace = 2 << 10}),
       .connections = 8,
       .check = asked_again},
  };
  for (const Row& row : rows) Play(row);
}

// A wrong answer to one segment of a file that has not changed, early or after the others
// have finished, never throws away bytes already there: that range is asked for again.
TEST_F(SplitFaultsTest, AWrongAnswerToASegmentCostsOnlyThatRange) {
  const std::string restart = "starting again from the beginning";
  struct Fault {
    std::string what;
    FileReply reply;
  };
  const Fault faults[] = {
      {"416", Splittable({.unsatisfiable = true, .range_faults = 1})},
      {"a packed 206", Splittable({.content_encoding = "gzip", .range_faults = 1})},
      {"a multipart 206", Splittable({.multipart = true, .range_faults = 1})},
      {"a 206 with a wrong total", Splittable({.wrong_total = 4096, .range_faults = 1})},
      {"a 206 from the wrong byte", Splittable({.shift_start = 4096, .range_faults = 1})},
      {"the whole file", Splittable({.ignore_ranges = true, .range_faults = 1})},
  };
  for (const Fault& f : faults) {
    for (const bool late : {false, true}) {
      FileReply reply = f.reply;
      reply.late = late;
      Play({.what = f.what + (late ? ", late" : ", early"), .reply = reply, .never = restart});
    }
  }
}

// A resume splits only where a fresh download would: a strong tag and ranges served.
TEST_F(SplitFaultsTest, AResumeSplitsOnlyWhereAFreshDownloadWould) {
  const std::vector<fs::Span> tail = {{1 << 20, kSize}};
  auto one_stream = [](const std::vector<RecordedRequest>& requests) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(RangeOf(requests[0]), std::make_pair(std::int64_t{1} << 20, std::int64_t{-1}));
  };
  auto split = [](const std::vector<RecordedRequest>& requests) {
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const RecordedRequest& r) {
      return RangeOf(r).second >= 0;
    })) << "never split";
  };
  const Row rows[] = {
      {.what = "a date for a validator",
       .reply = {.size = kSize, .last_modified = kDate, .ranges = true},
       .left_missing = tail,
       .left_validator = kDate,
       .check = one_stream},
      {.what = "a strong tag and ranges",
       .reply = Splittable(),
       .left_missing = tail,
       .check = split},
  };
  for (const Row& row : rows) Play(row);
}

// A host whose every ranged answer breaks off halfway: each range is asked for again, shrinking
// until its answers bring nothing, and then the whole file fills what is missing, as one
// stream would have; a dead link fails the run, keeping what arrived.
TEST_F(SplitFaultsTest, TheRunFailsOnlyWhenNoRequestCanProgress) {
  auto asked_again_then_whole = [](const std::vector<RecordedRequest>& requests) {
    EXPECT_LE(requests.size(), 250u);
    std::map<std::int64_t, int> asked;
    for (const auto& r : requests) ++asked[RangeOf(r).first];
    EXPECT_GE(asked.size(), 4u) << "ranges were not asked for again";
  };
  const Row rows[] = {
      {.what = "every ranged answer stops halfway",
       .reply = Splittable({.halve_ranges = true}),
       .most_sent = 2.2,
       .check = asked_again_then_whole},
      {.what = "a dead link after the split",
       .reply = Splittable({.drop_at = (6 << 20) + 99, .dead_after_drop = true}),
       .status = 1},
  };
  for (const Row& row : rows) Play(row);
}

}  // namespace
}  // namespace tarn::testing
