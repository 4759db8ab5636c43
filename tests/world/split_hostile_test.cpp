// A download over several connections against a host that goes further than those of
// split_faults_test.cpp: a fall-back that can never finish, refusals with no plan to pace them,
// packed and untagged answers that must never reach the file, a twin that fails, slow heads,
// ranged requests closed unanswered, two back-ends with two tags for the same bytes, and
// records that cannot be true. Every row ends with one whole version of the file at the target
// and nothing hidden beside it, or with the old file, status 1, one clear line and a partial
// that tells the truth; and every row bounds what the host saw: the bytes it sent, the
// requests it received, and where a pause is the point, how long after a refusal the next
// request came.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fs/record.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/program.h"
#include "support/split_world.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;
using Fault = FileReply::Fault;
using Reach = FileReply::Reach;
using Left = SplitWorld::Left;
constexpr std::int64_t kSize = SplitWorld::kSize;
// A run still going after this long, or after this many answers, is cut off by its host (every
// answer ends, every later request gets 404, which nothing retries): a row that would run for
// ever, or storm the host, fails with what it did instead of holding the suite. Far past what
// any row needs.
constexpr auto kLongest = std::chrono::seconds(120);
constexpr std::size_t kMostAnswers = 2000;
const std::string kElsewhere = "http://127.0.0.1:9/x";

// A share of the file, for bounds given in bytes.
constexpr double Share(std::int64_t bytes) {
  return static_cast<double>(bytes) / static_cast<double>(kSize);
}

// Two holes, as a split run leaves them.
const Left kHoles{.missing = {{1 << 20, 3 << 20}, {5 << 20, kSize}}};
// Every byte on disk: the record says nothing is missing.
const Left kComplete{};

// One run, as its host saw it.
struct Ran {
  int status = 0;
  std::string out;  // the transfer's lines, and the error the command would print
  std::int64_t sent = 0;
  std::vector<RecordedRequest> requests;  // in the order they came
  double seconds = 0;
  bool cut = false;  // cut off by its host
};

struct Row {
  std::string what;
  FileReply reply;
  std::optional<Left> left = {};
  int connections = 4;
  // 0: one whole version of the file at the target and nothing beside it; 1: the old target
  // stays, with one failure line; -1: either.
  int status = 0;
  std::vector<std::uint32_t> seeds = {0};  // the versions: the files of these seeds
  bool kept = false;                       // on status 1: the partial and its record stay
  double most_sent = 1.2;                  // the host sends at most this many times the file
  std::size_t most_requests = 40;          // and receives at most this many requests
  milliseconds cap{100};                   // the most of a busy host's Retry-After honoured
  // After a refusal (429, 503) with nothing else in flight, the next request came at least
  // this much later.
  milliseconds spaced{0};
  std::string never = "";  // a text the run never shows
  std::function<void(const Ran&)> check = {};
};

// The offsets [a, b] of a request's range: (-1, -1) without one, b the file's last byte for an
// open one.
std::pair<std::int64_t, std::int64_t> Asked(const RecordedRequest& r) {
  const auto [a, b] = SplitWorld::RangeOf(r);
  return {a, a >= 0 && b < 0 ? kSize - 1 : b};
}

const RecordedRequest* SlowAnswer(const Ran& ran) {
  const auto it = std::find_if(ran.requests.begin(), ran.requests.end(),
                               [](const RecordedRequest& r) { return r.fault == "slow"; });
  return it == ran.requests.end() ? nullptr : &*it;
}

// A twin met its fault, and the rest of the slow answer's range was served by another request
// that met none: a 206, or a whole 200, asked for after it, over some of those bytes.
void ExpectRelieved(const Ran& ran) {
  const RecordedRequest* slow = SlowAnswer(ran);
  ASSERT_NE(slow, nullptr) << "no answer trickled";
  EXPECT_TRUE(std::any_of(ran.requests.begin(), ran.requests.end(), [](const RecordedRequest& r) {
    return r.fault == "twin";
  })) << "no twin met the fault";
  const auto [a, b] = Asked(*slow);
  EXPECT_TRUE(std::any_of(ran.requests.begin(), ran.requests.end(), [&](const RecordedRequest& r) {
    const auto [from, to] = Asked(r);
    const bool over_rest = from < 0 || (from <= b && to > a);
    return r.received > slow->received && r.fault.empty() && over_rest &&
           (r.status == 206 || (r.status == 200 && from < 0));
  })) << "nothing but the trickle served the rest of its range";
}

// The slow answer's range was asked for again: a later request for a part of it up to its end.
void ExpectTwinned(const Ran& ran) {
  const RecordedRequest* slow = SlowAnswer(ran);
  ASSERT_NE(slow, nullptr) << "no answer trickled";
  const auto [a, b] = Asked(*slow);
  EXPECT_TRUE(std::any_of(ran.requests.begin(), ran.requests.end(), [&](const RecordedRequest& r) {
    const auto [from, to] = Asked(r);
    return r.received > slow->received && from > a && from <= b && to == b;
  })) << "the trickling range was never asked for again";
}

// Each retry line counts a new attempt: without a new byte in between (the same "at"), none
// says the same "(attempt N of M)" twice; only progress starts the count again.
void ExpectAttemptsGrow(const Ran& ran) {
  static const std::regex attempt(R"(Download interrupted at (\S+) .*(\(attempt \d+ of \d+\)))");
  std::set<std::pair<std::string, std::string>> seen;
  std::string again;
  for (auto it = std::sregex_iterator(ran.out.begin(), ran.out.end(), attempt);
       it != std::sregex_iterator(); ++it) {
    if (!seen.insert({(*it)[1].str(), (*it)[2].str()}).second) {
      again += " at " + (*it)[1].str() + " " + (*it)[2].str();
    }
  }
  EXPECT_EQ(again, "") << "attempts counted again:\n" << ran.out;
}

// After each refusal that had no other request in flight, the next request came at least
// `pause` after it: an order of the events the host recorded, not a measure of speed.
void ExpectSpaced(const std::vector<RecordedRequest>& requests, milliseconds pause) {
  constexpr std::chrono::steady_clock::time_point kNever{};
  std::size_t early = 0;
  std::string first;
  for (const RecordedRequest& r : requests) {
    if ((r.status != 429 && r.status != 503) || r.ended == kNever) continue;
    const bool alone = std::none_of(requests.begin(), requests.end(), [&](const auto& q) {
      return &q != &r && q.received <= r.received && (q.ended == kNever || q.ended > r.received);
    });
    const auto next = std::find_if(requests.begin(), requests.end(),
                                   [&](const auto& q) { return q.received > r.received; });
    if (!alone || next == requests.end() || next->received - r.ended >= pause) continue;
    if (early++ == 0) {
      first = std::to_string(
                  std::chrono::duration_cast<std::chrono::microseconds>(next->received - r.ended)
                      .count()) +
              " us after a " + std::to_string(r.status);
    }
  }
  EXPECT_EQ(early, 0u) << "requests that came less than " << pause.count()
                       << " ms after a refusal; the first " << first;
}

// Cuts a host off once a run on it has gone on past kLongest or kMostAnswers, until Stop.
class Watchdog {
 public:
  // Counts the host's answers; set before the host's first request.
  explicit Watchdog(FileHost& host) : state_(std::make_shared<State>()) {
    host.Log([state = state_](const std::string&) {
      std::lock_guard lock(state->mu);
      ++state->answered;
      state->cv.notify_all();
    });
    thread_ = std::thread([&host, state = state_] {
      std::unique_lock lock(state->mu);
      state->cv.wait_for(lock, kLongest,
                         [&] { return state->stopped || state->answered > kMostAnswers; });
      if (state->stopped) return;
      state->cut = true;
      lock.unlock();
      host.Cut();
    });
  }
  ~Watchdog() { Stop(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Whether the host was cut off.
  bool Stop() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopped = true;
      state_->cv.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return state_->cut;
  }

 private:
  // Shared with the host's log, which may outlive the watch.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool cut = false;
    std::size_t answered = 0;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

class SplitHostileTest : public SplitWorld {
 protected:
  SplitHostileTest() : SplitWorld("tarn-split-hostile") {}

  // The download on a host of its own, watched (see Watchdog). Then every answer still going
  // is ended, so that the host's count of bytes and its records are final.
  Ran Run(FileHost& host, const Row& row) {
    service::Settings settings = Settings(row.connections);
    settings.file_host_url = host.url();
    settings.resume.retry_after_cap = row.cap;
    Ran ran;
    const auto began = std::chrono::steady_clock::now();
    {
      Watchdog watchdog(host);
      Program p(settings);
      auto done = p.services().ps.Download(host.url() + kFilePath, dir_);
      if (!done && !done.error().reported) p.out << done.error().text << "\n";
      ran.status = done ? 0 : 1;
      ran.out = p.out.str();
      ran.cut = watchdog.Stop();
    }
    ran.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    host.Cut();
    EXPECT_TRUE(host.WaitEnded(host.requests().size())) << "the host's answers never ended";
    ran.sent = host.sent();
    ran.requests = host.requests();
    std::sort(ran.requests.begin(), ran.requests.end(),
              [](const auto& a, const auto& b) { return a.received < b.received; });
    return ran;
  }

  void Play(const Row& row) {
    SCOPED_TRACE(row.what);
    for (const auto& name : Entries(dir_)) stdfs::remove(dir_ + "/" + name);
    WriteFile(Target(), "good");
    FileHost host;
    if (row.left) LeavePartial(*row.left, host.url() + kFilePath);
    FileReply reply = row.reply;
    if (reply.pace == 0) reply.pace = kLinkPace;
    host.Serve(kFilePath, reply);
    const Ran ran = Run(host, row);
    // The figures of each row, to compare one engine with the next.
    std::printf("[ row      ] %s: status %d, %.2f times the file sent, %zu requests, %.1f s%s\n",
                row.what.c_str(), ran.status, Share(ran.sent), ran.requests.size(), ran.seconds,
                ran.cut ? ", cut off" : "");
    std::fflush(stdout);
    EXPECT_FALSE(ran.cut) << "still going after " << kLongest.count() << " s or " << kMostAnswers
                          << " answers: cut off by the host\n"
                          << ran.out;
    if (row.status >= 0) {
      EXPECT_EQ(ran.status, row.status) << ran.out;
    }
    if (ran.status == 0) {
      ExpectWhole(row);
    } else {
      ExpectOldTarget(ran.out);
      ExpectKept(row);
    }
    ExpectTruthfulPartial(row);
    // Never more than a screenful of retry lines.
    EXPECT_LE(Occurrences(ran.out, "Download interrupted at "), 24u) << ran.out;
    EXPECT_LE(Share(ran.sent), row.most_sent)
        << "the host sent " << ran.sent << " bytes for a file of " << kSize;
    EXPECT_LE(ran.requests.size(), row.most_requests) << ran.out;
    if (row.spaced.count() > 0) ExpectSpaced(ran.requests, row.spaced);
    if (!row.never.empty()) {
      EXPECT_EQ(ran.out.find(row.never), std::string::npos) << ran.out;
    }
    if (row.check) row.check(ran);
  }

  // One whole version of the file at the target, and nothing hidden beside it.
  void ExpectWhole(const Row& row) {
    const std::string got = ReadFile(Target());
    EXPECT_TRUE(
        std::any_of(row.seeds.begin(), row.seeds.end(),
                    [&](std::uint32_t seed) { return got == FileHost::Content(kSize, seed); }))
        << "the target is no whole version of the file (" << got.size() << " bytes)";
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"model.zip"});
  }

  // A failed run kept what it had for the next one, where the row says so.
  void ExpectKept(const Row& row) {
    if (row.kept) {
      EXPECT_TRUE(stdfs::exists(Partial())) << "the partial file went";
      EXPECT_TRUE(fs::DecodeRecord(ReadFile(Sidecar()))) << "the record went";
    }
  }

  // A record left for the next run vouches only for bytes of one version of the file.
  void ExpectTruthfulPartial(const Row& row) {
    const auto record = fs::DecodeRecord(ReadFile(Sidecar()));
    if (!record) return;
    const std::string partial = ReadFile(Partial());
    const auto truthful = [&](std::uint32_t seed) {
      const std::string file = FileHost::Content(record->total, seed);
      std::int64_t at = 0;
      auto holds = [&](std::int64_t from, std::int64_t to) {
        if (from >= to) return true;
        return to <= static_cast<std::int64_t>(partial.size()) &&
               partial.compare(static_cast<std::size_t>(from), static_cast<std::size_t>(to - from),
                               file, static_cast<std::size_t>(from),
                               static_cast<std::size_t>(to - from)) == 0;
      };
      for (const fs::Span& s : record->missing) {
        if (!holds(at, s.start)) return false;
        at = s.end;
      }
      return holds(at, record->total);
    };
    EXPECT_TRUE(std::any_of(row.seeds.begin(), row.seeds.end(), truthful))
        << "the partial kept holds bytes its record vouches for that are no version's";
  }
};

// A fall-back to the whole file on a host whose every whole answer breaks at the same byte and
// whose ranges are refused can never finish: the run ends, after retries that each count a new
// attempt and each wait out the pause the refusal asked for (held to its cap), keeping what
// arrived for the next run.
TEST_F(SplitHostileTest, AFallBackThatCannotFinishEnds) {
  const std::int64_t at = kSize * 3 / 10;
  const FileReply refused = Splittable({.drop_at = at,
                                        .drops = -1,
                                        .busy_status = 503,
                                        .busy_answers = -1,
                                        .retry_after = "100000"});
  Row rows[] = {
      {.what = "ranges refused with 503 and a day's Retry-After, every whole answer broken at 30 %",
       .reply = refused,
       .spaced = milliseconds(100)},
      {.what = "ranges refused with 416, every whole answer broken at 30 %",
       .reply = Splittable({.drop_at = at, .drops = -1, .unsatisfiable = true})},
      {.what = "ranges refused with 503 over one connection",
       .reply = refused,
       .connections = 1,
       .spaced = milliseconds(100)},
      {.what = "a resumed run, ranges refused with 503",
       .reply = refused,
       .left = kHoles,
       .spaced = milliseconds(100)},
  };
  for (Row& row : rows) {
    row.status = 1;
    row.kept = true;
    row.most_sent = 2.5;
    row.most_requests = 20;
    row.check = ExpectAttemptsGrow;
  }
  for (const Row& row : rows) Play(row);
}

// Refusals of a run that has no ranges to pace (a file started again from the beginning, a
// check of a complete partial's end) are paced all the same, and end: never a storm.
TEST_F(SplitHostileTest, RefusalsWithoutAPlanArePacedAndEnd) {
  // The file changes before the resumed run's first answer: what was kept goes, and every GET
  // of the whole file after that is refused.
  const FileReply::Change v2{.at = 0, .etag = "\"s2\"", .seed = 5};
  const Row rows[] = {
      {.what = "a changed file started again, its whole GETs refused with 503",
       .reply = Splittable(
           {.changes = {v2}, .busy_status = 503, .busy_answers = -1, .busy_reach = Reach::kWholes}),
       .left = kHoles,
       .status = 1,
       .seeds = {0, 5},
       .most_requests = 20,
       .spaced = milliseconds(1)},
      {.what = "a changed file started again, its whole GETs refused with 429, Retry-After: 0",
       .reply = Splittable({.changes = {v2},
                            .busy_status = 429,
                            .busy_answers = -1,
                            .retry_after = "0",
                            .busy_reach = Reach::kWholes}),
       .left = kHoles,
       .status = 1,
       .seeds = {0, 5},
       .most_requests = 20,
       .spaced = milliseconds(1)},
      // Past the end refused, the whole file's head confirms the file: nothing more is sent.
      {.what = "a complete partial whose end check is refused with 503 every time",
       .reply = Splittable({.busy_status = 503, .busy_answers = -1}),
       .left = kComplete,
       .most_sent = 0.1,
       .most_requests = 10,
       .spaced = milliseconds(1)},
      {.what = "a complete partial whose end check is refused three times",
       .reply = Splittable({.busy_status = 503, .busy_answers = 3}),
       .left = kComplete,
       .most_sent = 0.1,
       .most_requests = 10,
       .spaced = milliseconds(1)},
  };
  for (const Row& row : rows) Play(row);
}

// A packed answer (Content-Encoding: gzip, unasked, under the file's own tag) is never written
// into the file, whichever request it answers.
TEST_F(SplitHostileTest, PackedBytesAreNeverWrittenIntoTheFile) {
  const Row rows[] = {
      {.what = "a resumed run whose every ranged GET gets a packed 200",
       .reply = Splittable({.coded_ranged = true}),
       .left = kHoles,
       .status = -1,
       .kept = true,
       .most_sent = 2.2},
      {.what = "a fresh split, one segment answered with a packed 200",
       .reply = Splittable({.coded_ranged = true, .coded_answers = 1}),
       .most_sent = 1.3},
      {.what = "a resumed run whose ranges are refused and whose whole answers are packed",
       .reply = Splittable({.busy_status = 503, .busy_answers = -1, .coded_wholes = true}),
       .left = kHoles,
       .status = 1,
       .kept = true,
       .most_sent = 2.2},
  };
  for (const Row& row : rows) Play(row);
}

// A 206 without a tag cannot vouch for its bytes: new bytes of a changed file are never
// spliced into the old ones, while the same bytes untagged still serve.
TEST_F(SplitHostileTest, UntaggedPartsAreNeverSplicedIn) {
  const Row rows[] = {
      {.what = "a fresh split, the file changed under untagged 206s",
       .reply = Splittable(
           {.changes = {{.at = 1, .etag = "\"s2\"", .seed = 5}}, .untagged_ranges = true}),
       .seeds = {0, 5},
       .most_sent = 2.2},
      {.what = "a resumed split, the file changed under untagged 206s",
       .reply = Splittable(
           {.changes = {{.at = 0, .etag = "\"s2\"", .seed = 5}}, .untagged_ranges = true}),
       .left = kHoles,
       .seeds = {0, 5},
       .most_sent = 2.2},
      // Untagged, the trickling segment itself is never taken: no twin is needed.
      {.what = "a trickling segment whose twin would get an untagged 206 of the changed file",
       .reply = Splittable({.changes = {{.at = 0, .twins = true, .etag = "\"s2\"", .seed = 5}},
                            .untagged_ranges = true,
                            .slow_answer = 2,
                            .slow_pace = 2 << 10}),
       .seeds = {0, 5},
       .most_sent = 2.2},
      {.what = "untagged 206s of a file that never changes",
       .reply = Splittable({.untagged_ranges = true}),
       .most_sent = 1.3},
  };
  for (const Row& row : rows) Play(row);
}

// A twin that fails, however it fails, once or every time, never leaves the rest of a trickling
// segment to the trickle: another request serves it. A run that waited for the trickle (2 KiB/s
// over a quarter of the file) would take a quarter of an hour.
TEST_F(SplitHostileTest, AFailedTwinNeverLeavesTheTailToTheSlowConnection) {
  const std::pair<std::string, Fault> faults[] = {
      {"the whole file", Fault::kWhole},
      {"416", Fault::kUnsatisfiable},
      {"a wrong total", Fault::kWrongTotal},
      {"a multipart 206", Fault::kMultipart},
      {"a packed 206", Fault::kGzip},
      {"a redirect", Fault::kRedirect},
      {"429", Fault::kTooMany},
      {"503", Fault::kUnavailable},
      {"closed unanswered", Fault::kHangUp},
      {"a head and then nothing", Fault::kStall},
  };
  for (const int times : {1, -1}) {
    for (const auto& [what, fault] : faults) {
      // A twin of the whole file, the last resort, drops what is on disk before the slow
      // range: up to the file once more.
      Play({.what = (times == 1 ? "the first twin gets " : "every twin gets ") + what,
            .reply = Splittable({.slow_answer = 2,
                                 .slow_pace = 2 << 10,
                                 .twin_fault = fault,
                                 .twin_faults = times,
                                 .retry_after = "1",
                                 .location = kElsewhere}),
            .most_sent = times == 1 ? 1.5 : 2.2,
            .check = ExpectRelieved});
    }
  }
}

// Ranged heads that come late (a cold cache) are no reason to leave a trickling segment alone.
TEST_F(SplitHostileTest, SlowHeadsStillGetATwin) {
  Play({.what = "every ranged head 300 to 600 ms late, one segment at 2 KiB/s",
        .reply =
            Splittable({.slow_answer = 2,
                        .slow_pace = 2 << 10,
                        .head_waits = {milliseconds(300), milliseconds(450), milliseconds(600)}}),
        .most_sent = 1.5,
        .check = ExpectTwinned});
}

// Ranged requests closed unanswered, or every ranged answer cut short halfway, cost nothing:
// the whole file is streamed where it is missing.
TEST_F(SplitHostileTest, RangesClosedUnansweredOrCutShortStillEndWithTheFile) {
  const Row rows[] = {
      {.what = "every ranged GET closed unanswered", .reply = Splittable({.hang_ups = -1})},
      {.what = "a resumed run, every ranged GET closed unanswered",
       .reply = Splittable({.hang_ups = -1}),
       .left = kHoles},
      {.what = "every ranged answer stops halfway",
       .reply = Splittable({.halve_ranges = true}),
       .most_sent = 2.2,
       .most_requests = 250},
      {.what = "a resumed run, every ranged answer stops halfway",
       .reply = Splittable({.halve_ranges = true}),
       .left = kHoles,
       .most_sent = 2.2,
       .most_requests = 250},
  };
  for (const Row& row : rows) Play(row);
}

// A resumed run whose every range is answered with the whole file, under the same tag, is done
// once every byte is on disk.
TEST_F(SplitHostileTest, EveryByteOnDiskMeansDone) {
  Play({.what = "a resumed run, every ranged GET answered with the whole file",
        .reply = Splittable({.ignore_ranges = true}),
        .left = kHoles});
}

// A small hole costs a small request, however its ranges are refused; and many connections
// asking ranges that are answered whole cost no more than one.
TEST_F(SplitHostileTest, ASmallHoleCostsASmallRequest) {
  const Left last_byte{.missing = {{kSize - 1, kSize}}};
  const Row rows[] = {
      {.what = "the last byte missing, 429 twice (the second without Retry-After)",
       .reply = Splittable(
           {.busy_status = 429, .busy_answers = 2, .retry_after = "1", .retry_afters = 1}),
       .left = last_byte,
       .most_sent = Share(64 << 10)},
      {.what = "the last byte missing, every range redirected",
       .reply = Splittable({.busy_status = 302, .busy_answers = -1, .location = kElsewhere}),
       .left = last_byte,
       .most_sent = 1.1},
      {.what = "holes, 16 connections, every ranged GET answered with the whole file",
       .reply = Splittable({.ignore_ranges = true}),
       .left = kHoles,
       .connections = 16,
       .most_sent = 1.3},
  };
  for (const Row& row : rows) Play(row);
}

// A record that gives the file a shorter length than the host's, under the same tag, never
// ends as a file of the record's length.
TEST_F(SplitHostileTest, ARecordShorterThanTheFileNeverMakesAShortFile) {
  Play({.what = "the record says 5 MiB, the host serves 8 MiB",
        .reply = Splittable(),
        .left = Left{.missing = {{4 << 20, 5 << 20}}, .total = 5 << 20},
        .most_sent = 2.2});
}

// Two back-ends behind a balancer tag the same bytes differently: the file still comes once.
TEST_F(SplitHostileTest, TwoTagsForTheSameBytesCostNoSecondDownload) {
  const Row rows[] = {
      {.what = "a fresh split over two back-ends",
       .reply = Splittable({.second_tag = "\"s1b\""}),
       .most_sent = 1.3},
      {.what = "a resumed split over two back-ends, the record under the first tag",
       .reply = Splittable({.second_tag = "\"s1b\""}),
       .left = kHoles,
       .most_sent = 2.2},
  };
  for (const Row& row : rows) Play(row);
}

// Odd answers near the end: a Retry-After beyond any clock is held to the cap (of a second
// here: a thousand times that Retry-After in milliseconds wraps around to 384), and a complete
// partial whose end check is redirected is never thrown away for a whole new download.
TEST_F(SplitHostileTest, OddAnswersNearTheEndAreHeldToReason) {
  const Row rows[] = {
      {.what = "one hole, a range refused with Retry-After: 18446744073709552",
       .reply = Splittable({.busy_status = 503, .retry_after = "18446744073709552"}),
       .left = Left{.missing = {{1 << 20, 3 << 20}}},
       .most_sent = 0.5,
       .cap = milliseconds(1000),
       .spaced = milliseconds(1000)},
      {.what = "a complete partial whose end check is redirected",
       .reply = Splittable({.busy_status = 302, .busy_answers = -1, .location = kElsewhere}),
       .left = kComplete,
       .status = -1,
       .kept = true,
       .most_sent = 0.1,
       .never = "starting again from the beginning"},
  };
  for (const Row& row : rows) Play(row);
}

// A record that says nothing is missing over a partial that cannot hold the file (all zeros
// and sparse, or too short) is not believed.
TEST_F(SplitHostileTest, ARecordThatCannotBeTrueIsNotBelieved) {
  const Row rows[] = {
      {.what = "nothing missing over a sparse partial of zeros",
       .reply = Splittable(),
       .left = Left{.zeros = true}},
      {.what = "nothing missing over a partial half the file's length",
       .reply = Splittable(),
       .left = Left{.length = kSize / 2}},
  };
  for (const Row& row : rows) Play(row);
}

}  // namespace
}  // namespace tarn::testing
