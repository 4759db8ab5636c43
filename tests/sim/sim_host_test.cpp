// The simulated host against the product's own driver, core and partial file (its contract
// with sinks of the test's own is in sim_host_contract_test.cpp): a healthy host gives the
// exact file; each fault, played on every answer it can reach, does what the host says it does
// and the download still ends, with the exact file of a version that went out or the old
// target; a seed replays the same trace; an interruption ends a run where it says and the next
// run resumes. The runner holds the invariants over many seeds; these rows show the host right.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/transfer/driver.h"
#include "platform/fs/partial_file.h"
#include "platform/progress/progress.h"
#include "sim/content.h"
#include "sim/random.h"
#include "sim/sim_clock.h"
#include "sim/sim_disk.h"
#include "sim/sim_host.h"
#include "sim/sim_plan.h"

namespace tarn::sim {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kUrl = "http://files.sim/model.bin";
constexpr std::int64_t kSize = (1 << 20) + 12345;
const std::string kOld = "the old file";
const fs::PartialPaths kPaths{"/dl/model.bin", "/dl/.model.bin.tarn-partial",
                              "/dl/.model.bin.tarn-partial.meta",
                              "/dl/.model.bin.tarn-partial.meta.tmp"};

Version TheFile(std::string etag = "\"v1\"") {
  return {std::move(etag), "Sun, 01 Mar 2026 10:00:00 GMT", kSize, 0x1234};
}

// Four connections take about four seconds over the file.
HostPlan Slow(HostPlan p) {
  p.rate_min = p.rate_max = 64 << 10;
  return p;
}

// Small enough that a 1 MiB file splits into many pieces over four connections; the product's
// pauses and give-up times as they ship.
transfer::SplitOptions Split() {
  transfer::SplitOptions s;
  s.connections = 4;
  s.threshold = 16 << 10;
  s.min_piece = 8 << 10;
  return s;
}

struct Outcome {
  Result<void> result;
  std::string out;
  bool interrupted = false;
};

// A simulated machine: the clock, the disk with an old target on it, and the host.
class World {
 public:
  explicit World(HostPlan plan, std::uint64_t seed = 1)
      : disk_(SimDisk::Options{.now = [this] { return Seconds(); }}),
        host_(clock_, Random(seed), std::move(plan), kUrl) {
    disk_.Place(kPaths.target, kOld);
  }

  // One `get` as the product runs it, with the host as its network, interrupted at
  // `interrupt` if given. A run that has not ended after 12 hours of simulated time is
  // interrupted there, and fails its test.
  Outcome Get(std::optional<TimePoint> interrupt = std::nullopt) {
    Outcome o;
    host_.Interrupt(interrupt.value_or(clock_.Now() + hours(12)));
    auto part = fs::PartialFile::Open(disk_, kPaths, {.durable_every = 0});
    if (!part) {
      o.result = std::unexpected(part.error());
      return o;
    }
    progress::Renderer pw({.clock = &clock_,
                           .write = [&o](std::string_view s) { o.out += s; },
                           .terminal_width = [] { return 0; }});
    const transfer::ResumeOptions resume;
    const transfer::SplitOptions split = Split();
    const std::string url = kUrl;
    const std::string name = "model.bin";
    try {
      o.result = transfer::fetchResumable(
          transfer::Transfer{host_, resume, split, clock_, **part, pw, url, name});
    } catch (const Interrupted&) {
      o.interrupted = true;
    }
    part->reset();  // leaves the partial file as the end of the process would
    if (!interrupt) {
      EXPECT_FALSE(o.interrupted) << "the run did not end in 12 hours:\n" << o.out;
    }
    host_.Interrupt(TimePoint::max());
    return o;
  }

  // A first run, on a slow healthy host, interrupted halfway: the partial file and its
  // record that the next run resumes. The world's plan is back in force once it is left.
  void LeavePartial() {
    HostPlan next = host_.plan();
    host_.SetPlan(Slow(HostPlan::Healthy(TheFile())));
    const Outcome o = Get(clock_.Now() + milliseconds(2500));
    EXPECT_TRUE(o.interrupted);
    EXPECT_TRUE(disk_.Read(kPaths.sidecar)) << "nothing was kept";
    host_.SetPlan(std::move(next));
    mark_ = host_.requests().size();
  }

  // The requests since the partial file was left, if it was.
  std::vector<SimHost::Received> Answered() const {
    const auto& all = host_.requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end()};
  }

  std::optional<std::string> Target() const { return disk_.Read(kPaths.target); }

  SimClock& clock() { return clock_; }
  SimHost& host() { return host_; }
  const SimHost& host() const { return host_; }

 private:
  std::int64_t Seconds() const {
    return 1'770'000'000 + std::chrono::duration_cast<seconds>(clock_.Elapsed()).count();
  }

  SimClock clock_;
  SimDisk disk_;
  SimHost host_;
  std::size_t mark_ = 0;
};

// Whether the target is the whole of a version whose bytes went out, and which.
std::optional<Version> WholeVersion(const World& w) {
  const auto target = w.Target();
  if (!target) return std::nullopt;
  for (const Version& v : w.host().sent_versions()) {
    if (static_cast<std::int64_t>(target->size()) == v.size && *target == Content(v.seed, v.size)) {
      return v;
    }
  }
  return std::nullopt;
}

// A run ends as a download must: the exact file of a version that went out, or the old target
// and a failure the transfer has shown.
void ExpectConsistent(const World& w, const Outcome& o) {
  if (o.result) {
    EXPECT_TRUE(WholeVersion(w)) << "the target is no version the host sent:\n" << o.out;
  } else {
    EXPECT_EQ(w.Target(), kOld) << "a failed run changed the target";
    EXPECT_TRUE(o.result.error().reported) << o.result.error().text;
  }
}

std::vector<SimHost::Received> Answered(const World& w) {
  return w.Answered();
}

bool Ranged(const SimHost::Received& r) {
  return !r.range.empty();
}

// The client ended the transfer before the host could: cancelled, or stopped by its sink
// (the driver's sinks keep the default AbortText).
bool ByTheClient(const SimHost::Received& r) {
  return r.end == "cancelled" || r.end == "aborted";
}

// ---- A healthy host ----

TEST(SimHost, AHealthyHostGivesTheExactFile) {
  struct Case {
    const char* what;
    Version v;
    bool splits;
  };
  const Case cases[] = {
      {"a strong tag", TheFile(), true},
      {"a weak tag", TheFile("W/\"v1\""), false},
      {"a date alone", TheFile(""), false},
      {"no validator", {"", "", kSize, 0x99}, false},
      {"an empty file", {"\"e\"", "", 0, 0x5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    World w(HostPlan::Healthy(c.v));
    const Outcome o = w.Get();
    ASSERT_TRUE(o.result) << o.result.error().text << "\n" << o.out;
    EXPECT_EQ(w.Target(), Content(c.v.seed, c.v.size));
    const auto requests = Answered(w);
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests[0].range.empty());
    const bool split = std::ranges::any_of(requests, Ranged);
    EXPECT_EQ(split, c.splits);
    for (const auto& r : requests) {
      if (Ranged(r)) {
        EXPECT_EQ(r.if_range, c.v.etag);
      }
    }
    // No second download of what was there.
    EXPECT_LE(w.host().sent(), c.v.size * 3 / 2 + 1);
  }
}

// ---- Each fault alone, on every answer it can reach ----

enum class Expect { kExact, kFails, kEither };

struct FaultRow {
  Fault fault;
  Expect expect;
  // Played on a run that resumes a partial file, rather than on a fresh one (whose first
  // answer decides everything: a status or no answer at all ends it there).
  bool resumed = false;
  // What the host did, from its record of requests.
  std::function<void(const World&, const Outcome&)> check = {};
  std::function<void(HostPlan&)> tune = {};
};

// A request refused with `status` is not asked again (the same Range, or the whole file again)
// sooner than `pause` after that answer. (Another range may go at once: the product asks for
// the next span while the refused one waits.)
void ExpectPausesAfter(const World& w, std::string_view status, seconds pause) {
  const auto rs = Answered(w);
  ASSERT_GE(rs.size(), 2u);
  int again = 0;
  for (std::size_t i = 0; i < rs.size(); ++i) {
    if (!rs[i].answer.starts_with(status)) continue;
    for (std::size_t j = i + 1; j < rs.size(); ++j) {
      if (rs[j].range != rs[i].range) continue;
      EXPECT_GE(rs[j].at - *rs[i].head, pause) << "request " << j << " after " << i;
      ++again;
      break;
    }
  }
  EXPECT_GT(again, 0) << "nothing was asked again";
}

// Every request ends with a text that says `what`.
void ExpectEveryEnd(const World& w, std::string_view what) {
  for (const auto& r : Answered(w)) {
    EXPECT_NE(r.end.find(what), std::string::npos) << r.answer << " ended: " << r.end;
  }
}

// Every answer of a file ends, short of its body, with a text that says `what`.
void ExpectEveryBodyEnds(const World& w, std::string_view what) {
  for (const auto& r : Answered(w)) {
    if (ByTheClient(r) || !r.file) continue;
    EXPECT_NE(r.end.find(what), std::string::npos) << r.answer << " ended: " << r.end;
  }
}

bool AnyAnswer(const World& w, const std::function<bool(const SimHost::Received&)>& is) {
  const auto rs = Answered(w);
  return std::ranges::any_of(rs, is);
}

const FaultRow kFaultRows[] = {
    {Fault::kTooMany, Expect::kFails, true,
     [](const World& w, const Outcome&) { ExpectPausesAfter(w, "429", seconds(7)); },
     [](HostPlan& p) { p.retry_after = std::to_string(7); }},
    {Fault::kUnavailable, Expect::kFails, true,
     // A day, honoured up to the product's cap of a minute.
     [](const World& w, const Outcome&) { ExpectPausesAfter(w, "503", seconds(60)); },
     [](HostPlan& p) { p.retry_after = "86400"; }},
    {Fault::kUnavailable, Expect::kFails, true,
     [](const World& w, const Outcome&) { ExpectPausesAfter(w, "503", seconds(60)); },
     [](HostPlan& p) { p.retry_after = std::string(kOverflowingRetryAfter); }},
    {Fault::kUnavailable, Expect::kFails, true,
     [](const World& w, const Outcome&) { ExpectPausesAfter(w, "503", seconds(1)); },
     [](HostPlan& p) { p.retry_after = ""; }},
    {Fault::kRefused, Expect::kFails, false,
     [](const World& w, const Outcome&) {
       ExpectEveryEnd(w,
                      "Get \"http://files.sim/model.bin\": connect to files.sim port 80: "
                      "connection refused");
       EXPECT_EQ(w.host().sent(), 0);
     }},
    {Fault::kHangUp, Expect::kFails, true,
     [](const World& w, const Outcome&) {
       ExpectEveryEnd(w, "the server closed the connection without answering");
     }},
    {Fault::kReset, Expect::kEither, false,
     [](const World& w, const Outcome&) {
       ExpectEveryBodyEnds(w, "reading the body: connection reset by peer");
     }},
    {Fault::kShortBody, Expect::kEither, false,
     [](const World& w, const Outcome&) {
       ExpectEveryBodyEnds(w, "unexpected EOF: the body ended after ");
     }},
    {Fault::kOverrun, Expect::kExact, false,
     [](const World& w, const Outcome&) {
       EXPECT_TRUE(AnyAnswer(w, [](const auto& r) {
         return r.fault == Fault::kOverrun && r.answer.starts_with("206");
       }));
     }},
    {Fault::kTwoLengths, Expect::kFails, false,
     [](const World& w, const Outcome&) {
       ExpectEveryEnd(w, ": invalid answer: conflicting Content-Length values ");
       EXPECT_EQ(w.host().sent(), 0);
     }},
    {Fault::kTrickle, Expect::kEither, false,
     // A short answer may end before a whole window has passed; none is cut sooner.
     [](const World& w, const Outcome&) {
       int stalled = 0;
       for (const auto& r : Answered(w)) {
         if (ByTheClient(r) || r.end.starts_with("ok ")) continue;
         EXPECT_NE(r.end.find("less than 1 KiB/s for 60 s"), std::string::npos) << r.end;
         EXPECT_GE(*r.ended - r.at, seconds(60));
         ++stalled;
       }
       EXPECT_GT(stalled, 0);
     }},
    {Fault::kSlow, Expect::kExact, false,
     [](const World& w, const Outcome&) {
       EXPECT_FALSE(
           AnyAnswer(w, [](const auto& r) { return r.end.find("for 60 s") != std::string::npos; }));
     }},
    {Fault::kStall, Expect::kEither, false,
     [](const World& w, const Outcome&) {
       for (const auto& r : Answered(w)) {
         if (ByTheClient(r)) continue;
         EXPECT_NE(r.end.find(" for 60 s"), std::string::npos) << r.end;
         EXPECT_GE(*r.ended - r.at, seconds(60));
       }
     }},
    {Fault::kRedirect, Expect::kFails, false,
     [](const World& w, const Outcome&) {
       for (const auto& r : Answered(w)) EXPECT_EQ(r.answer, "307 (redirect)");
     },
     [](HostPlan& p) { p.redirect = 307; }},
    {Fault::kWholeForRange, Expect::kExact, false,
     [](const World& w, const Outcome&) {
       EXPECT_TRUE(
           AnyAnswer(w, [](const auto& r) { return Ranged(r) && r.answer.starts_with("200"); }));
     }},
    {Fault::kWrongRange, Expect::kExact},
    {Fault::kMultipart, Expect::kExact},
    {Fault::kOtherTotal, Expect::kExact},
    {Fault::kUnsatisfiable, Expect::kExact, false,
     [](const World& w, const Outcome&) {
       EXPECT_TRUE(AnyAnswer(w, [](const auto& r) { return r.answer.starts_with("416"); }));
     }},
    // Every answer is of one other file: that file is what the product gets.
    {Fault::kOtherTag, Expect::kExact, false,
     [](const World& w, const Outcome&) {
       const auto got = WholeVersion(w);
       ASSERT_TRUE(got);
       EXPECT_NE(got->etag, TheFile().etag);
       EXPECT_NE(got->seed, TheFile().seed);
     }},
    // Every answer names another length under the same tag: one of them whole, or none.
    {Fault::kOtherLength, Expect::kEither, false,
     [](const World& w, const Outcome& o) {
       if (o.result) {
         EXPECT_NE(WholeVersion(w)->size, kSize);
       }
     }},
    {Fault::kNoTag, Expect::kExact},
    // The host's packed bytes are all the product is ever sent: it keeps them as they came.
    {Fault::kGzip, Expect::kExact, false,
     [](const World& w, const Outcome&) {
       EXPECT_EQ(WholeVersion(w), Encoded(TheFile()));
       EXPECT_FALSE(AnyAnswer(w, Ranged));
     }},
};

TEST(SimHost, EachFaultDoesWhatItSaysAndTheRunEnds) {
  for (const FaultRow& row : kFaultRows) {
    SCOPED_TRACE(std::string(FaultName(row.fault)));
    HostPlan plan = HostPlan::Healthy(TheFile());
    plan.Chance(row.fault) = 1;
    if (row.tune) row.tune(plan);
    World w(plan);
    if (row.resumed) w.LeavePartial();
    const Outcome o = w.Get();
    ExpectConsistent(w, o);
    if (row.expect == Expect::kExact) {
      EXPECT_TRUE(o.result) << o.out;
    } else if (row.expect == Expect::kFails) {
      EXPECT_FALSE(o.result) << "the target is the file, with every answer faulty";
    }
    // The fault reached an answer: no row passes by playing nothing.
    EXPECT_TRUE(AnyAnswer(w, [&](const auto& r) { return r.fault == row.fault; }));
    if (row.check) row.check(w, o);
    if (::testing::Test::HasFailure()) return;
  }
}

// ---- The plan's other knobs ----

struct KnobRow {
  const char* what;
  std::function<void(HostPlan&)> tune;
  std::function<void(const World&, const Outcome&)> check;
};

const KnobRow kKnobRows[] = {
    {"one connection at most", [](HostPlan& p) { p.max_connections = 1; },
     [](const World& w, const Outcome& o) {
       EXPECT_TRUE(o.result);
       EXPECT_TRUE(AnyAnswer(w, [](const auto& r) { return r.answer == "503 over the cap"; }));
     }},
    {"no ranges", [](HostPlan& p) { p.ranges = false; },
     [](const World& w, const Outcome& o) {
       EXPECT_TRUE(o.result);
       EXPECT_FALSE(AnyAnswer(w, [](const auto& r) { return r.answer.starts_with("206"); }));
     }},
    {"a change after two requests, If-Range honoured",
     [](HostPlan& p) {
       p.versions.push_back({"\"v2\"", "", kSize, 0x777});
       p.switches = {{false, 2, 1}};
     },
     [](const World& w, const Outcome&) {
       EXPECT_TRUE(AnyAnswer(w, [](const auto& r) { return r.version.etag == "\"v2\""; }));
     }},
    {"a change after two requests, If-Range ignored",
     [](HostPlan& p) {
       p.if_range = false;
       p.versions.push_back({"\"v2\"", "", kSize - 1000, 0x777});
       p.switches = {{false, 2, 1}};
     },
     [](const World& w, const Outcome&) {
       // The new file's parts went out for the old file's ranges: 206s of another tag.
       EXPECT_TRUE(AnyAnswer(w, [](const auto& r) {
         return r.if_range == "\"v1\"" && r.version.etag == "\"v2\"" && r.answer.starts_with("206");
       }));
     }},
    {"a change back and forth in time, slowly",
     [](HostPlan& p) {
       p.rate_min = p.rate_max = 64 << 10;
       p.versions.push_back({"\"v2\"", "", kSize, 0x777});
       p.switches = {{true, 3000, 1}, {true, 6000, 0}};
     },
     [](const World& w, const Outcome&) {
       const auto rs = Answered(w);
       for (const auto& r : rs) {
         const auto t = r.at - SimClock::kStart;
         if (t < seconds(3)) {
           EXPECT_EQ(r.version.etag, "\"v1\"");
         }
         if (t >= seconds(3) && t < seconds(6)) {
           EXPECT_EQ(r.version.etag, "\"v2\"");
         }
         if (t >= seconds(6)) {
           EXPECT_EQ(r.version.etag, "\"v1\"");
         }
       }
     }},
};

TEST(SimHost, EachKnobDoesWhatItSaysAndTheRunEnds) {
  for (const KnobRow& row : kKnobRows) {
    SCOPED_TRACE(row.what);
    HostPlan plan = HostPlan::Healthy(TheFile());
    row.tune(plan);
    World w(plan);
    const Outcome o = w.Get();
    ExpectConsistent(w, o);
    row.check(w, o);
  }
}

// ---- Replay ----

std::uint64_t Fnv(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325;
  for (const char c : s) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3;
  return h;
}

// The trace of a whole run of a drawn plan, and the target it left.
std::pair<std::uint64_t, std::optional<std::string>> Replay(std::uint64_t seed) {
  Random rng(seed);
  World w(HostPlan::Draw(rng), rng.Next());
  std::string trace;
  w.host().Trace([&](std::string_view line) {
    trace += line;
    trace += '\n';
  });
  const Outcome o = w.Get();
  ExpectConsistent(w, o);
  return {Fnv(trace + o.out), w.Target()};
}

TEST(SimHost, TheSameSeedGivesTheSameRun) {
  for (const std::uint64_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    const auto first = Replay(seed);
    const auto second = Replay(seed);
    EXPECT_EQ(first.first, second.first);
    EXPECT_EQ(first.second, second.second);
  }
  EXPECT_NE(Replay(1).first, Replay(2).first);
}

TEST(SimHost, DrawnPlansEndConsistently) {
  for (std::uint64_t seed = 100; seed < 140; ++seed) {
    SCOPED_TRACE(seed);
    Random rng(seed);
    const HostPlan plan = HostPlan::Draw(rng);
    SCOPED_TRACE(plan.Text());
    World w(plan, rng.Next());
    const Outcome o = w.Get();
    ExpectConsistent(w, o);
    if (::testing::Test::HasFailure()) return;
  }
}

// ---- Interruptions ----

struct InterruptRow {
  const char* what;
  std::function<void(HostPlan&)> tune;
  milliseconds at;       // after the start of the run
  bool resumed = false;  // the run resumes a partial file
};

const InterruptRow kInterrupts[] = {
    {"before any answer", [](HostPlan&) {}, milliseconds(0)},
    {"mid-body", [](HostPlan& p) { p = Slow(p); }, milliseconds(2500)},
    {"in a pause the host asked for",
     [](HostPlan& p) {
       p.Chance(Fault::kUnavailable) = 1;
       p.retry_after = "30";
     },
     milliseconds(10000), true},
};

TEST(SimHost, AnInterruptedRunStopsThereAndTheNextOneResumes) {
  for (const InterruptRow& row : kInterrupts) {
    SCOPED_TRACE(row.what);
    HostPlan plan = HostPlan::Healthy(TheFile());
    row.tune(plan);
    World w(plan);
    if (row.resumed) w.LeavePartial();
    const TimePoint at = w.clock().Now() + row.at;
    const Outcome first = w.Get(at);
    ASSERT_TRUE(first.interrupted) << first.out;
    EXPECT_EQ(w.clock().Now(), at);
    EXPECT_EQ(w.host().running(), 0u);
    EXPECT_EQ(w.Target(), kOld);
    for (const auto& r : Answered(w)) EXPECT_LE(*r.ended, at);
    const std::size_t before = Answered(w).size();
    const std::int64_t sent = w.host().sent();

    w.host().SetPlan(HostPlan::Healthy(TheFile()));
    const Outcome second = w.Get();
    ASSERT_TRUE(second.result) << second.out;
    EXPECT_EQ(w.Target(), Content(TheFile().seed, kSize));
    // What the first run kept is not fetched again.
    if (sent > 0) {
      EXPECT_EQ(w.host().requests()[before].if_range, TheFile().etag);
      EXPECT_LE(w.host().sent(), kSize + (64 << 10) * 4);
    }
  }
}

}  // namespace
}  // namespace tarn::sim
