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

// States a run is in.
RunState Fresh() {
  return {.connections = 8, .threshold = 64 << 20};
}
RunState Resumed(bool strong = true, std::int64_t missing = 100 << 20) {
  return {
      .kept = true, .strong = strong, .missing = missing, .connections = 8, .threshold = 64 << 20};
}
// A kept file coming over one connection, or over several.
RunState Single() {
  RunState r = Resumed();
  r.phase = Phase::kFetching;
  r.shown = true;
  return r;
}
RunState Split() {
  RunState r = Single();
  r.segmented = true;
  return r;
}
RunState With(RunState r, void (*change)(RunState&)) {
  change(r);
  return r;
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

Event HeadEvent(Decision d) {
  return Event{.head = d};
}
Event EndEvent(Ending ending, std::string why = "why") {
  return Event{.head = std::nullopt, .ending = ending, .why = std::move(why)};
}

constexpr ConnView kAlone{.ranged = true, .others = false};
constexpr ConnView kAmongOthers{.ranged = true, .others = true};
constexpr ConnView kWholeAsked{.ranged = false, .others = false};

TEST(Step, EveryRuleIsARow) {
  struct Row {
    std::string what;
    RunState run;
    ConnView conn;
    Event event;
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
      {"a private file is never split", With(Fresh(), [](RunState& r) { r.keepable = false; }),
       kWholeAsked, HeadEvent(WholeFile(100 << 20, true)), Act::kNewFile, Phase::kFetching, 1},
      {"no split once the file was begun anew",
       With(Fresh(), [](RunState& r) { r.started_over = true; }), kWholeAsked,
       HeadEvent(WholeFile(100 << 20, true)), Act::kNewFile, Phase::kFetching, 1},
      {"one connection asked for", With(Fresh(), [](RunState& r) { r.connections = 1; }),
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
      {"a file that changes again", With(Split(), [](RunState& r) { r.started_over = true; }),
       kAmongOthers, HeadEvent(Of(Take::kChanged, 206)), Act::kFail, std::nullopt, 1,
       "the file changed on the server again"},
      // The same file whole for a range.
      {"one stream: the whole file instead of the rest starts it again", Single(), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kNewFile, Phase::kFetching, 1, "",
       "The server sent the whole file instead of the rest: starting again from the beginning"},
      {"one stream: twice in a run fails",
       With(Single(), [](RunState& r) { r.started_over = true; }), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kFail, std::nullopt, 1,
       "the server sent the whole file again instead of the rest"},
      {"a segment while others run: no more connections", Split(), kAmongOthers,
       HeadEvent(Of(Take::kSameWhole)), Act::kNoMore},
      {"the last segment: its range is asked again", Split(), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kAskAgain, std::nullopt, 1, "the whole file"},
      {"the last segment, twice: the answer is streamed",
       With(Split(), [](RunState& r) { r.ranges_refused = true; }), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kStream},
      {"the whole file asked for as a fall-back, the same one: streamed", Split(), kWholeAsked,
       HeadEvent(Of(Take::kSameWhole)), Act::kStream, Phase::kFetching},
      {"the end confirmed by the whole file, the same one",
       With(Single(), [](RunState& r) { r.phase = Phase::kConfirmEnd; }), kAlone,
       HeadEvent(Of(Take::kSameWhole)), Act::kComplete, Phase::kComplete},
      // Answers that do not serve the range of a file that has not changed.
      {"one stream: the rest that does not fit starts the file again", Single(), kAlone,
       HeadEvent(Of(Take::kDiscard, 206)), Act::kRestartWhole, Phase::kWholeAgain, 1, "",
       "The server's answer does not continue the file: starting again from the beginning"},
      {"one stream: twice fails", With(Single(), [](RunState& r) { r.started_over = true; }),
       kAlone, HeadEvent(Of(Take::kDiscard, 206)), Act::kFail, std::nullopt, 1,
       "does not continue the file"},
      {"a segment while others run: no more connections, nothing thrown away", Split(),
       kAmongOthers, HeadEvent(Of(Take::kDiscard, 206)), Act::kNoMore},
      {"the last segment: asked again", Split(), kAlone, HeadEvent(Of(Take::kDiscard, 206)),
       Act::kAskAgain, std::nullopt, 1, "does not fit"},
      {"the last segment, twice: the whole file is streamed",
       With(Split(), [](RunState& r) { r.ranges_refused = true; }), kAlone,
       HeadEvent(Of(Take::kDiscard, 416)), Act::kFallBack},
      {"past the end: the file is whole",
       With(Single(), [](RunState& r) { r.phase = Phase::kConfirmEnd; }), kAlone,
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
      {"the last segment refused twice: the whole file is streamed",
       With(Split(), [](RunState& r) { r.ranges_refused = true; }), kAlone,
       HeadEvent(Status(503, true)), Act::kFallBack},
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
       With(Single(), [](RunState& r) { r.missing = 0; }), kAlone, EndEvent(Ending::kOverrun),
       Act::kConfirmEnd, Phase::kConfirmEnd},
      {"broken, not kept: the run fails", With(Single(), [](RunState& r) { r.kept = false; }),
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
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const Action a = Step(row.run, row.conn, row.event);
    EXPECT_EQ(a.act, row.act);
    if (row.phase) {
      EXPECT_EQ(a.run.phase, *row.phase);
    }
    if (row.act == Act::kNewFile || row.act == Act::kWrite) {
      EXPECT_EQ(a.connections, row.connections);
      // A new file starts with no holes; a served range keeps what the run had.
      const bool had = row.act == Act::kWrite && row.run.segmented;
      EXPECT_EQ(a.run.segmented, row.connections > 1 || had);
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
  const Action fresh_status = Step(Fresh(), kWholeAsked, HeadEvent(Status(404, false)));
  EXPECT_TRUE(fresh_status.plain);
  EXPECT_EQ(fresh_status.text, "Granary server is not found");
  const Action copy = Step(Split(), kAmongOthers, EndEvent(Ending::kDisk, "no space"));
  EXPECT_FALSE(copy.plain);
  const Action busy = Step(Resumed(), kAlone, HeadEvent(Status(503, true, 7s)));
  EXPECT_EQ(busy.retry_after, 7s);
  EXPECT_TRUE(busy.run.ranges_refused);
  const Action unkept = Step(Fresh(), kWholeAsked, HeadEvent(WholeFile(100, false, "")));
  EXPECT_FALSE(unkept.run.kept);
  const Action kept = Step(Fresh(), kWholeAsked, HeadEvent(WholeFile(100, false)));
  EXPECT_TRUE(kept.run.kept);
  EXPECT_TRUE(kept.run.shown);
  // A served range clears an earlier refusal: one later refusal is asked again, not given up.
  const Action served = Step(With(Split(), [](RunState& r) { r.ranges_refused = true; }),
                             kAmongOthers, HeadEvent(Of(Take::kAppend, 206)));
  EXPECT_FALSE(served.run.ranges_refused);
}

}  // namespace
}  // namespace tarn::transfer
