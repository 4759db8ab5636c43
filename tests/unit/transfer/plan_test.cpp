#include "pkg/transfer/plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarn::transfer {

// Found by argument-dependent lookup, so failures print spans and grants readably.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "[" << s.start << "," << s.end << ")";
}
void PrintTo(const RangeSet& set, std::ostream* os) {
  *os << "{";
  for (const Span& s : set) PrintTo(s, os);
  *os << "}";
}

namespace {

using Id = SegmentPlan::Id;
using Grant = SegmentPlan::Grant;
using Time = tarn::TimePoint;

// A grant as the driver sees it: and the running connection whose span it cut short, if any.
struct Granted {
  Id id;
  Span span;
  std::optional<Id> shortened;
  friend bool operator==(const Granted&, const Granted&) = default;
};
void PrintTo(const Granted& g, std::ostream* os) {
  *os << "{id " << g.id << " ";
  tarn::transfer::PrintTo(g.span, os);
  if (g.shortened) *os << " shortens " << *g.shortened;
  *os << "}";
}

// A plan driven through here is checked after every call against the test's own account of
// which bytes were written (the file's, as the partial file would keep it) and of each
// connection's end as the grants announced it, kept apart from the plan's: a byte written
// twice, a grant over a byte someone else holds, a cut below the least piece or a connection
// shortened behind its position fails the test where it happens.
class Watched {
 public:
  Watched(std::vector<Span> missing, int connections, std::int64_t min_piece)
      : plan_(RangeSet(missing), connections, min_piece),
        min_piece_(min_piece),
        missing_(missing),
        last_allowed_(plan_.allowed()) {
    Check();
  }

  const SegmentPlan& plan() const { return plan_; }
  const RangeSet& missing() const { return missing_; }
  // Each running connection's end as the grants and shortenings announced it.
  const std::map<Id, std::int64_t>& ends() const { return ends_; }
  bool written_all() const { return missing_.empty(); }
  std::int64_t position(Id id) const { return plan_.position(id, missing_); }

  std::optional<Granted> Next() {
    const int running = plan_.running();
    const RangeSet unassigned = Unassigned();
    const std::map<Id, std::int64_t> ends_before = ends_;
    std::optional<Grant> g = plan_.Next(missing_, now_, {});
    if (!g) {
      if (running < plan_.allowed()) {
        // Nothing worth handing out: nothing unassigned, nothing long enough to halve.
        EXPECT_TRUE(unassigned.empty()) << "a free connection was refused unassigned bytes";
        for (const auto& [id, end] : ends_) {
          EXPECT_LT((end - position(id)) / 2, min_piece_)
              << "connection " << id << " has enough ahead to share";
        }
      }
      Check();
      return std::nullopt;
    }
    EXPECT_LT(running, plan_.allowed()) << "granted beyond the count";
    EXPECT_TRUE(seen_.insert(g->id).second) << "id " << g->id << " granted twice";
    EXPECT_GT(g->span.size(), 0);
    EXPECT_FALSE(g->twin) << "a twin without a pace";
    // The running connection whose end moved, if any: at most one, and only back.
    std::optional<Id> shortened;
    for (const auto& [id, end] : ends_before) {
      if (plan_.span(id).end == end) continue;
      EXPECT_FALSE(shortened) << "two connections shortened by one grant";
      shortened = id;
    }
    if (shortened) {
      const std::int64_t old_end = ends_before.at(*shortened);
      const std::int64_t at = position(*shortened);
      EXPECT_EQ(plan_.span(*shortened).end, g->span.start);
      EXPECT_GE(g->span.start - at, min_piece_) << "victim left less than the least piece";
      EXPECT_GE(g->span.size(), min_piece_) << "split off less than the least piece";
      EXPECT_LE(g->span.end, old_end);
      const std::int64_t beyond = old_end - g->span.end;
      EXPECT_TRUE(beyond == 0 || beyond >= min_piece_) << "left an unassigned crumb of " << beyond;
      EXPECT_TRUE(unassigned.empty()) << "took from a running connection before the unassigned";
      ends_[*shortened] = g->span.start;
    } else if (unassigned.empty()) {
      ADD_FAILURE() << "a grant from nothing unassigned";
    } else {
      // The first unassigned span, whole or cut so that both pieces are worth a connection.
      const Span first = unassigned.front();
      EXPECT_EQ(g->span.start, first.start) << "not the first unassigned span";
      EXPECT_LE(g->span.end, first.end);
      if (g->span.end < first.end) {
        EXPECT_GE(g->span.size(), min_piece_);
        EXPECT_GE(first.end - g->span.end, min_piece_);
      }
    }
    ends_[g->id] = g->span.end;
    Check();
    return Granted{g->id, g->span, shortened};
  }

  Id Adopt(Span span) {
    const Id id = plan_.AdoptRunning(span, missing_);
    EXPECT_TRUE(seen_.insert(id).second) << "id " << id << " given twice";
    ends_[id] = span.end;
    Check();
    return id;
  }

  // Connection `id` writes `bytes` more at its position, as the partial file takes them.
  void Advanced(Id id, std::int64_t bytes) {
    const std::int64_t at = position(id);
    const Span written{at, at + bytes};
    EXPECT_TRUE(missing_.Holds(written))
        << "connection " << id << " wrote bytes not missing at " << at;
    EXPECT_LE(written.end, plan_.span(id).end) << "connection " << id << " wrote past its span";
    missing_.Cut(written);
    Check();
  }

  // Writes the rest of the connection's span and finishes it.
  void Complete(Id id) {
    Advanced(id, plan_.span(id).end - position(id));
    EXPECT_EQ(plan_.Finished(id, missing_), std::nullopt);
    ends_.erase(id);
    Check();
  }

  void GiveBack(Id id, bool refused) {
    const int allowed = plan_.allowed();
    plan_.GiveBack(id, missing_, now_, refused);
    ends_.erase(id);
    EXPECT_EQ(plan_.allowed(), refused ? std::max(allowed - 1, 1) : allowed);
    Check();
  }

  void NoMore() {
    plan_.NoMoreConnections();
    EXPECT_EQ(plan_.allowed(), std::max(plan_.running(), 1));
    Check();
  }

 private:
  // What no running connection holds: the missing bytes less each [position, end). Every
  // such span must lie within what is missing and clear of the others.
  RangeSet Unassigned() {
    RangeSet rest = missing_;
    for (const auto& [id, end] : ends_) {
      const Span ahead{position(id), end};
      EXPECT_TRUE(rest.Holds(ahead))
          << "connection " << id << " holds bytes written or held by another";
      rest.Cut(ahead);
    }
    return rest;
  }

  void Check() {
    EXPECT_EQ(plan_.running(), static_cast<int>(ends_.size()));
    for (const auto& [id, end] : ends_) {
      const Span s = plan_.span(id);
      const std::int64_t at = position(id);
      EXPECT_EQ(s.end, end) << "connection " << id << " was shortened unannounced";
      EXPECT_LE(s.start, at);
      EXPECT_LE(at, s.end) << "connection " << id << " is past its end";
      // Written in order from its start: what is missing of its span is all ahead of it.
      EXPECT_EQ(missing_.Within(s), RangeSet({{at, s.end}})) << "connection " << id;
    }
    EXPECT_EQ(plan_.Unassigned(missing_), Unassigned());
    EXPECT_GE(plan_.allowed(), 1);
    EXPECT_LE(plan_.allowed(), last_allowed_) << "the count grew";
    EXPECT_LE(plan_.running(), plan_.allowed());
    last_allowed_ = plan_.allowed();
    EXPECT_EQ(plan_.done(missing_), missing_.empty() && ends_.empty());
  }

  SegmentPlan plan_;
  std::int64_t min_piece_;
  RangeSet missing_;  // what has not been written, by the test's account
  std::map<Id, std::int64_t> ends_;
  std::set<Id> seen_;
  int last_allowed_;
  const Time now_{};
};

// One event of a scenario, or what must hold after the events before it.
struct Step {
  enum Kind {
    kNext,
    kAdopt,
    kAdvance,
    kComplete,
    kGiveBack,
    kRefuse,
    kNoMore,
    kMissing,
    kSpan,
    kAllowed,
    kDone
  } kind = kNext;
  Id id = 0;
  std::int64_t bytes = 0;
  Span span;
  std::optional<Granted> grant;
  std::vector<Span> spans;
};

Step Make(Step::Kind kind, Id id = 0, std::int64_t bytes = 0, Span span = {}) {
  Step s;
  s.kind = kind;
  s.id = id;
  s.bytes = bytes;
  s.span = span;
  return s;
}
Step Next(Id id, Span span, std::optional<Id> shortened = std::nullopt) {
  Step s = Make(Step::kNext);
  s.grant = Granted{id, span, shortened};
  return s;
}
Step NoGrant() {
  return Make(Step::kNext);
}
Step Adopt(Span span, Id id) {
  return Make(Step::kAdopt, id, 0, span);
}
Step Advance(Id id, std::int64_t bytes) {
  return Make(Step::kAdvance, id, bytes);
}
Step Complete(Id id) {
  return Make(Step::kComplete, id);
}
Step GiveBack(Id id) {
  return Make(Step::kGiveBack, id);
}
Step Refuse(Id id) {
  return Make(Step::kRefuse, id);
}
Step NoMore() {
  return Make(Step::kNoMore);
}
Step Missing(std::vector<Span> spans) {
  Step s = Make(Step::kMissing);
  s.spans = std::move(spans);
  return s;
}
Step SpanOf(Id id, Span span) {
  return Make(Step::kSpan, id, 0, span);
}
Step Allowed(int count) {
  return Make(Step::kAllowed, 0, count);
}
Step Done(bool done) {
  return Make(Step::kDone, 0, done ? 1 : 0);
}

struct Scenario {
  std::string name;
  std::vector<Span> missing;
  int connections;
  std::int64_t min_piece;
  std::vector<Step> steps;
};

void PrintTo(const Scenario& s, std::ostream* os) {
  *os << s.name;
}

void Play(const Scenario& s) {
  Watched w(s.missing, s.connections, s.min_piece);
  for (size_t i = 0; i < s.steps.size() && !::testing::Test::HasFailure(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const Step& step = s.steps[i];
    switch (step.kind) {
      case Step::kNext:
        EXPECT_EQ(w.Next(), step.grant);
        break;
      case Step::kAdopt:
        EXPECT_EQ(w.Adopt(step.span), step.id);
        break;
      case Step::kAdvance:
        w.Advanced(step.id, step.bytes);
        break;
      case Step::kComplete:
        w.Complete(step.id);
        break;
      case Step::kGiveBack:
      case Step::kRefuse:
        w.GiveBack(step.id, step.kind == Step::kRefuse);
        break;
      case Step::kNoMore:
        w.NoMore();
        break;
      case Step::kMissing:
        EXPECT_EQ(w.missing(), step.spans);
        break;
      case Step::kSpan:
        EXPECT_EQ(w.plan().span(step.id), step.span);
        break;
      case Step::kAllowed:
        EXPECT_EQ(w.plan().allowed(), step.bytes);
        break;
      case Step::kDone:
        EXPECT_EQ(w.plan().done(w.missing()), step.bytes == 1);
        break;
    }
  }
}

class SegmentPlanScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(SegmentPlanScenario, GrantsAndSpans) {
  Play(GetParam());
}

const Scenario kScenarios[] = {
    {"EvenSplitOfAWholeFile",
     {{0, 800}},
     8,
     10,
     {Next(0, {0, 100}), Next(1, {100, 200}), Next(2, {200, 300}), Next(3, {300, 400}),
      Next(4, {400, 500}), Next(5, {500, 600}), Next(6, {600, 700}), Next(7, {700, 800}), NoGrant(),
      Missing({{0, 800}}), Complete(3),
      // All have 100 ahead: the first in the file gives half.
      Next(8, {50, 100}, 0), Complete(8), Complete(0), Complete(7), Complete(1), Complete(2),
      Complete(4), Complete(6), Complete(5), Done(true), NoGrant()}},
    // Rounding the share down would leave a ninth crumb for a connection to wait on.
    {"LengthTheCountDoesNotDivide",
     {{0, 803}},
     8,
     10,
     {Next(0, {0, 101}), Next(1, {101, 202}), Next(2, {202, 303}), Next(3, {303, 404}),
      Next(4, {404, 505}), Next(5, {505, 606}), Next(6, {606, 707}), Next(7, {707, 803}),
      NoGrant()}},
    {"ResumedFileWithThreeMissingSpans",
     {{0, 100}, {300, 350}, {600, 1000}},
     8,
     10,
     {Next(0, {0, 69}), Next(1, {69, 100}), Next(2, {300, 350}), Next(3, {600, 669}),
      Next(4, {669, 738}), Next(5, {738, 807}), Next(6, {807, 876}), Next(7, {876, 945}), NoGrant(),
      Missing({{0, 100}, {300, 350}, {600, 1000}}), Complete(2), Missing({{0, 100}, {600, 1000}}),
      // What is unassigned goes before any running connection is cut.
      Next(8, {945, 1000}), NoGrant()}},
    {"NothingMissingIsDoneAtOnce", {}, 8, 10, {Done(true), NoGrant(), Missing({})}},
    {"FileBelowTwiceTheLeastPieceIsOneGrant",
     {{0, 19}},
     8,
     10,
     {Next(0, {0, 19}), NoGrant(), Advance(0, 1), NoGrant(), Complete(0), Done(true), NoGrant()}},
    {"FileOfTwiceTheLeastPieceSplitsInTwo",
     {{0, 20}},
     8,
     10,
     {Next(0, {0, 10}), Next(1, {10, 20}), NoGrant()}},
    {"EarlyFinisherTakesHalfOfTheLargestAhead",
     {{0, 400}},
     4,
     10,
     {Next(0, {0, 100}), Next(1, {100, 200}), Next(2, {200, 300}), Next(3, {300, 400}),
      Advance(0, 11), Advance(2, 30), Complete(1), Next(4, {350, 400}, 3), SpanOf(3, {300, 350}),
      Complete(3),
      // 89 ahead of connection 0: it keeps 44, the new one takes 45.
      Next(5, {55, 100}, 0), SpanOf(0, {0, 55}), Missing({{11, 100}, {230, 300}, {350, 400}}),
      NoGrant()}},
    {"NoStealingBelowTheLeastPiece",
     {{0, 400}},
     4,
     30,
     {Next(0, {0, 100}), Next(1, {100, 200}), Next(2, {200, 300}), Next(3, {300, 400}),
      Advance(0, 45), Advance(2, 41), Advance(3, 40), Complete(1),
      // Only connection 3, with 60 ahead, has two halves of 30.
      Next(4, {370, 400}, 3), Complete(4), NoGrant(), SpanOf(0, {0, 100}), SpanOf(2, {200, 300}),
      SpanOf(3, {300, 370})}},
    {"DroppedConnectionIsGrantedAgain",
     {{0, 400}},
     4,
     10,
     {Next(0, {0, 100}), Next(1, {100, 200}), Next(2, {200, 300}), Next(3, {300, 400}),
      Advance(2, 30), GiveBack(2), Missing({{0, 200}, {230, 400}}), Allowed(4), Next(4, {230, 300}),
      NoGrant()}},
    // The rest of connection 7 and the unassigned tail are one span again, cut to the share.
    {"GivenBackRestJoinsTheUnassignedSpanItTouches",
     {{0, 100}, {300, 350}, {600, 1000}},
     8,
     10,
     {Next(0, {0, 69}), Next(1, {69, 100}), Next(2, {300, 350}), Next(3, {600, 669}),
      Next(4, {669, 738}), Next(5, {738, 807}), Next(6, {807, 876}), Next(7, {876, 945}),
      Advance(7, 24), GiveBack(7), Next(8, {900, 969}), NoGrant(), Complete(0),
      Next(9, {969, 1000}), NoGrant()}},
    {"RefusedConnectionLowersTheCount",
     {{0, 400}},
     4,
     10,
     {Next(0, {0, 100}), Next(1, {100, 200}), Next(2, {200, 300}), Next(3, {300, 400}), Refuse(3),
      Allowed(3), Missing({{0, 400}}), NoGrant(), Complete(0), Next(4, {300, 400}), NoGrant(),
      // A drop that is no refusal keeps the count.
      GiveBack(1), Allowed(3), Next(5, {100, 200}), Refuse(2), Allowed(2), Refuse(4), Allowed(1),
      Refuse(5), Allowed(1), Next(6, {100, 200}), NoGrant()}},
    {"NoMoreConnectionsLetsTheRunningOnesTakeTheRest",
     {{0, 800}},
     8,
     10,
     {Next(0, {0, 100}), Next(1, {100, 200}), Next(2, {200, 300}), GiveBack(1), NoMore(),
      Allowed(2), NoGrant(), Complete(0), Next(3, {100, 200}), NoGrant(), Complete(2),
      Next(4, {300, 400}), NoGrant(), Missing({{100, 200}, {300, 800}})}},
    {"NoMoreConnectionsWithNoneRunningLeavesOne",
     {{0, 100}},
     4,
     10,
     {Next(0, {0, 25}), GiveBack(0), NoMore(), Allowed(1), Next(1, {0, 25}), NoGrant()}},
    {"AdoptedWholeFileAnswerIsCutToItsShare",
     {{0, 800}},
     8,
     10,
     {Adopt({0, 800}, 0), Advance(0, 5), SpanOf(0, {0, 800}), Next(1, {100, 200}, 0),
      SpanOf(0, {0, 100}), Next(2, {200, 300}), Next(3, {300, 400}), Next(4, {400, 500}),
      Next(5, {500, 600}), Next(6, {600, 700}), Next(7, {700, 800}), NoGrant(),
      Missing({{5, 800}})}},
    {"AdoptedAnswerWithOneConnectionFetchesTheWholeFile",
     {{0, 800}},
     1,
     10,
     {Adopt({0, 800}, 0), NoGrant(), SpanOf(0, {0, 800}), Complete(0), Done(true)}},
    // 705 ahead at 95: the share's end at 100 is too close, so the rest is halved.
    {"AdoptedAnswerPastItsShareIsHalved",
     {{0, 800}},
     8,
     10,
     {Adopt({0, 800}, 0), Advance(0, 95), Next(1, {447, 800}, 0), SpanOf(0, {0, 447})}},
    {"AdoptedAnswerAfterNoMoreConnectionsKeepsItsWholeSpan",
     {{0, 800}},
     8,
     10,
     {Adopt({0, 800}, 0), NoMore(), Allowed(1), NoGrant(), SpanOf(0, {0, 800})}},
};

INSTANTIATE_TEST_SUITE_P(, SegmentPlanScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return info.param.name; });

// A driver's fault ends the process instead of corrupting the file.
TEST(SegmentPlanMisuse, EndsTheProcess) {
  struct Case {
    std::string what;
    std::function<void(SegmentPlan&, RangeSet&)> misuse;
    std::string message;
  };
  const Case cases[] = {
      {"finished short",
       [](SegmentPlan& p, RangeSet& m) {
         Id id = p.Next(m, {}, {})->id;
         m.Cut({0, 99});
         p.Finished(id, m);
       },
       "finished before the end"},
      {"extended short",
       [](SegmentPlan& p, RangeSet& m) {
         p.Extend(p.Next(m, {}, {})->id, m, 100, [](Id) { return true; });
       },
       "extended before its span's end"},
      {"unknown id", [](SegmentPlan& p, RangeSet& m) { p.GiveBack(3, m, {}, false); },
       "no running connection"},
      {"finished twice",
       [](SegmentPlan& p, RangeSet& m) {
         Id id = p.Next(m, {}, {})->id;
         m.Cut({0, 100});
         p.Finished(id, m);
         p.Finished(id, m);
       },
       "no running connection"},
      {"adopted inside a span",
       [](SegmentPlan& p, RangeSet& m) {
         p.AdoptRunning({10, 100}, m);
       },
       "adopted span"},
  };
  auto misuse = [](const Case& c) {
    RangeSet missing{{0, 100}};
    SegmentPlan plan(missing, 1, 10);
    c.misuse(plan, missing);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_DEATH(misuse(c), c.message);
  }
}

// Random runs: random missing spans, counts and least pieces, some adopting a first answer,
// then random grants, writes, finishes, drops, refusals and stops, each run then driven to
// the end. Seeded, so a failure names a run that repeats.
TEST(SegmentPlanProperty, RandomRunsKeepEveryInvariantAndFinish) {
  std::mt19937_64 rng(0x5e9e47);
  auto uniform = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  for (int run = 0; run < 600 && !::testing::Test::HasFailure(); ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::int64_t length = uniform(1, 5000);
    std::vector<Span> missing;
    if (uniform(0, 1) == 0) {
      missing.push_back({0, length});
    } else {
      std::vector<std::int64_t> cuts;
      for (std::int64_t i = uniform(1, 5) * 2; i > 0; --i) cuts.push_back(uniform(0, length));
      std::sort(cuts.begin(), cuts.end());
      for (size_t i = 0; i + 1 < cuts.size(); i += 2) missing.push_back({cuts[i], cuts[i + 1]});
    }
    Watched w(missing, static_cast<int>(uniform(1, 16)),
              uniform(1, std::max<std::int64_t>(1, length / 16)));

    auto random_running = [&]() -> std::optional<Id> {
      if (w.ends().empty()) return std::nullopt;
      auto it = w.ends().begin();
      std::advance(it, uniform(0, static_cast<std::int64_t>(w.ends().size()) - 1));
      return it->first;
    };
    auto ahead = [&](Id id) { return w.plan().span(id).end - w.position(id); };

    const RangeSet normalized(missing);
    if (!normalized.empty() && uniform(0, 2) == 0) {
      const Span first = normalized.front();
      const std::int64_t end = uniform(0, 1) ? first.end : uniform(first.start + 1, first.end);
      const Id id = w.Adopt({first.start, end});
      w.Advanced(id, uniform(0, uniform(0, 1) ? ahead(id) : ahead(id) / 16));
      // As a driver does: the other connections start at once.
      for (std::int64_t i = uniform(0, 3); i > 0; --i) w.Next();
    }
    for (int step = 0; step < 300 && !w.plan().done(w.missing()) && !::testing::Test::HasFailure();
         ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const std::int64_t roll = uniform(0, 99);
      std::optional<Id> id = random_running();
      if (roll < 30 || !id) {
        w.Next();
      } else if (roll < 75) {
        w.Advanced(*id, uniform(0, ahead(*id)));
      } else if (roll < 88) {
        w.Complete(*id);
      } else if (roll < 98) {
        w.GiveBack(*id, uniform(0, 1) == 1);
      } else {
        w.NoMore();
      }
    }
    // To the end: whatever state the run was left in, the plan hands out every missing byte.
    for (int round = 0;
         round < 10000 && !w.plan().done(w.missing()) && !::testing::Test::HasFailure(); ++round) {
      while (w.Next()) {
      }
      ASSERT_GT(w.plan().running(), 0) << "bytes missing, none running, and nothing granted";
      w.Complete(w.ends().begin()->first);
    }
    EXPECT_TRUE(w.plan().done(w.missing()));
    EXPECT_TRUE(w.written_all());
  }
}

// What an answer that runs to the end of the file does once its span is written: it goes on
// with the bytes after it, up to the first connection that writes, taking over one still
// waiting for its answer on the way; past bytes on disk it takes the next missing ones; where
// another connection writes what follows, or its own answer ends, it is done.
TEST(SegmentPlanExtend, AnAnswerThatRunsOnTakesWhatNoOneElseCan) {
  const auto all_write = [](Id) { return true; };
  {
    SCOPED_TRACE("the rest given back by a refused connection");
    RangeSet missing{{0, 400}};
    SegmentPlan plan(missing, 4, 10);
    const Id first = plan.AdoptRunning({0, 400}, missing);
    const Id second = plan.Next(missing, {}, {})->id;  // cuts the first back to [0, 100)
    EXPECT_EQ(plan.span(first), (Span{0, 100}));
    plan.Next(missing, {}, {});
    plan.Next(missing, {}, {});
    plan.GiveBack(second, missing, {}, true);
    missing.Cut({0, 100});
    EXPECT_EQ(plan.Extend(first, missing, 400, all_write).span, (Span{0, 200}));
  }
  {
    SCOPED_TRACE("a connection there that writes: done");
    RangeSet missing{{0, 400}};
    SegmentPlan plan(missing, 2, 10);
    const Id first = plan.AdoptRunning({0, 400}, missing);
    plan.Next(missing, {}, {});
    missing.Cut({0, 200});
    const auto ext = plan.Extend(first, missing, 400, all_write);
    EXPECT_EQ(ext.span, std::nullopt);
    EXPECT_TRUE(ext.taken.empty());
    EXPECT_EQ(plan.running(), 1);
  }
  {
    SCOPED_TRACE("a connection there still waiting for its answer: taken over");
    RangeSet missing{{0, 400}};
    SegmentPlan plan(missing, 2, 10);
    const Id first = plan.AdoptRunning({0, 400}, missing);
    const Id second = plan.Next(missing, {}, {})->id;
    missing.Cut({0, 200});
    const auto ext = plan.Extend(first, missing, 400, [&](Id id) { return id != second; });
    EXPECT_EQ(ext.span, (Span{0, 400}));
    EXPECT_EQ(ext.taken, std::vector<Id>{second});
    EXPECT_EQ(plan.running(), 1);
  }
  {
    SCOPED_TRACE("an answer that ends with its span");
    RangeSet missing{{100, 200}, {300, 400}};
    SegmentPlan plan(missing, 1, 10);
    const auto g = plan.Next(missing, {}, {});
    ASSERT_TRUE(g);
    EXPECT_EQ(g->span, (Span{100, 200}));
    missing.Cut({100, 200});
    EXPECT_EQ(plan.Extend(g->id, missing, 200, all_write).span, std::nullopt)
        << "no going past its answer";
  }
  {
    SCOPED_TRACE("streaming past bytes on disk");
    RangeSet missing{{100, 200}, {300, 400}};
    SegmentPlan plan(missing, 1, 10);
    const auto g = plan.Next(missing, {}, {});
    missing.Cut({100, 200});
    EXPECT_EQ(plan.Extend(g->id, missing, 400, all_write).span, (Span{300, 400}));
    EXPECT_EQ(plan.position(g->id, missing), 300);
  }
}

// A connection far below the typical rate has the rest of its span asked for again by an idle
// one; whichever writes a byte first writes it, and the first to the end wins, cancelling the
// other. A connection not yet timed, or fast enough, is left alone.
TEST(SegmentPlanTwin, ASlowConnectionIsRelievedAndTheFirstToFinishWins) {
  RangeSet missing{{0, 400}};
  SegmentPlan plan(missing, 4, 100);
  const Id a = plan.Next(missing, {}, {})->id;  // [0, 100)
  const Id b = plan.Next(missing, {}, {})->id;  // [100, 200)
  const Id c = plan.Next(missing, {}, {})->id;  // [200, 300)
  const Id d = plan.Next(missing, {}, {})->id;  // [300, 400)
  missing.Cut({0, 100});
  plan.Finished(a, missing);
  missing.Cut({200, 300});
  plan.Finished(c, missing);
  missing.Cut({100, 110});
  missing.Cut({300, 350});
  // Nothing is unassigned, nothing is worth halving: without a pace no grant.
  EXPECT_EQ(plan.Next(missing, {}, {}), std::nullopt);
  SegmentPlan::Pace pace{.rate = {{b, 1000}, {d, 900}}, .typical = 1000};
  EXPECT_EQ(plan.Next(missing, {}, pace), std::nullopt) << "neither is slow";
  pace.rate[b] = 10;
  const auto twin = plan.Next(missing, {}, pace);
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->twin, b);
  EXPECT_EQ(twin->span, (Span{110, 200}));
  EXPECT_EQ(plan.Next(missing, {}, pace), std::nullopt) << "one twin at a time";
  // Both write where the bytes are missing; the twin catches up and ends first.
  missing.Cut({110, 150});
  EXPECT_EQ(plan.position(b, missing), 150);
  EXPECT_EQ(plan.position(twin->id, missing), 150);
  missing.Cut({150, 200});
  EXPECT_EQ(plan.Finished(twin->id, missing), b);
  EXPECT_EQ(plan.running(), 1);  // the slow one went with it
  missing.Cut({350, 400});
  EXPECT_EQ(plan.Finished(d, missing), std::nullopt);
  EXPECT_TRUE(plan.done(missing));
}

// A twin pair's span is one span to halve: a free connection takes the second half of what the
// pair still has ahead, and both halves of the pair now end where it begins.
TEST(SegmentPlanTwin, ATwinPairsSpanIsHalvedAgain) {
  RangeSet missing{{0, 400}};
  SegmentPlan plan(missing, 3, 10);
  const Id a = plan.Next(missing, {}, {})->id;  // [0, 134)
  const Id b = plan.Next(missing, {}, {})->id;  // [134, 268)
  const Id c = plan.Next(missing, {}, {})->id;  // [268, 400)
  missing.Cut({0, 134});
  plan.Finished(a, missing);
  missing.Cut({134, 140});
  const auto twin = plan.Next(missing, {}, {.rate = {{b, 1}, {c, 1000}}, .typical = 1000});
  ASSERT_TRUE(twin);
  EXPECT_EQ(twin->twin, b);
  missing.Cut({268, 400});
  plan.Finished(c, missing);
  // The pair has [140, 268) ahead: the free connection takes its second half.
  const auto half = plan.Next(missing, {}, {});
  ASSERT_TRUE(half);
  EXPECT_EQ(half->span, (Span{204, 268}));
  EXPECT_EQ(plan.span(b).end, 204);
  EXPECT_EQ(plan.span(twin->id).end, 204);
}

// A range that fell short waits out its pause while the others go on; each missing range is
// asked for again, and only once every one of them is given up is the run stuck.
TEST(SegmentPlanRetry, EachRangeWaitsItsTurnAndIsGivenUpAlone) {
  using namespace std::chrono_literals;
  ResumeOptions options;
  options.backoff = {1s, 2s};
  RangeSet missing{{0, 200}};
  SegmentPlan plan(missing, 1, 10, options);
  const Time t0{};
  const auto first = plan.Next(missing, t0, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->span, (Span{0, 200}));
  missing.Cut({0, 50});
  const auto pause = plan.Retry(first->id, missing, t0);
  ASSERT_TRUE(pause);  // it made progress: the first pause
  EXPECT_EQ(pause->pause, 1s);
  EXPECT_EQ(pause->attempt, 1);
  EXPECT_EQ(plan.Next(missing, t0, {}), std::nullopt) << "granted before its pause";
  EXPECT_EQ(plan.wake(missing), t0 + 1s);
  const auto again = plan.Next(missing, t0 + 1s, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->span, (Span{50, 200}));
  // Fruitless now: the attempts it carries count on, to the end of the backoff.
  const auto second = plan.Retry(again->id, missing, t0 + 1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->attempt, 2);
  const auto third = plan.Next(missing, t0 + 3s, {});
  ASSERT_TRUE(third);
  EXPECT_EQ(plan.Retry(third->id, missing, t0 + 3s), std::nullopt);
  EXPECT_TRUE(plan.stuck(missing));
  EXPECT_EQ(plan.wake(missing), std::nullopt);

  // Two ranges: one that keeps failing is passed over for the other, which is asked again.
  RangeSet two{{0, 100}, {200, 300}};
  SegmentPlan both(two, 1, 10, options);
  const auto a = both.Next(two, t0, {});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->span, (Span{0, 100}));
  ASSERT_TRUE(both.Retry(a->id, two, t0));
  const auto b = both.Next(two, t0, {});
  ASSERT_TRUE(b);
  EXPECT_EQ(b->span, (Span{200, 300})) << "the other range waited behind the one that failed";
  EXPECT_FALSE(both.stuck(two));
}

}  // namespace
}  // namespace tarn::transfer
