// Every choice of the transfer engine, a row each: the run's state, the connection, the event
// (an answer's head as Decide judged it, or how a transfer ended), and what must follow. No
// server, no file, no clock: the engine around Step only acts.
#include "pkg/transfer/step.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace tarn::transfer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTag = "\"v1\"";

// States a run is in: what it has learnt, and what the core knows around it.
struct State {
  RunState run;
  View view;
};
State Fresh() {
  return {{.phase = Phase::kFirst}, {.connections = 8, .threshold = 64 << 20}};
}
State Resumed(bool strong = true, std::int64_t missing = 100 << 20) {
  return {{.phase = Phase::kFirst, .kept = true},
          {.strong = strong, .missing = missing, .connections = 8, .threshold = 64 << 20}};
}
// A kept file coming over one connection, or over several.
State Single() {
  State s = Resumed();
  s.run.phase = Phase::kFetching;
  s.run.shown = true;
  return s;
}
State Split() {
  State s = Single();
  s.view.segmented = true;
  return s;
}
State With(State s, void (*change)(State&)) {
  change(s);
  return s;
}

Decision Of(Take take, long status = 200) {
  return {.take = take, .status = status, .whole = status == 200};
}
Decision WholeFile(std::int64_t length, bool splittable, std::string validator = kTag) {
  return {.take = Take::kWhole,
          .status = 200,
          .whole = true,
          .expected = length,
          .validator = std::move(validator),
          .splittable = splittable};
}
Decision Status(long status, bool transient, std::optional<std::chrono::seconds> after = {}) {
  return {.take = Take::kStatus, .status = status, .transient = transient, .retry_after = after};
}

ConnEvent HeadEvent(Decision d) {
  return ConnEvent{.head = d};
}
ConnEvent EndEvent(Ending ending, std::string why = "why") {
  return ConnEvent{.head = std::nullopt, .ending = ending, .why = std::move(why)};
}
// The host took the connection and closed it without a word.
ConnEvent HungUp() {
  ConnEvent e = EndEvent(Ending::kNoAnswer, "the server closed the connection without answering");
  e.hung_up = true;
  return e;
}

// The connection an event is about.
struct ConnView {
  bool ranged = false;  // its request carried Range
  bool others = false;  // another connection is running
};
constexpr ConnView kAlone{.ranged = true, .others = false};
constexpr ConnView kAmongOthers{.ranged = true, .others = true};
constexpr ConnView kWholeAsked{.ranged = false, .others = false};

Action StepOf(const State& s, ConnView conn, const ConnEvent& e) {
  View view = s.view;
  view.ranged = conn.ranged;
  view.others = conn.others;
  return Step(s.run, view, e);
}

TEST(Step, EveryRuleIsARow) {
  struct Row {
    std::string what;
    State run;
    ConnView conn;
    ConnEvent event;
    Act act;
    std::optional<Phase> phase = std::nullopt;  // the run's phase after, when it matters
    int connections = 1;                        // for kWrite of a first answer and kNewFile
    std::string text = "";                      // kFail, kAskAgain: a part of the text
    std::string line = "";                      // a line shown first
  };
  const Row rows[] = {
      // The first answer of a fresh run: whether to split.
      {"a big whole file served in ranges splits", Fresh(), kWholeAsked,
       HeadEvent(WholeFile(100 << 20, true)), Act::kNewFile, Phase::kFetching, 8},
      {"a small one stays one stream", Fresh(), kWholeAsked, HeadEvent(WholeFile(1 << 20, true)),
       Act::kNewFile, Phase::kFetching, 1},
      {"a host without ranges or a strong tag stays one stream", Fresh(), kWholeAsked,
       HeadEvent(WholeFile(100 << 20, false)), Act::kNewFile, Phase::kFetching, 1},
      {"a private file is never split", With(Fresh(), [](State& s) { s.view.keepable = false; }),
       kWholeAsked, HeadEvent(WholeFile(100 << 20, true)), Act::kNewFile, Phase::kFetching, 1},
      {"no split once the file was begun anew",
       With(Fresh(), [](State& s) { s.run.started_over = true; }), kWholeAsked,
       HeadEvent(WholeFile(100 << 20, true)), Act::kNewFile, Phase::kFetching, 1},
      {"one connection asked for", With(Fresh(), [](State& s) { s.view.connections = 1; }),
       kWholeAsked, HeadEvent(WholeFile(100 << 20, true)), Act::kNewFile, Phase::kFetching, 1},
      // The first answer of a resumed run: it splits on what a fresh one would split on.
      {"a resumed range served, a strong tag: split", Resumed(), kAlone,
       HeadEvent(Of(Take::kAppend, 206)), Act::kWrite, Phase::kFetching, 8},
      {"a resumed range served, a date for validator: one stream", Resumed(false), kAlone,
       HeadEvent(Of(Take::kAppend, 206)), Act::kWrite, Phase::kFetching, 1},
      {"a resumed range served, little missing: one stream", Resumed(true, 1 << 20), kAlone,
       HeadEvent(Of(Take::kAppend, 206)), Act::kWrite, Phase::kFetching, 1},
      {"a segment served", Split(), kAmongOthers, HeadEvent(Of(Take::kAppend, 206)), Act::kWrite,
       Phase::kFetching, 1},
      // A changed file: never spliced; fetched whole once, then the run fails.
      {"a changed file, its new bytes whole", Split(), kAmongOthers,
       HeadEvent(Of(Take::kChanged, 200)), Act::kNewFile, Phase::kFetching, 1, "",
       "The file changed on the server: starting again from the beginning"},
      {"a changed file, a part of it", Split(), kAmongOthers, HeadEvent(Of(Take::kChanged, 206)),
       Act::kRestartWhole, Phase::kWholeAgain, 1, "",
       "The file changed on the server: starting again from the beginning"},
      {"a file that changes again", With(Split(), [](State& s) { s.run.started_over = true; }),
       kAmongOthers, HeadEvent(Of(Take::kChanged, 206)), Act::kFail, std::nullopt, 1,
       "the file changed on the server again"},
      // The same file whole for a range.
      {"one stream: the whole file instead of the rest starts it again", Single(), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kNewFile, Phase::kFetching, 1, "",
       "The server sent the whole file instead of the rest: starting again from the beginning"},
      {"one stream: twice in a run fails",
       With(Single(), [](State& s) { s.run.started_over = true; }), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kFail, std::nullopt, 1,
       "the server sent the whole file again instead of the rest"},
      {"a segment while others run: no more connections", Split(), kAmongOthers,
       HeadEvent(Of(Take::kSameWhole)), Act::kNoMore},
      {"the last segment: its range is asked again", Split(), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kAskAgain, std::nullopt, 1, "the whole file"},
      {"the last segment, twice: the answer is streamed",
       With(Split(), [](State& s) { s.run.ranges_refused = true; }), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kStream},
      {"the whole file asked for as a fall-back, the same one: streamed", Split(), kWholeAsked,
       HeadEvent(Of(Take::kSameWhole)), Act::kStream, Phase::kFetching},
      {"the fall-back's stream stays the fall-back",
       With(Split(), [](State& s) { s.run.phase = Phase::kFallBack; }), kWholeAsked,
       HeadEvent(Of(Take::kSameWhole)), Act::kStream, Phase::kFallBack},
      {"the end confirmed by the whole file, the same one",
       With(Single(), [](State& s) { s.run.phase = Phase::kConfirmEnd; }), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kComplete, Phase::kComplete},
      // Answers that do not serve the range of a file that has not changed.
      {"one stream: the rest that does not fit starts the file again", Single(), kAlone,
       HeadEvent(Of(Take::kDiscard, 206)), Act::kRestartWhole, Phase::kWholeAgain, 1, "",
       "The server's answer does not continue the file: starting again from the beginning"},
      {"one stream: twice fails", With(Single(), [](State& s) { s.run.started_over = true; }),
       kAlone, HeadEvent(Of(Take::kDiscard, 206)), Act::kFail, std::nullopt, 1,
       "does not continue the file"},
      {"a segment while others run: no more connections, nothing thrown away", Split(),
       kAmongOthers, HeadEvent(Of(Take::kDiscard, 206)), Act::kNoMore},
      {"the last segment: asked again", Split(), kAlone, HeadEvent(Of(Take::kDiscard, 206)),
       Act::kAskAgain, std::nullopt, 1, "does not fit"},
      {"the last segment, twice: the whole file is streamed",
       With(Split(), [](State& s) { s.run.ranges_refused = true; }), kAlone,
       HeadEvent(Of(Take::kDiscard, 416)), Act::kFallBack},
      {"past the end: the file is whole",
       With(Single(), [](State& s) { s.run.phase = Phase::kConfirmEnd; }), kAlone,
       HeadEvent(Of(Take::kComplete, 416)), Act::kComplete, Phase::kComplete},
      {"a part for a request of the whole", Fresh(), kWholeAsked,
       HeadEvent(Of(Take::kUnasked, 206)), Act::kFail, std::nullopt, 1, "(206)"},
      // Statuses.
      {"a fresh run's first answer: the status as it stands", Fresh(), kWholeAsked,
       HeadEvent(Status(503, true)), Act::kFail, std::nullopt, 1,
       "Granary server is service unavailable"},
      {"a resumed run refused: retried after the pause", Resumed(), kAlone,
       HeadEvent(Status(429, true, 30s)), Act::kAskAgain, std::nullopt, 1, "too many requests"},
      {"a segment refused while others run: one fewer", Split(), kAmongOthers,
       HeadEvent(Status(503, true)), Act::kOneFewer},
      {"the last segment refused twice: waited for again, never the whole file at once",
       With(Split(), [](State& s) { s.run.ranges_refused = true; }), kAlone,
       HeadEvent(Status(503, true)), Act::kAskAgain},
      {"a server error mid-way: retried", Single(), kAlone, HeadEvent(Status(500, true)),
       Act::kAskAgain, std::nullopt, 1, "internal server error"},
      {"a redirect on a segment while others run: no more connections", Split(), kAmongOthers,
       HeadEvent(Status(302, false)), Act::kNoMore},
      {"a redirect on the only range: the whole file instead", Resumed(), kAlone,
       HeadEvent(Status(302, false)), Act::kFallBack},
      {"a refusal of the whole file ends the run", Split(), kWholeAsked,
       HeadEvent(Status(404, false)), Act::kFail, std::nullopt, 1, "Granary server is not found"},
      // Ends of transfers.
      {"a span written", Split(), kAmongOthers, EndEvent(Ending::kSpanWritten), Act::kFinished},
      {"a body of unknown length ended", Single(), kWholeAsked, EndEvent(Ending::kBodyEnded),
       Act::kComplete, Phase::kComplete},
      {"a broken connection: asked again", Split(), kAmongOthers, EndEvent(Ending::kShort, "cut"),
       Act::kAskAgain, std::nullopt, 1, "cut"},
      {"too much sent: asked again", Single(), kAlone, EndEvent(Ending::kOverrun, "more"),
       Act::kAskAgain, std::nullopt, 1, "more"},
      {"broken with every byte on disk: the end is confirmed",
       With(Single(), [](State& s) { s.view.missing = 0; }), kAlone, EndEvent(Ending::kOverrun),
       Act::kConfirmEnd, Phase::kConfirmEnd},
      {"broken, not kept: the run fails", With(Single(), [](State& s) { s.run.kept = false; }),
       kWholeAsked, EndEvent(Ending::kShort, "cut"), Act::kFail, std::nullopt, 1, "cut"},
      {"no answer before anything arrived: as it always read", Resumed(), kAlone,
       EndEvent(Ending::kNoAnswer, "Please check"), Act::kFail, std::nullopt, 1, "Please check"},
      {"no answer on a segment while others run: one fewer", Split(), kAmongOthers,
       EndEvent(Ending::kNoAnswer), Act::kOneFewer},
      {"no answer for the last one: asked again", Split(), kAlone, EndEvent(Ending::kNoAnswer),
       Act::kAskAgain},
      {"the disk failed", Split(), kAmongOthers, EndEvent(Ending::kDisk, "no space left"),
       Act::kFail, std::nullopt, 1, "no space left"},
      {"a limit no retry helps", Split(), kAmongOthers, EndEvent(Ending::kTooLarge, "too large"),
       Act::kFail, std::nullopt, 1, "too large"},
      // A twin that is not served goes, and its slow partner keeps the span; one that asked
      // for the whole file streams it.
      {"a twin answered with the whole file", With(Split(), [](State& s) { s.view.twin = true; }),
       kAmongOthers, HeadEvent(Of(Take::kSameWhole)), Act::kDropTwin},
      {"a twin that asked for the whole file streams it",
       With(Split(), [](State& s) { s.view.twin = true; }),
       ConnView{.ranged = false, .others = true}, HeadEvent(Of(Take::kSameWhole)), Act::kStream},
      {"a twin refused with 503", With(Split(), [](State& s) { s.view.twin = true; }), kAmongOthers,
       HeadEvent(Status(503, true)), Act::kDropTwin},
      {"a twin answered another part", With(Split(), [](State& s) { s.view.twin = true; }),
       kAmongOthers, HeadEvent(Of(Take::kDiscard, 206)), Act::kDropTwin},
      {"a twin that hung up", With(Split(), [](State& s) { s.view.twin = true; }), kAmongOthers,
       HungUp(), Act::kDropTwin},
      {"a twin cut short", With(Split(), [](State& s) { s.view.twin = true; }), kAmongOthers,
       EndEvent(Ending::kShort), Act::kDropTwin},
      {"a twin's part served", With(Split(), [](State& s) { s.view.twin = true; }), kAmongOthers,
       HeadEvent(Of(Take::kAppend, 206)), Act::kWrite, Phase::kFetching},
      // While a stream of the whole file kept runs, that stream is the file.
      {"another tag on a segment while the whole file streams",
       With(Split(), [](State& s) { s.view.streaming = true; }), kAmongOthers,
       HeadEvent(Of(Take::kChanged, 206)), Act::kNoMore},
      // The end that cannot be confirmed past it is confirmed by the whole file.
      {"past the end, a redirect: the whole file confirms",
       With(Single(), [](State& s) { s.run.phase = Phase::kConfirmEnd; }), kAlone,
       HeadEvent(Status(302, false)), Act::kConfirmEnd},
      {"the whole file asked to confirm the end, refused: the run fails, the file kept",
       With(Single(),
            [](State& s) {
              s.run.phase = Phase::kConfirmEnd;
              s.run.ranges_refused = true;
            }),
       kWholeAsked, HeadEvent(Status(403, false)), Act::kFail, std::nullopt, 1, "forbidden"},
      {"past the end, a wrong answer: the whole file confirms",
       With(Single(), [](State& s) { s.run.phase = Phase::kConfirmEnd; }), kAlone,
       HeadEvent(Of(Take::kDiscard, 416)), Act::kConfirmEnd},
      {"the whole file packed: asked again", Split(), kWholeAsked,
       HeadEvent(Of(Take::kDiscard, 200)), Act::kAskAgain, std::nullopt, 1, "cannot fill"},
      {"one stream: the whole file packed for the rest is never a new start", Single(), kAlone,
       HeadEvent(Of(Take::kDiscard, 200)), Act::kAskAgain, std::nullopt, 1, "does not fit"},
      // A lone range the host hangs up on, or answers with nothing, is refused; a network that
      // fails is only waited for.
      {"a resumed range hung up: asked again", Resumed(), kAlone, HungUp(), Act::kAskAgain},
      {"a resumed range hung up twice: the whole file",
       With(Resumed(), [](State& s) { s.run.ranges_refused = true; }), kAlone, HungUp(),
       Act::kFallBack, Phase::kFallBack},
      {"a lone range cut short with nothing in it, twice: the whole file",
       With(Split(),
            [](State& s) {
              s.run.ranges_refused = true;
              s.view.fruitless = true;
            }),
       kAlone, EndEvent(Ending::kShort, "cut"), Act::kFallBack, Phase::kFallBack},
      {"a range cut short with nothing in it while others run: no more connections",
       With(Split(), [](State& s) { s.view.fruitless = true; }), kAmongOthers,
       EndEvent(Ending::kShort, "cut"), Act::kNoMore},
      {"a lone range cut short after some bytes: asked again",
       With(Split(), [](State& s) { s.run.ranges_refused = true; }), kAlone,
       EndEvent(Ending::kShort, "cut"), Act::kAskAgain, std::nullopt, 1, "cut"},
      {"a lone range with no answer twice: still only asked again",
       With(Split(), [](State& s) { s.run.ranges_refused = true; }), kAlone,
       EndEvent(Ending::kNoAnswer, "refused"), Act::kAskAgain},
      // A range asked twice and answered whole is the file: the run is fetching.
      {"the first answer of a resumed run, twice the whole file",
       With(Resumed(),
            [](State& s) {
              s.run.ranges_refused = true;
              s.view.segmented = true;
            }),
       kAlone, HeadEvent(Of(Take::kSameWhole)), Act::kStream, Phase::kFetching},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Action a = StepOf(row.run, row.conn, row.event);
    EXPECT_EQ(a.act, row.act);
    if (row.phase) {
      EXPECT_EQ(a.run.phase, *row.phase);
    }
    if (row.act == Act::kNewFile || row.act == Act::kWrite) {
      EXPECT_EQ(a.connections, row.connections);
    }
    if (!row.text.empty()) {
      EXPECT_NE(a.text.find(row.text), std::string::npos) << a.text;
    }
    EXPECT_EQ(a.line, row.line);
  }
}

// What a step carries besides its act: a failure before anything arrived reads as it stands, a
// retry carries the server's pause, and a new file is kept only with a validator.
TEST(Step, WhatAnActionCarries) {
  const Action fresh_status = StepOf(Fresh(), kWholeAsked, HeadEvent(Status(404, false)));
  EXPECT_TRUE(fresh_status.plain);
  EXPECT_EQ(fresh_status.text, "Granary server is not found");
  const Action copy = StepOf(Split(), kAmongOthers, EndEvent(Ending::kDisk, "no space"));
  EXPECT_FALSE(copy.plain);
  const Action busy = StepOf(Resumed(), kAlone, HeadEvent(Status(503, true, 7s)));
  EXPECT_EQ(busy.retry_after, 7s);
  EXPECT_TRUE(busy.run.ranges_refused);
  const Action unkept = StepOf(Fresh(), kWholeAsked, HeadEvent(WholeFile(100, false, "")));
  EXPECT_FALSE(unkept.run.kept);
  const Action kept = StepOf(Fresh(), kWholeAsked, HeadEvent(WholeFile(100, false)));
  EXPECT_TRUE(kept.run.kept);
  EXPECT_TRUE(kept.run.shown);
  // A served range clears an earlier refusal: one later refusal is asked again, not given up.
  const Action served = StepOf(With(Split(), [](State& s) { s.run.ranges_refused = true; }),
                               kAmongOthers, HeadEvent(Of(Take::kAppend, 206)));
  EXPECT_FALSE(served.run.ranges_refused);
}

}  // namespace
}  // namespace tarn::transfer
