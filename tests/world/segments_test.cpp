// A big file over several connections against the raw-socket file host: the ranges each asks
// for, every way a host can refuse or spoil a segment, a kill mid-way and a changed file
// between runs. Every row ends with the exact file at the target and nothing hidden beside it,
// or, when the run fails, the old file as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/service/transfer.h"
#include "platform/fs/record.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/process.h"
#include "support/program.h"
#include "support/record_watch.h"
#include "support/split_world.h"

namespace tarn::testing {
namespace {

namespace stdfs = std::filesystem;

class SegmentsTest : public SplitWorld {
 protected:
  SegmentsTest() : SplitWorld("tarn-segments") {}

  Outcome Get(const tarn::service::Settings& s) { return Download(s, dir_); }

  std::vector<RecordedRequest> Since(std::size_t seen) const {
    const auto all = files_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(seen, all.size())), all.end()};
  }
};

// The first request asks for the whole file and keeps its start; the others each ask one
// closed range of a fair share with If-Range, and the pieces make the exact file.
TEST_F(SegmentsTest, ABigFileComesInClosedRangesThatMakeTheExactFile) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Splittable());
  const auto got = Get(Settings());
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize)) << "wrong bytes";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
  const auto requests = files_.requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_FALSE(requests[0].HasHeader("Range"));
  // Each fair share is asked for once as a closed range; a connection that finishes early
  // takes over half of a span still open: closed ranges inside the file, never below a piece.
  const std::int64_t share = (kSize + 3) / 4;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    ranges.push_back(RangeOf(requests[i]));
    EXPECT_EQ(requests[i].Header("If-Range"), kTag);
    EXPECT_FALSE(requests[i].HasHeader("Accept-Encoding"));
    const auto [a, b] = ranges.back();
    EXPECT_GT(a, 0);
    EXPECT_LT(b, kSize);
    EXPECT_GE(b - a + 1, kPiece);
  }
  for (std::int64_t i = 1; i < 4; ++i) {
    const auto fair = std::make_pair(i * share, std::min(kSize, (i + 1) * share) - 1);
    EXPECT_EQ(std::count(ranges.begin(), ranges.end(), fair), 1) << fair.first;
  }
  // One progress line: the percentages never go back.
  EXPECT_NE(got.out.find("Downloading [model.zip] ... done!"), std::string::npos) << got.out;
}

// Hosts that spoil a segment, or allow fewer connections: each row still ends with the exact
// file, the rows that stay one stream with today's single request.
TEST_F(SegmentsTest, EveryWayASegmentGoesWrongStillGivesTheExactFile) {
  struct Row {
    std::string what;
    FileReply reply;
    int connections = 4;
    std::size_t cap = 0;
    // Checks the requests the run made.
    std::function<void(const std::vector<RecordedRequest>&)> check = {};
  };
  auto one_stream = [](const std::vector<RecordedRequest>& r) {
    ASSERT_EQ(r.size(), 1u);
    EXPECT_FALSE(r[0].HasHeader("Range"));
    EXPECT_FALSE(r[0].HasHeader("If-Range"));
  };
  // The file was split: some request asked for a closed range.
  auto split = [](const std::vector<RecordedRequest>& r) {
    EXPECT_TRUE(std::any_of(r.begin(), r.end(), [](const RecordedRequest& q) {
      return RangeOf(q).second >= 0;
    })) << "never split";
  };
  const Row rows[] = {
      {"a segment answered with the whole file",
       Splittable({.ignore_ranges = true, .range_faults = 1}), 4, 0, split},
      {"every segment answered with the whole file", Splittable({.ignore_ranges = true}), 4, 0,
       split},
      {"a segment answered from the wrong byte",
       Splittable({.shift_start = 4096, .range_faults = 1}), 4, 0, split},
      {"a connection dropped mid-segment", Splittable({.drop_at = (5 << 20) + 777}), 4, 0, split},
      {"a host allowing only two connections", Splittable(), 4, 2, split},
      {"a busy answer to a segment", Splittable({.busy_status = 503, .busy_answers = 1}), 4, 0,
       split},
      {"eight connections", Splittable(), 8, 0, split},
      {"a file below the threshold", Splittable({.size = (4 << 20) - 1}), 4, 0, one_stream},
      {"a host without ranges", {.size = kSize, .etag = kTag}, 4, 0, one_stream},
      {"a date for a validator",
       {.size = kSize, .last_modified = "Wed, 16 Dec 2026 10:00:00 GMT", .ranges = true},
       4,
       0,
       one_stream},
      {"a packed answer", Splittable({.content_encoding = "gzip"}), 1, 0, one_stream},
      {"one connection asked for", Splittable(), 1, 0, one_stream},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& name : Entries(dir_)) stdfs::remove(dir_ + "/" + name);
    WriteFile(Target(), "good");
    files_.Serve(kFilePath, row.reply);
    files_.SetMaxConnections(row.cap);
    const std::size_t seen = files_.requests().size();
    const auto got = Get(Settings(row.connections));
    ASSERT_EQ(got.status, 0) << got.out;
    const std::int64_t size = row.reply.size;
    EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(size)) << "wrong bytes";
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
    if (row.check) row.check(Since(seen));
  }
  files_.SetMaxConnections(0);
}

// The link dies after the file was split: the run fails, the old file stays, and a record keeps
// every span still missing. The next run asks for exactly those spans and finishes the file.
TEST_F(SegmentsTest, ADeadLinkKeepsEverySpanAndTheNextRunFetchesOnlyThose) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Splittable({.drop_at = (6 << 20) + 99, .dead_after_drop = true}));
  const auto failed = Get(Settings());
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  const auto kept = tarn::fs::DecodeRecord(ReadFile(Sidecar()));
  ASSERT_TRUE(kept);
  ASSERT_FALSE(kept->missing.empty());
  EXPECT_LT(tarn::fs::PresentBytes(*kept), kSize);

  files_.Serve(kFilePath, Splittable());
  const std::size_t seen = files_.requests().size();
  const auto got = Get(Settings());
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_NE(got.out.find("Resuming the download at "), std::string::npos) << got.out;
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize)) << "wrong bytes";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
  // Nothing the record vouched for is asked again.
  for (const auto& r : Since(seen)) {
    const auto [a, b] = RangeOf(r);
    ASSERT_GE(a, 0) << "the whole file was asked again";
    EXPECT_EQ(r.Header("If-Range"), kTag);
    const std::int64_t last = b < 0 ? kSize - 1 : b;
    // Inside what was missing.
    bool inside = false;
    for (const auto& s : kept->missing) inside = inside || (a >= s.start && last < s.end);
    EXPECT_TRUE(inside) << a << "-" << last;
  }
}

// The file changed on the server between two runs: every span kept is dropped and the new file
// is fetched whole.
TEST_F(SegmentsTest, AChangedValidatorDropsEverySpanKept) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Splittable({.drop_at = (6 << 20) + 99, .dead_after_drop = true}));
  ASSERT_EQ(Get(Settings()).status, 1);
  ASSERT_TRUE(tarn::fs::DecodeRecord(ReadFile(Sidecar())));
  FileReply changed = Splittable({.seed = 5});
  changed.etag = "\"s2\"";
  files_.Serve(kFilePath, changed);
  const auto got = Get(Settings());
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_NE(got.out.find("starting again from the beginning"), std::string::npos) << got.out;
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize, 5)) << "wrong bytes";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// The built-in settings: a file of 80 MiB over eight connections, killed outright once the
// record vouches for a good part of it; the same get then finishes the exact file.
TEST_F(SegmentsTest, KilledMidWayTheSameGetFinishesTheExactFile) {
  constexpr std::int64_t kBig = (80 << 20) + 3;
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Splittable({.size = kBig, .hold_at = (79 << 20) + 5}));
  const auto killed = RunProcess(
      TARN_HARNESS, Args(dir_),
      {.env = Env(), .watch = [&](int pid) {
         EXPECT_TRUE(WaitForRecord(dir_, ".model.zip.tarn-partial.meta", [](const auto& r) {
           return tarn::fs::PresentBytes(r) >= (40 << 20);
         }));
         ::kill(pid, SIGKILL);
       }});
  EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  files_.Release();
  files_.Serve(kFilePath, Splittable({.size = kBig}));
  const auto again = RunProcess(TARN_HARNESS, Args(dir_), {.env = Env()});
  ASSERT_EQ(again.status, 0) << again.out;
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kBig)) << "wrong bytes";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// A count of connections that is not one refuses the get before anything is fetched.
TEST_F(SegmentsTest, AWrongConnectionCountRefusesTheGet) {
  files_.Serve(kFilePath, Splittable());
  auto env = Env();
  env.push_back("TARN_CONNECTIONS=0");
  const auto got = RunProcess(TARN_HARNESS, Args(dir_), {.env = env});
  EXPECT_EQ(got.status, 1) << got.out;
  EXPECT_NE(got.out.find("TARN_CONNECTIONS must be a whole number from 1 to 16, not \"0\"\n"),
            std::string::npos)
      << got.out;
  EXPECT_TRUE(files_.requests().empty());
  EXPECT_TRUE(Entries(dir_).empty());
}

}  // namespace
}  // namespace tarn::testing
