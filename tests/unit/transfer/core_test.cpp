// The transfer's core without a network, a disk or a clock: each test hands it events at times
// of its own and reads the commands it answers with. The test's own partial file is a set of
// missing bytes that the core's disk commands change as the real one would.
#include "pkg/transfer/core.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tarn::transfer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kKey = "http://files/model.zip";
constexpr const char* kTag = "\"v1\"";
constexpr std::int64_t kMiB = 1 << 20;

CoreOptions Options(int connections = 4) {
  CoreOptions o{.key = kKey};
  o.resume.retry_after_cap = 60s;
  o.split.connections = connections;
  o.split.threshold = 4 * kMiB;
  o.split.min_piece = 512 << 10;
  return o;
}

http::Header H(std::string name, std::string value) {
  return {std::move(name), std::move(value)};
}

// A 200 of the whole file as a host that serves ranges sends it.
Head Whole(std::int64_t total, std::string tag = kTag) {
  return Head::Of(200, total, {H("ETag", tag), H("Accept-Ranges", "bytes")});
}
// A 206 of exactly what `a` asked for.
Head PartOf(const Asked& a, std::string tag = kTag) {
  const std::int64_t last = a.last >= 0 ? a.last : a.total - 1;
  return Head::Of(206, last - a.from + 1,
                  {H("ETag", std::move(tag)),
                   H("Content-Range", "bytes " + std::to_string(a.from) + "-" +
                                          std::to_string(last) + "/" + std::to_string(a.total))});
}
Head Status(long status, std::string retry_after = "") {
  std::vector<http::Header> headers;
  if (!retry_after.empty()) headers.push_back(H("Retry-After", retry_after));
  return Head::Of(status, 0, headers);
}

http::Failure Cut() {
  return http::Failure{.kind = http::Failure::Kind::Body, .text = "unexpected EOF"};
}
http::Failure HangUp() {
  return http::Failure{.kind = http::Failure::Kind::Transport,
                       .text = "GET \"x\": the server closed the connection without answering",
                       .hung_up = true};
}

// The core with the test's partial file around it: carries out the disk commands (and the
// results they have) as the driver would, and keeps every other command for the test to read.
class World {
 public:
  explicit World(CoreOptions options = Options()) : core_(std::move(options), missing_) {}

  // An earlier run's record of a file of `total` bytes missing `holes`, or none.
  void Begin(std::optional<std::vector<fs::Span>> holes = std::nullopt,
             std::int64_t total = 64 * kMiB, std::string tag = kTag) {
    std::optional<fs::PartialRecord> record;
    if (holes) record = fs::PartialRecord{kKey, std::move(tag), total, fs::RangeSet(*holes)};
    Feed(Began{record, true, record ? total : 0});
  }

  void Feed(Event e) {
    std::optional<Event> next = std::move(e);
    while (next) {
      std::vector<Command> out;
      core_.Handle(now_, *next, out);
      next.reset();
      bool wrote = false;
      for (Command& c : out) {
        if (auto* w = std::get_if<Write>(&c)) {
          wrote = true;
          missing_.Cut({w->at, w->at + w->size});
          written_ += w->size;
          continue;
        }
        if (auto* a = std::get_if<Adopt>(&c)) {
          missing_ = a->record.missing;
          next = Done{};
        } else if (std::holds_alternative<StartOver>(c)) {
          missing_ = {};
          next = Done{};
        } else if (auto* k = std::get_if<Keep>(&c)) {
          missing_ = fs::RangeSet{{0, k->record.total}};
          next = Done{};
        } else if (std::holds_alternative<Reserve>(c) || std::holds_alternative<Commit>(c)) {
          next = Done{};
        } else if (auto* ask = std::get_if<Ask>(&c)) {
          asked_[ask->conn] = ask->asked;
        } else if (auto* cancel = std::get_if<Cancel>(&c)) {
          cancelled_.insert(cancel->conn);
        }
        log_.push_back(std::move(c));
      }
      if (wrote) next = Done{};
    }
  }

  // Time passes; the core is woken when it asked to be.
  void Wait(std::chrono::milliseconds d) {
    const TimePoint until = now_ + d;
    while (core_.Expiry() && *core_.Expiry() <= until) {
      now_ = *core_.Expiry();
      Feed(Woken{});
    }
    now_ = until;
  }

  // Connection `c` answers as `head` says, then sends `bytes` of its body.
  void Answer(ConnId c, const Head& head) {
    answered_.insert(c);
    Feed(Answered{c, head});
  }
  void Body(ConnId c, std::int64_t bytes) {
    // As libcurl does, in chunks of 16 KiB, until the connection is cancelled.
    for (std::int64_t sent = 0; sent < bytes && !cancelled_.contains(c);) {
      const std::int64_t n = std::min<std::int64_t>(16 << 10, bytes - sent);
      Feed(Arrived{c, n});
      sent += n;
    }
  }
  void End(ConnId c, std::optional<http::Failure> failure = std::nullopt) {
    if (!cancelled_.contains(c)) Feed(Ended{c, std::move(failure)});
  }
  // A 206 of all it asked for, whole.
  void Serve(ConnId c) {
    const Asked a = asked_.at(c);
    Answer(c, PartOf(a));
    const std::int64_t last = a.last >= 0 ? a.last : a.total - 1;
    Body(c, last - a.from + 1);
    End(c);
  }

  // The commands of type T since they were last taken, taken now.
  template <class T>
  std::vector<T> Take() {
    std::vector<T> out = Peek<T>();
    std::erase_if(log_, [](const Command& c) { return std::holds_alternative<T>(c); });
    return out;
  }
  // Time passes until the core asks for something (at most `most`).
  std::vector<Ask> WaitForAsks(std::chrono::seconds most = 600s) {
    const TimePoint end = now_ + most;
    while (Peek<Ask>().empty() && core_.Expiry() && *core_.Expiry() <= end) {
      now_ = *core_.Expiry();
      Feed(Woken{});
    }
    return Take<Ask>();
  }
  template <class T>
  std::vector<T> Peek() const {
    std::vector<T> out;
    for (const Command& c : log_) {
      if (const T* t = std::get_if<T>(&c)) out.push_back(*t);
    }
    return out;
  }
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const Line& l : Peek<Line>()) out.push_back(l.text);
    return out;
  }
  std::optional<Finish> Finished() const {
    const auto f = Peek<Finish>();
    if (f.empty()) return std::nullopt;
    return f.back();
  }

  Core core_;
  fs::RangeSet missing_;
  TimePoint now_{};
  std::vector<Command> log_;
  std::map<ConnId, Asked> asked_;
  std::set<ConnId> cancelled_;
  std::set<ConnId> answered_;
  std::int64_t written_ = 0;
};

std::string RangeOf(const Asked& a) {
  if (!a.ranged()) return a.validator.empty() ? "whole" : "whole of " + a.validator;
  return std::to_string(a.from) + "-" + (a.last >= 0 ? std::to_string(a.last) : "");
}

// What a run asks for first: the whole file fresh; the first missing range of a kept file it
// can vouch for, alone; past the end of a file whose every byte is on disk.
TEST(Core, TheFirstRequestFollowsWhatIsKept) {
  struct Row {
    std::string what;
    std::optional<std::vector<fs::Span>> holes;
    std::string tag;
    std::string asks;
    bool adopted;
  };
  const Row rows[] = {
      {"nothing kept", std::nullopt, kTag, "whole", false},
      {"a tail missing", std::vector<fs::Span>{{10 * kMiB, 64 * kMiB}}, kTag,
       std::to_string(10 * kMiB) + "-", true},
      {"holes", std::vector<fs::Span>{{kMiB, 2 * kMiB}, {5 * kMiB, 64 * kMiB}}, kTag,
       std::to_string(kMiB) + "-" + std::to_string(2 * kMiB - 1), true},
      {"every byte on disk", std::vector<fs::Span>{}, kTag, std::to_string(64 * kMiB) + "-", true},
      {"a weak tag vouches for nothing", std::vector<fs::Span>{{kMiB, 64 * kMiB}}, "W/\"w\"",
       "whole", false},
      {"nothing on disk that the record vouches for", std::vector<fs::Span>{{0, 64 * kMiB}}, kTag,
       "whole", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w;
    w.Begin(row.holes, 64 * kMiB, row.tag);
    const auto asks = w.Peek<Ask>();
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(RangeOf(asks[0].asked), row.asks);
    EXPECT_EQ(w.Peek<Adopt>().size(), row.adopted ? 1u : 0u);
    if (asks[0].asked.ranged()) {
      EXPECT_EQ(asks[0].asked.validator, kTag);
    }
  }
}

// A fresh big file served in ranges: kept, given its length, and asked for in fair closed
// ranges by the other connections at once; a small one stays one stream.
TEST(Core, AFreshBigFileSplitsAtItsFirstAnswer) {
  World w;
  w.Begin();
  w.Take<Ask>();
  w.Answer(0, Whole(64 * kMiB));
  EXPECT_EQ(w.Peek<Keep>().size(), 1u);
  EXPECT_EQ(w.Peek<Reserve>().size(), 1u);
  const auto asks = w.Take<Ask>();
  ASSERT_EQ(asks.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(asks[i].asked.from, (i + 1) * 16 * kMiB);
    EXPECT_EQ(asks[i].asked.last, (i + 2) * 16 * kMiB - 1);
  }
  // Each connection writes its share, and whatever the plan hands out next; the file goes in
  // place once all are written.
  w.Body(0, 16 * kMiB);
  std::vector<Ask> more = asks;
  for (int round = 0; !more.empty() && round < 20; ++round) {
    for (const auto& a : more) w.Serve(a.conn);
    more = w.Peek<Ask>();
    std::erase_if(more, [&](const Ask& a) { return w.answered_.contains(a.conn); });
  }
  EXPECT_TRUE(w.missing_.empty());
  EXPECT_EQ(w.Peek<Commit>().size(), 1u);
  ASSERT_TRUE(w.Finished());
  EXPECT_FALSE(w.Finished()->failure);

  World small;
  small.Begin();
  small.Answer(0, Whole(2 * kMiB));
  EXPECT_EQ(small.Peek<Ask>().size(), 1u) << "the first request alone";
  EXPECT_TRUE(small.Peek<Reserve>().empty());
}

// A range that fell short with nothing else running is asked for again after its pause, the
// attempt shown; a busy host's Retry-After is held to the cap in seconds, whatever its size.
TEST(Core, AShortRangeWaitsItsPauseAndSaysSo) {
  World w(Options(1));
  w.Begin(std::vector<fs::Span>{{10 * kMiB, 64 * kMiB}});
  w.Answer(0, PartOf(w.asked_.at(0)));
  w.Body(0, kMiB);
  EXPECT_EQ(w.Lines(), std::vector<std::string>{"Resuming the download at 10.49MB of 67.11MB"});
  w.Take<Ask>();
  w.Take<Line>();
  w.End(0, Cut());
  EXPECT_TRUE(w.Peek<Ask>().empty()) << "asked again before the pause";
  ASSERT_EQ(w.Lines().size(), 1u);
  EXPECT_EQ(w.Lines()[0],
            "Download interrupted at 11.53MB (unexpected EOF); resuming in 1s (attempt 1 of 5)");
  EXPECT_EQ(w.core_.Expiry(), w.now_ + 1s);
  w.Wait(1s);
  const auto again = w.Take<Ask>();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].asked.from, 11 * kMiB);

  // A day's Retry-After, and one that would overflow any finer unit, wait the cap.
  for (const char* long_one : {"86400", "18446744073709552"}) {
    SCOPED_TRACE(long_one);
    World busy(Options(1));
    busy.Begin(std::vector<fs::Span>{{10 * kMiB, 64 * kMiB}});
    busy.Answer(0, Status(503, long_one));
    EXPECT_EQ(busy.core_.Expiry(), busy.now_ + 60s);
    busy.Take<Ask>();
    busy.Wait(59s);
    EXPECT_TRUE(busy.Peek<Ask>().empty());
    busy.Wait(1s);
    EXPECT_EQ(busy.Peek<Ask>().size(), 1u);
  }
}

// No answer of a host makes the core ask without pause or end: whatever each request gets,
// the requests of a run are few and spaced, and the run ends.
TEST(Core, NoSequenceOfAnswersMakesAStorm) {
  struct Row {
    std::string what;
    std::optional<std::vector<fs::Span>> holes;
    std::function<void(World&, ConnId)> answer;
  };
  const Row rows[] = {
      {"a kept file confirmed past its end, refused with 503", std::vector<fs::Span>{},
       [](World& w, ConnId c) { w.Answer(c, Status(503)); }},
      {"a kept file confirmed past its end, refused with 429 and no pause", std::vector<fs::Span>{},
       [](World& w, ConnId c) { w.Answer(c, Status(429, "0")); }},
      {"ranges refused, every whole answer cut at 30 %",
       std::vector<fs::Span>{{10 * kMiB, 64 * kMiB}},
       [](World& w, ConnId c) {
         if (w.asked_.at(c).ranged()) return w.Answer(c, Status(503, "100000"));
         w.Answer(c, Whole(64 * kMiB));
         w.Body(c, 20 * kMiB);
         w.End(c, Cut());
       }},
      {"ranges answered 416, every whole answer cut at 30 %",
       std::vector<fs::Span>{{10 * kMiB, 64 * kMiB}},
       [](World& w, ConnId c) {
         if (w.asked_.at(c).ranged()) {
           return w.Answer(
               c, Head::Of(416, 0, {H("Content-Range", "bytes */67108864"), H("ETag", kTag)}));
         }
         w.Answer(c, Whole(64 * kMiB));
         w.Body(c, 20 * kMiB);
         w.End(c, Cut());
       }},
      {"a lone range that hangs up", std::vector<fs::Span>{{kMiB, 64 * kMiB}},
       [](World& w, ConnId c) {
         if (w.asked_.at(c).ranged()) return w.End(c, HangUp());
         w.Answer(c, Status(503));
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    World w(Options(1));
    w.Begin(row.holes);
    int requests = 0;
    int at_once = 0;  // requests that went without a pause after the one before
    TimePoint last{};
    for (int round = 0; round < 1000 && !w.Finished(); ++round) {
      const auto asks = w.WaitForAsks();
      if (asks.empty()) break;
      for (const Ask& a : asks) {
        if (requests > 0 && w.now_ - last < 1s) ++at_once;
        ++requests;
        last = w.now_;
        row.answer(w, a.conn);
      }
    }
    ASSERT_TRUE(w.Finished()) << "the run never ended";
    EXPECT_TRUE(w.Finished()->failure);
    EXPECT_LE(requests, 12);
    // One new start of the file a run may make at once; every other request waits.
    EXPECT_LE(at_once, 1);
  }
}

// A slow connection's span is asked again by a twin; a twin the host will not serve goes, and
// the next waits its pause; after two refused twins the next asks for the whole file.
TEST(Core, ATwinThatFailsIsFollowedByAnotherAfterAPause) {
  CoreOptions o = Options();
  o.split.min_piece = 8 * kMiB;  // no span here is worth halving: twins alone
  World w(o);
  w.Begin();
  w.Take<Ask>();
  w.Answer(0, Whole(32 * kMiB));
  const auto asks = w.Take<Ask>();
  ASSERT_EQ(asks.size(), 3u);
  for (const auto& a : asks) w.Answer(a.conn, PartOf(w.asked_.at(a.conn)));
  const ConnId slow = asks[0].conn;  // [8, 16) MiB
  // Three connections move 2 MiB a second and finish their 8 MiB in 4 s; one crawls. The
  // first connection free asks for the rest of the slow one's span, and only one does.
  for (int s = 0; s < 4; ++s) {
    w.Body(slow, 1 << 10);
    for (const ConnId c : {0, asks[1].conn, asks[2].conn}) w.Body(c, 2 * kMiB);
    if (s < 3) w.Wait(1s);
  }
  w.End(asks[1].conn);
  w.End(asks[2].conn);
  auto twin = w.Take<Ask>();
  ASSERT_EQ(twin.size(), 1u);
  EXPECT_EQ(RangeOf(twin[0].asked),
            std::to_string(8 * kMiB + (4 << 10)) + "-" + std::to_string(16 * kMiB - 1));
  w.Take<Cancel>();
  for (int refusal = 0; refusal < 2; ++refusal) {
    SCOPED_TRACE("refusal " + std::to_string(refusal));
    w.Answer(twin[0].conn, Whole(32 * kMiB));  // the host ignores the range
    EXPECT_EQ(w.Take<Cancel>().size(), 1u) << "the twin goes, nothing else";
    EXPECT_TRUE(w.Peek<Ask>().empty()) << "a twin again without a pause";
    twin = w.WaitForAsks();
    ASSERT_EQ(twin.size(), 1u);
    EXPECT_GE(w.now_ - TimePoint{}, 3s + (refusal + 1) * 1s);
  }
  EXPECT_EQ(twin[0].asked.ranged(), false) << "after two refusals the twin asks the whole file";
  EXPECT_EQ(twin[0].asked.validator, kTag);
  // That twin streams the file, dropping what is on disk, and wins the race to the end.
  w.Answer(twin[0].conn, Whole(32 * kMiB));
  w.Body(twin[0].conn, 16 * kMiB);
  const auto cancelled = w.Take<Cancel>();
  EXPECT_TRUE(std::any_of(cancelled.begin(), cancelled.end(), [&](const Cancel& c) {
    return c.conn == slow;
  })) << "the slow one lost";
  EXPECT_TRUE(w.missing_.Within({0, 16 * kMiB}).empty());
}

// Every byte on disk from answers of the host is the file, whatever the phase the run was
// in: a resumed run whose ranges the host answers with the whole file twice streams it and
// commits.
TEST(Core, EveryByteOnDiskFromTheHostIsCommitted) {
  World w(Options(1));
  w.Begin(std::vector<fs::Span>{{kMiB, 2 * kMiB}, {5 * kMiB, 64 * kMiB}});
  w.Take<Ask>();
  w.Answer(0, Whole(64 * kMiB));  // asked for the first hole, sent the whole file
  const auto again = w.WaitForAsks();
  ASSERT_EQ(again.size(), 1u);
  w.Answer(again[0].conn, Whole(64 * kMiB));
  w.Body(again[0].conn, 64 * kMiB);
  EXPECT_TRUE(w.missing_.empty());
  EXPECT_EQ(w.written_, 60 * kMiB) << "only the holes are written";
  w.End(again[0].conn);
  EXPECT_EQ(w.Peek<Commit>().size(), 1u);
}

// Every byte arrived, then the answer went wrong: the file goes in place only once the host
// confirms it, past its end or, refused there, by the whole file's head; refused that too, the
// run fails and keeps the file.
TEST(Core, AnEndThatCannotBeConfirmedIsNeverCommittedUnconfirmed) {
  for (const long whole_status : {200L, 403L}) {
    SCOPED_TRACE(whole_status);
    World w(Options(1));
    w.Begin(std::vector<fs::Span>{{60 * kMiB, 64 * kMiB}});
    const Ask first = w.Take<Ask>().front();
    w.Answer(first.conn, PartOf(first.asked));
    w.Body(first.conn, 4 * kMiB);
    w.End(first.conn, Cut());  // every byte is on disk, then the connection broke
    auto end_check = w.WaitForAsks();
    ASSERT_EQ(end_check.size(), 1u);
    EXPECT_EQ(RangeOf(end_check[0].asked), std::to_string(64 * kMiB) + "-");
    w.Answer(end_check[0].conn, Status(302));
    EXPECT_TRUE(w.Peek<Commit>().empty()) << "committed unconfirmed";
    auto whole = w.WaitForAsks();
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(RangeOf(whole[0].asked), std::string("whole of ") + kTag);
    w.Answer(whole[0].conn, whole_status == 200 ? Whole(64 * kMiB) : Status(whole_status));
    EXPECT_EQ(w.Peek<Commit>().size(), whole_status == 200 ? 1u : 0u);
    ASSERT_TRUE(w.Finished());
    EXPECT_EQ(w.Finished()->failure.has_value(), whole_status != 200);
    EXPECT_FALSE(w.Peek<StartOver>().size()) << "the complete file thrown away";
  }
}

// The ETA of a split download: the slowest span, a twin pair counted once by its faster half.
TEST(Core, TheEtaCountsATwinPairByItsFasterHalf) {
  World w;
  w.Begin();
  w.Take<Ask>();
  w.Answer(0, Whole(64 * kMiB));
  const auto asks = w.Take<Ask>();
  for (const auto& a : asks) w.Answer(a.conn, PartOf(w.asked_.at(a.conn)));
  for (int i = 0; i < 2; ++i) {
    w.Body(0, 4 * kMiB);
    for (const auto& a : asks) w.Body(a.conn, 4 * kMiB);
    w.Wait(1s);
  }
  const auto eta = w.Take<Eta>();
  ASSERT_FALSE(eta.empty());
  // 8 MiB left of each 16 MiB share, at 4 MiB a second: 2 s.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(eta.back().left), 2000ms);
}

// How a transfer's end reads: a fresh run that reaches nothing shows the network hint as it
// stands; a run that has shown its tracker fails as a failed copy.
TEST(Core, AFreshRunThatReachesNothingFailsWithTheNetworkHint) {
  World w;
  w.Begin();
  w.End(0, http::Failure{.kind = http::Failure::Kind::Transport, .text = "GET \"x\": refused"});
  ASSERT_TRUE(w.Finished());
  EXPECT_EQ(w.Finished()->failure,
            "Please check your network connection or configured domain name");
}

}  // namespace
}  // namespace tarn::transfer
