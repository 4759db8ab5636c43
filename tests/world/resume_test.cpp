// Resumed downloads against the raw-socket file host: every way a resumed answer can go wrong,
// a kill mid-way, a full disk, a dead link and two runs at once, each with a good old file at
// the target that only a complete download may replace.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/service/transfer.h"
#include "platform/fs/disk.h"
#include "platform/fs/record.h"
#include "platform/progress/progress.h"
#include "support/faulty_disk.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/process.h"
#include "support/program.h"
#include "support/pty.h"
#include "support/record_watch.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

namespace stdfs = std::filesystem;
using tarn::fs::PresentBytes;

constexpr const char* kTag = "\"v1\"";
constexpr std::int64_t kSize = (3 << 20) + 12345;

// Every percentage the progress line showed, in order.
std::vector<double> Percentages(const std::string& out) {
  std::vector<double> pct;
  static const std::regex kPct(R"((\d+\.\d\d)% \[)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), kPct); it != std::sregex_iterator();
       ++it) {
    pct.push_back(std::stod((*it)[1]));
  }
  return pct;
}

// The record of a file fetched in order: its first `durable` bytes on disk, the rest missing.
tarn::fs::PartialRecord InOrder(std::string url, std::string tag, std::int64_t total,
                                std::int64_t durable) {
  tarn::fs::PartialRecord r{std::move(url), std::move(tag), total, {}};
  r.missing.Add({durable, total});
  return r;
}

class ResumeTest : public GetWorld {
 protected:
  ResumeTest() : GetWorld("tarn-resume") {}
  void SetUp() override {
    dir_ = root_ + "/dl";
    stdfs::create_directories(dir_);
  }

  tarn::service::Settings Settings() const { return QuickSettings(); }

  // One `get -d dir` in this process, on the given disk (with the given settings).
  Outcome Get(tarn::fs::Disk& disk = tarn::fs::RealDisk()) { return Get(Settings(), disk); }
  Outcome Get(const tarn::service::Settings& s, tarn::fs::Disk& disk = tarn::fs::RealDisk()) {
    return Download(s, dir_, disk);
  }

  std::string Target() const { return dir_ + "/model.zip"; }
  std::string Partial() const { return dir_ + "/.model.zip.tarn-partial"; }
  std::string Sidecar() const { return dir_ + "/.model.zip.tarn-partial.meta"; }

  // What an earlier run left: `bytes` in the partial file, a record vouching for `durable`.
  void LeavePartial(const std::string& bytes, std::int64_t durable, std::string tag = kTag,
                    std::int64_t total = kSize) {
    WriteFile(Partial(), bytes);
    WriteFile(Sidecar(),
              tarn::fs::EncodeRecord(InOrder(files_.url() + kFilePath, tag, total, durable)));
  }

  std::string dir_;
};

// A single stream, as a file below the threshold or a host without ranges is fetched.
std::vector<std::string> OneStream(std::vector<std::string> env) {
  env.push_back("TARN_CONNECTIONS=1");
  return env;
}

FileReply Resumable(FileReply r = {}) {
  r.size = kSize;
  r.etag = kTag;
  r.last_modified = "Wed, 16 Dec 2026 10:00:00 GMT";
  r.ranges = true;
  return r;
}

std::string RangeOf(const RecordedRequest& r) {
  return r.Header("Range");
}

// Each row: what an earlier run left, what the host does, and what must follow. Every row ends
// with the exact file at the target and nothing hidden beside it; a failing run in between
// leaves the old file as it was.
TEST_F(ResumeTest, EveryAnswerToAResumedRequestIsTakenOnlyWhenItFits) {
  const std::string whole = FileHost::Content(kSize);
  const std::int64_t half = kSize / 2;
  struct Row {
    std::string what;
    std::function<void()> before;
    FileReply reply;
    std::vector<std::string> ranges;  // the Range of each request, "" for none
    std::string says;                 // a line the run shows
    bool may_go_back = false;         // the progress line may start over once
    std::uint32_t seed = 0;           // of the file that ends at the target
  };
  const std::string garbage(100000, 'x');
  const Row rows[] = {
      {"drop after K bytes",
       [] {},
       Resumable({.drop_at = 700001}),
       {"", "bytes=700001-"},
       "Download interrupted at 700.00KB ("},
      {"partial longer than its durable offset",
       [&] { LeavePartial(whole.substr(0, half) + garbage, half); },
       Resumable(),
       {"bytes=" + std::to_string(half) + "-"},
       "Resuming the download at 1.58MB of 3.16MB"},
      {"server ignores ranges",
       [&] { LeavePartial(whole.substr(0, half), half); },
       Resumable({.ignore_ranges = true}),
       {"bytes=" + std::to_string(half) + "-"},
       "The server sent the whole file instead of the rest: starting again from the beginning",
       true},
      {"206 with a wrong start",
       [&] { LeavePartial(whole.substr(0, half), half); },
       Resumable({.shift_start = 4096}),
       {"bytes=" + std::to_string(half) + "-", ""},
       "The server's answer does not continue the file: starting again from the beginning"},
      {"validator changed",
       [&] { LeavePartial(whole.substr(0, half), half, "\"v0\""); },
       Resumable({.seed = 7}),
       {"bytes=" + std::to_string(half) + "-"},
       "starting again from the beginning",
       true,
       7},
      {"416 with a complete partial",
       [&] { LeavePartial(whole, kSize); },
       Resumable(),
       {"bytes=" + std::to_string(kSize) + "-"},
       "Resuming the download at 3.16MB of 3.16MB"},
      {"gzip 206",
       [&] { LeavePartial(whole.substr(0, half), half); },
       Resumable({.content_encoding = "gzip"}),
       {"bytes=" + std::to_string(half) + "-", ""},
       "The server's answer does not continue the file: starting again from the beginning"},
      {"record for another URL",
       [&] {
         WriteFile(Partial(), whole.substr(0, half));
         WriteFile(Sidecar(),
                   tarn::fs::EncodeRecord(InOrder("http://elsewhere/x", kTag, kSize, half)));
       },
       Resumable(),
       {""},
       "Downloading [model.zip] ... done!"},
      {"record missing",
       [&] { WriteFile(Partial(), whole.substr(0, half)); },
       Resumable(),
       {""},
       "Downloading [model.zip] ... done!"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(Target(), "good");
    row.before();
    files_.Serve(kFilePath, row.reply);
    const std::size_t seen = files_.requests().size();
    const auto got = Get();
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_NE(got.out.find(row.says), std::string::npos) << got.out;
    const auto all = files_.requests();
    std::vector<std::string> ranges;
    for (std::size_t i = seen; i < all.size(); ++i) {
      ranges.push_back(RangeOf(all[i]));
      // A validator with every range and only then, never a weak one.
      EXPECT_EQ(all[i].HasHeader("If-Range"), !ranges.back().empty());
      EXPECT_FALSE(all[i].Header("If-Range").starts_with("W/"));
      EXPECT_FALSE(all[i].HasHeader("Accept-Encoding"));
    }
    EXPECT_EQ(ranges, row.ranges);
    EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize, row.seed)) << "wrong bytes";
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
    const auto pct = Percentages(got.out);
    for (std::size_t i = 0; i < pct.size(); ++i) {
      EXPECT_LE(pct[i], 100.0);
      if (i > 0 && !row.may_go_back) {
        EXPECT_GE(pct[i], pct[i - 1]) << got.out;
      }
    }
    EXPECT_EQ(got.out.find("Range Not Satisfiable"), std::string::npos);
  }
}

// A busy host's Retry-After is waited out before the download goes on from its bytes, but no
// longer than the settings allow: asked for an hour or a day, the pause is the cap. The time
// between the refused request and the next one, as the host saw them, is at least the pause.
TEST_F(ResumeTest, ABusyHostsRetryAfterIsWaitedOutUpToTheCap) {
  constexpr auto kCap = std::chrono::milliseconds(150);
  auto settings = Settings();
  settings.resume.retry_after_cap = kCap;
  struct Row {
    std::string what;
    int status;
    std::string retry_after;
    std::chrono::milliseconds pause;  // the least time before the next request
    std::string says;                 // why the run shows it was interrupted
  };
  const Row rows[] = {
      {"503, an hour", 503, "3600", kCap, "service unavailable"},
      {"429, a day", 429, "86400", kCap, "too many requests"},
      {"503 without Retry-After: the second pause of the backoff", 503, "",
       settings.resume.backoff[1], "service unavailable"},
  };
  constexpr std::int64_t kDrop = 700001;
  const std::string rest = "bytes=" + std::to_string(kDrop) + "-";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(Target(), "good");
    files_.Serve(
        kFilePath,
        Resumable({.drop_at = kDrop, .busy_status = row.status, .retry_after = row.retry_after}));
    const std::size_t seen = files_.requests().size();
    const auto got = Get(settings);
    ASSERT_EQ(got.status, 0) << got.out;
    EXPECT_NE(got.out.find("(Granary server is " + row.says + "); resuming in " +
                           tarn::progress::FormatDuration(row.pause)),
              std::string::npos)
        << got.out;
    const auto all = files_.requests();
    ASSERT_EQ(all.size() - seen, 3u);  // the first, the one refused, the rest
    EXPECT_EQ(RangeOf(all[seen + 1]), rest);
    EXPECT_EQ(RangeOf(all[seen + 2]), rest);
    EXPECT_GE(all[seen + 2].received - all[seen + 1].received, row.pause);
    EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize)) << "wrong bytes";
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
  }
}

// A validator that cannot vouch for a partial file, or that no later request could carry, is
// never recorded: a broken download is not kept, not retried, and the next run asks for the
// whole file without If-Range.
TEST_F(ResumeTest, AValidatorThatCannotVouchIsNeverSentAndNothingIsKept) {
  const struct {
    std::string what;
    std::string etag;
  } rows[] = {
      {"a weak tag", "W/\"w1\""},
      {"a tag with a control character", "\"v\x01x\""},
      {"a tag with DEL", "\"v\x7fx\""},
      {"a tag of 2 KiB", "\"" + std::string(2048, 'a') + "\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(Target(), "good");
    files_.Serve(kFilePath, {.size = kSize, .etag = row.etag, .ranges = true, .drop_at = 500000});
    const std::size_t seen = files_.requests().size();
    auto first = Get();
    EXPECT_EQ(first.status, 1);
    EXPECT_NE(first.out.find("Download failed. error:  unexpected EOF"), std::string::npos)
        << first.out;
    EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
    auto second = Get();
    ASSERT_EQ(second.status, 0) << second.out;
    EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize));
    const auto all = files_.requests();
    for (std::size_t i = seen; i < all.size(); ++i) {
      EXPECT_FALSE(all[i].HasHeader("If-Range"));
      EXPECT_FALSE(all[i].HasHeader("Range"));
    }
  }
}

// What an earlier run (or someone else) left beside the target is adopted only when it is a
// file of ours that nobody else can write and that has no other name, with a record that a
// request can carry. Anything else is never written through: a file another user owns is left
// as it was and the download goes to a private file of its own; a second name of ours goes
// and a fresh file takes its place; an unsendable record is discarded. Each row ends with the
// exact file at the target, owned by us and writable by nobody else.
TEST_F(ResumeTest, HostileLeftoversAreNeverWrittenThroughNorAdopted) {
  const std::string whole = FileHost::Content(kSize);
  const std::int64_t half = kSize / 2;
  const std::string outside = root_ + "/elsewhere.bin";
  const uid_t stranger = 65534;
  const bool root = ::geteuid() == 0;
  struct Row {
    std::string what;
    bool needs_root;
    std::function<void()> before;
    std::vector<std::string> ranges;  // the Range of each request, "" for none
    std::vector<std::string> left;    // hidden names left as they were, beside model.zip
  };
  const Row rows[] = {
      {"a record whose validator holds a control character",
       false,
       [&] { LeavePartial(whole.substr(0, half), half, "\"v\x01\""); },
       {""},
       {}},
      {"a record whose validator is 2 KiB long",
       false,
       [&] { LeavePartial(whole.substr(0, half), half, "\"" + std::string(2048, 'v') + "\""); },
       {""},
       {}},
      {"a partial that is a hard link to a file elsewhere",
       false,
       [&] {
         WriteFile(outside, whole.substr(0, half));
         ASSERT_EQ(::link(outside.c_str(), Partial().c_str()), 0);
         WriteFile(Sidecar(),
                   tarn::fs::EncodeRecord(InOrder(files_.url() + kFilePath, kTag, kSize, half)));
       },
       {""},
       {}},
      {"a partial of ours that anyone may write",
       false,
       [&] {
         LeavePartial(whole.substr(0, half), half);
         ASSERT_EQ(::chmod(Partial().c_str(), 0666), 0);
       },
       {""},
       {".model.zip.tarn-partial", ".model.zip.tarn-partial.meta"}},
      {"a partial of another user that anyone may write",
       true,
       [&] {
         LeavePartial(whole.substr(0, half), half);
         ASSERT_EQ(::chown(Partial().c_str(), stranger, stranger), 0);
         ASSERT_EQ(::chmod(Partial().c_str(), 0666), 0);
       },
       {""},
       {".model.zip.tarn-partial", ".model.zip.tarn-partial.meta"}},
      {"a record of another user",
       true,
       [&] {
         LeavePartial(whole.substr(0, half), half);
         ASSERT_EQ(::chown(Sidecar().c_str(), stranger, stranger), 0);
       },
       {""},
       {".model.zip.tarn-partial", ".model.zip.tarn-partial.meta"}},
      {"a record's next version that a killed run left",
       false,
       [&] {
         LeavePartial(whole.substr(0, half), half);
         WriteFile(Sidecar() + ".tmp", "tarn-partial 1\nurl=");
       },
       {"bytes=" + std::to_string(half) + "-"},
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.needs_root && !root) {
      ADD_FAILURE() << "needs root to give a file to another user";
      continue;
    }
    for (const auto& name : Entries(dir_)) stdfs::remove(dir_ + "/" + name);
    stdfs::remove(outside);
    WriteFile(Target(), "good");
    row.before();
    // What is left alone must be left exactly as it was.
    std::vector<std::pair<std::string, std::string>> untouched;
    for (const auto& name : row.left) untouched.emplace_back(name, ReadFile(dir_ + "/" + name));
    struct stat before {};
    const bool had_partial = ::lstat(Partial().c_str(), &before) == 0;
    files_.Serve(kFilePath, Resumable());
    const std::size_t seen = files_.requests().size();
    const auto got = Get();
    ASSERT_EQ(got.status, 0) << got.out;
    const auto all = files_.requests();
    std::vector<std::string> ranges;
    for (std::size_t i = seen; i < all.size(); ++i) ranges.push_back(RangeOf(all[i]));
    EXPECT_EQ(ranges, row.ranges);
    EXPECT_TRUE(ReadFile(Target()) == whole) << "wrong bytes";
    struct stat target {};
    ASSERT_EQ(::stat(Target().c_str(), &target), 0);
    EXPECT_EQ(target.st_uid, ::geteuid());
    EXPECT_EQ(target.st_mode & (S_IWGRP | S_IWOTH), 0u);
    std::vector<std::string> want = row.left;
    want.push_back("model.zip");
    EXPECT_EQ(Entries(dir_), want);
    for (const auto& [name, bytes] : untouched) {
      EXPECT_TRUE(ReadFile(dir_ + "/" + name) == bytes) << name << " was changed";
    }
    if (!row.left.empty() && had_partial) {
      struct stat after {};
      ASSERT_EQ(::lstat(Partial().c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino);
      EXPECT_EQ(after.st_uid, before.st_uid);
    }
    if (stdfs::exists(outside)) {
      EXPECT_TRUE(ReadFile(outside) == whole.substr(0, half)) << "written through a hard link";
    }
  }
}

// A partial file that is a second name of the target: a failed run never changes the target
// through it, and the next run finishes with the exact file.
TEST_F(ResumeTest, APartialLinkedToTheTargetNeverChangesIt) {
  WriteFile(Target(), "good");
  ASSERT_EQ(::link(Target().c_str(), Partial().c_str()), 0);
  WriteFile(Sidecar(), tarn::fs::EncodeRecord(InOrder(files_.url() + kFilePath, kTag, kSize, 4)));
  files_.Serve(kFilePath, Resumable({.drop_at = 1500000, .dead_after_drop = true}));
  auto failed = Get();
  EXPECT_EQ(failed.status, 1) << failed.out;
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  files_.Serve(kFilePath, Resumable());
  auto got = Get();
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize)) << "wrong bytes";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// Answers that do not keep their word: the excess of a body longer than it promised is never
// written (the next attempt finds the file whole), and a part of the file sent for a request
// of all of it fails with its own cause. A failed row leaves the old file as it was.
TEST_F(ResumeTest, AnAnswerIsTakenOnlyAsFarAsItPromised) {
  const std::string whole = FileHost::Content(kSize);
  const std::int64_t half = kSize / 2;
  struct Row {
    std::string what;
    FileReply reply;
    std::vector<std::string> ranges;
    int status;
    std::string says;
  };
  const Row rows[] = {
      {"a chunked 206 that goes on 8 MiB past its total",
       Resumable({.chunked = true, .overrun = 8 << 20}),
       {"bytes=" + std::to_string(half) + "-", "bytes=" + std::to_string(kSize) + "-"},
       0,
       "(the server sent more than the " + std::to_string(kSize) + " bytes it announced)"},
      {"a 206 to a request without Range",
       {.status = 206, .size = kSize},
       {""},
       1,
       "Download failed. error:  the server sent a part of the file (206) to a request for all "
       "of it\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    for (const auto& name : Entries(dir_)) stdfs::remove(dir_ + "/" + name);
    WriteFile(Target(), "good");
    if (row.ranges.front() != "") LeavePartial(whole.substr(0, half), half);
    files_.Serve(kFilePath, row.reply);
    const std::size_t seen = files_.requests().size();
    const auto got = Get();
    EXPECT_EQ(got.status, row.status) << got.out;
    EXPECT_NE(got.out.find(row.says), std::string::npos) << got.out;
    EXPECT_EQ(got.out.find("Granary server is partial content"), std::string::npos) << got.out;
    const auto all = files_.requests();
    std::vector<std::string> ranges;
    for (std::size_t i = seen; i < all.size(); ++i) ranges.push_back(RangeOf(all[i]));
    EXPECT_EQ(ranges, row.ranges);
    if (row.status == 0) {
      EXPECT_TRUE(ReadFile(Target()) == whole) << "wrong bytes";
    } else {
      EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
    }
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
  }
}

// A partial file that cannot be opened is named in the failure, not the target.
TEST_F(ResumeTest, APartialThatCannotBeOpenedIsNamed) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Resumable());
  FaultyDisk refusing;
  refusing.fail_open = true;
  auto got = Get(refusing);
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find("open " + Partial() + ": permission denied"), std::string::npos)
      << got.out;
  EXPECT_TRUE(files_.requests().empty());
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
}

// The disk fills up mid-way: the partial file is kept, the old file stays, and once there is
// room again the next run continues from the last durable offset.
TEST_F(ResumeTest, AFullDiskKeepsThePartialAndTheNextRunFinishes) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Resumable());
  FaultyDisk full;
  full.space = 1000000;
  auto first = Get(full);
  EXPECT_EQ(first.status, 1);
  EXPECT_NE(first.out.find("no space left on device\n"), std::string::npos) << first.out;
  EXPECT_EQ(files_.requests().size(), 1u);  // never retried
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  // Kept, cut back far enough below where the disk filled to make room for a record that
  // vouches for it: never the record of an earlier checkpoint, however the syncs fell.
  const auto kept = tarn::fs::DecodeRecord(ReadFile(Sidecar()));
  ASSERT_TRUE(kept);
  EXPECT_LE(PresentBytes(*kept), 1000000);
  EXPECT_GE(PresentBytes(*kept), 1000000 - (192 << 10));
  EXPECT_EQ(static_cast<std::int64_t>(stdfs::file_size(Partial())), PresentBytes(*kept));

  auto second = Get();
  ASSERT_EQ(second.status, 0) << second.out;
  EXPECT_EQ(RangeOf(files_.requests().back()),
            "bytes=" + std::to_string(PresentBytes(*kept)) + "-");
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// The link dies for good after some bytes: a bounded number of attempts, then the failure
// line; the partial file is kept for the next run and the old file stays.
TEST_F(ResumeTest, ADeadLinkGivesUpAfterFiveFruitlessAttemptsAndKeepsThePartial) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Resumable({.drop_at = 600000, .dead_after_drop = true}));
  auto got = Get();
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(files_.requests().size(), 6u);  // the first and five more
  EXPECT_NE(got.out.find("(attempt 5 of 5)"), std::string::npos) << got.out;
  EXPECT_EQ(got.out.find("(attempt 6 of"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("\nDownload failed. error:  "), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("fail!"), std::string::npos) << got.out;
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  const auto kept = tarn::fs::DecodeRecord(ReadFile(Sidecar()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(PresentBytes(*kept), 600000);
  EXPECT_EQ(stdfs::file_size(Partial()), 600000u);
}

// A second run while the first holds the partial file fails at once with a clear line, and
// the first finishes with exact bytes.
TEST_F(ResumeTest, TwoRunsAtOnceNeverShareThePartialFile) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Resumable({.hold_at = 1 << 20}));
  std::optional<Outcome> first;
  std::thread runner([&] { first = Get(); });
  ASSERT_TRUE(files_.WaitHeld());
  auto second = Get();
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      second.out.find("another download into " + Target() + " is running; wait for it to end"),
      std::string::npos)
      << second.out;
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  files_.Release();
  runner.join();
  ASSERT_EQ(first->status, 0) << first->out;
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// Killed outright after a durable offset was recorded: the next run asks for the rest from
// exactly there, and cuts away whatever the killed run wrote past it.
TEST_F(ResumeTest, KilledMidWayTheNextRunResumesAtTheDurableOffset) {
  constexpr std::int64_t kBig = (80 << 20) + 3;
  WriteFile(Target(), "good");
  FileReply held = Resumable({.hold_at = 72 << 20});
  held.size = kBig;
  files_.Serve(kFilePath, held);
  const auto killed = RunProcess(
      TARN_HARNESS, Args(dir_),
      {.env = OneStream(Env()), .watch = [&](int pid) {
         // The product's own pace: a record every eighth of the file (10 MiB).
         EXPECT_TRUE(WaitForRecord(dir_, ".model.zip.tarn-partial.meta",
                                   [](const auto& r) { return PresentBytes(r) >= (64 << 20); }));
         ::kill(pid, SIGKILL);
       }});
  EXPECT_EQ(killed.signal, SIGKILL) << killed.out;
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  const auto kept = tarn::fs::DecodeRecord(ReadFile(Sidecar()));
  ASSERT_TRUE(kept);
  ASSERT_GE(PresentBytes(*kept), 64 << 20);
  files_.Release();
  FileReply rest = Resumable();
  rest.size = kBig;
  files_.Serve(kFilePath, rest);
  auto got = Get();
  ASSERT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(RangeOf(files_.requests().back()),
            "bytes=" + std::to_string(PresentBytes(*kept)) + "-");
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kBig)) << "wrong bytes";
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// Ctrl-C at a terminal mid-way keeps what arrived; the same command again finishes from there
// and leaves nothing hidden behind.
TEST_F(ResumeTest, CtrlCThenTheSameCommandResumesAndFinishes) {
  WriteFile(Target(), "good");
  files_.Serve(kFilePath, Resumable({.hold_at = 1 << 20}));
  {
    PtyProcess p(TARN_HARNESS, Args(dir_), {.env = Env()});
    ASSERT_TRUE(files_.WaitHeld());
    // Every byte sent before the hold is counted, so it is in the file.
    ASSERT_TRUE(p.WaitFor("[1.05MB in ")) << p.Text();
    p.Type("\x03");
    EXPECT_EQ(p.Wait().signal(), SIGINT) << p.Text();
    EXPECT_EQ(p.Text().find("Download complete!"), std::string::npos);
  }
  EXPECT_TRUE(ReadFile(Target()) == "good") << "the old file changed";
  const auto kept = tarn::fs::DecodeRecord(ReadFile(Sidecar()));
  ASSERT_TRUE(kept);
  EXPECT_EQ(PresentBytes(*kept), 1 << 20);
  EXPECT_EQ(static_cast<std::int64_t>(stdfs::file_size(Partial())), PresentBytes(*kept));
  files_.Release();
  files_.Serve(kFilePath, Resumable());
  PtyProcess again(TARN_HARNESS, Args(dir_), {.env = Env()});
  const auto exit = again.Wait();
  ASSERT_EQ(exit.code(), 0) << again.Text();
  EXPECT_NE(again.Text().find("Resuming the download at "), std::string::npos) << again.Text();
  EXPECT_EQ(RangeOf(files_.requests().back()),
            "bytes=" + std::to_string(PresentBytes(*kept)) + "-");
  EXPECT_TRUE(ReadFile(Target()) == FileHost::Content(kSize));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
}

// Partial files a run never came back for go after 14 days, at the next get into the same
// directory; nothing outside our naming pattern is touched, nor a fresh partial file.
TEST_F(ResumeTest, StalePartialFilesGoAndNothingElse) {
  const auto old = stdfs::file_time_type::clock::now() - std::chrono::hours(24 * 15);
  const std::vector<std::string> stale = {".a.bin.tarn-partial", ".a.bin.tarn-partial.meta",
                                          ".b.tarn-partial.meta.tmp"};
  const std::vector<std::string> kept = {".c.tarn-partial", "d.tarn-partial", ".e.part",
                                         "notes.txt"};
  for (const auto& name : stale) WriteFile(dir_ + "/" + name, "x");
  for (const auto& name : kept) WriteFile(dir_ + "/" + name, "x");
  for (const auto& name : stale) stdfs::last_write_time(dir_ + "/" + name, old);
  for (const auto& name : {"d.tarn-partial", ".e.part", "notes.txt"}) {
    stdfs::last_write_time(dir_ + "/" + name, old);
  }
  files_.Serve(kFilePath, Resumable());
  ASSERT_EQ(Get().status, 0);
  std::vector<std::string> want = kept;
  want.push_back("model.zip");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(dir_), want);
}

}  // namespace
}  // namespace tarn::testing
