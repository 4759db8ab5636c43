#include "pkg/transfer/step.h"

#include "pkg/utils/errors.h"

namespace tarn::transfer {
namespace {

constexpr std::string_view kChangedLine =
    "The file changed on the server: starting again from the beginning";
constexpr std::string_view kWholeInsteadLine =
    "The server sent the whole file instead of the rest: starting again from the beginning";
constexpr std::string_view kDoesNotContinueLine =
    "The server's answer does not continue the file: starting again from the beginning";

Action With(Act act, const RunState& run) {
  return Action{.act = act, .run = run};
}

Action Failed(const RunState& run, std::string text, bool plain = false) {
  Action a = With(Act::kFail, run);
  a.text = std::move(text);
  a.plain = plain;
  return a;
}

// A whole file from byte 0, taken as the file from now on: kept when it can be, and split when
// it is big, served in ranges, and nothing went wrong with this host's ranges in this run.
Action NewFile(RunState run, const Decision& d) {
  run.phase = Phase::kFetching;
  run.shown = true;
  run.kept = run.keepable && !d.validator.empty();
  run.strong = run.kept && StrongTag(d.validator);
  run.missing = d.expected;
  const bool split = d.splittable && run.kept && !run.started_over && !run.ranges_refused &&
                     d.expected >= run.threshold;
  Action a = With(Act::kNewFile, run);
  a.connections = split ? run.connections : 1;
  a.run.segmented = a.connections > 1;
  return a;
}

// What was kept goes, and the file is fetched whole: once a run, after which the host's
// answers end the run.
Action StartAgain(RunState run, const Decision& d, std::string_view line, std::string why) {
  if (run.started_over) return Failed(run, std::move(why));
  run.started_over = true;
  Action a = d.whole ? NewFile(run, d) : With(Act::kRestartWhole, run);
  if (!d.whole) {
    a.run.phase = Phase::kWholeAgain;
    a.run.kept = a.run.strong = a.run.segmented = false;
  }
  a.line = std::string(line);
  return a;
}

// Ranges fail on this host: the whole file is asked for next, and streamed where it is missing.
Action FallBack(RunState run) {
  run.phase = Phase::kFallBack;
  run.ranges_refused = true;
  return With(Act::kFallBack, run);
}

// A ranged answer that cannot serve its range, from a host whose file has not changed:
// nothing on disk is thrown away. Others running go on without new connections; alone, the
// range is asked for once more, then the file is streamed whole from a plain request.
Action RangeRefused(RunState run, const ConnView& conn, std::string why) {
  if (conn.others) {
    run.ranges_refused = true;
    return With(Act::kNoMore, run);
  }
  if (!run.ranges_refused) {
    run.ranges_refused = true;
    Action a = With(Act::kAskAgain, run);
    a.text = std::move(why);
    return a;
  }
  return FallBack(run);
}

Action OnHead(const RunState& run, const ConnView& conn, const Decision& d) {
  switch (d.take) {
    case Take::kAppend: {
      Action a = With(Act::kWrite, run);
      a.run.shown = true;
      a.run.ranges_refused = false;
      if (run.phase == Phase::kFirst) {
        // The first answer of a resumed run: a part of the file served as asked shows that
        // the host serves ranges, and a strong tag vouches for every byte, as a fresh
        // download's first answer would.
        a.run.phase = Phase::kFetching;
        const bool split = run.strong && run.missing >= run.threshold;
        a.connections = split ? run.connections : 1;
        a.run.segmented = run.segmented || a.connections > 1;
      }
      return a;
    }
    case Take::kWhole:
      return NewFile(run, d);
    case Take::kSameWhole:
      if (run.phase == Phase::kConfirmEnd) {
        // Every byte is on disk and the host vouches that the file is the same.
        RunState done = run;
        done.phase = Phase::kComplete;
        return With(Act::kComplete, done);
      }
      if (!conn.ranged) {
        RunState streaming = run;
        streaming.phase = Phase::kFetching;
        streaming.shown = true;
        return With(Act::kStream, streaming);
      }
      if (!run.segmented) {
        return StartAgain(run, d, kWholeInsteadLine,
                          "the server sent the whole file again instead of the rest");
      }
      if (conn.others || !run.ranges_refused) {
        return RangeRefused(run, conn, "the server sent the whole file instead of a part of it");
      }
      {
        // Asked twice: this answer is the whole file, the same one; it is streamed.
        RunState streaming = run;
        streaming.shown = true;
        return With(Act::kStream, streaming);
      }
    case Take::kChanged:
      return StartAgain(run, d, kChangedLine, "the file changed on the server again");
    case Take::kComplete: {
      RunState done = run;
      done.phase = Phase::kComplete;
      return With(Act::kComplete, done);
    }
    case Take::kDiscard:
      if (run.phase == Phase::kConfirmEnd || !run.segmented) {
        return StartAgain(run, d, kDoesNotContinueLine,
                          "the server's answer does not continue the file");
      }
      return RangeRefused(run, conn, "the server's answer does not fit the range asked for");
    case Take::kUnasked:
      return Failed(run, "the server sent a part of the file (206) to a request for all of it");
    case Take::kStatus:
      break;
  }
  const std::string why = utils::GranaryServerStatus(d.status).text;
  // Nothing of this file arrived, now or before: the status reads as it always has.
  if (!run.shown && !run.kept) return Failed(run, why, true);
  if (d.transient) {
    // The host allows fewer connections.
    if (conn.ranged && conn.others && (d.status == 429 || d.status == 503)) {
      return With(Act::kOneFewer, run);
    }
    // Refused again with nothing else running: the whole file may still be served.
    if (conn.ranged && run.ranges_refused && !conn.others) return FallBack(run);
    Action a = With(Act::kAskAgain, run);
    a.run.ranges_refused = conn.ranged;
    a.text = why;
    a.retry_after = d.retry_after;
    return a;
  }
  // A redirect or a refusal of a range: the whole file may still be served.
  if (conn.ranged) {
    if (!conn.others) return FallBack(run);
    RunState refused = run;
    refused.ranges_refused = true;
    return With(Act::kNoMore, refused);
  }
  return Failed(run, why, true);
}

Action OnEnd(const RunState& run, const ConnView& conn, const Event& e) {
  switch (e.ending) {
    case Ending::kSpanWritten:
      return With(Act::kFinished, run);
    case Ending::kBodyEnded: {
      RunState done = run;
      done.phase = Phase::kComplete;
      return With(Act::kComplete, done);
    }
    case Ending::kDisk:
    case Ending::kTooLarge:
      return Failed(run, e.why);
    case Ending::kNoAnswer:
      // Nothing has arrived in this run: the failure reads as it always has.
      if (!run.shown) return Failed(run, e.why, true);
      // A connection the host would not take: the others go on, one fewer.
      if (conn.ranged && conn.others) return With(Act::kOneFewer, run);
      break;
    case Ending::kShort:
    case Ending::kOverrun:
      break;
  }
  // Continuing needs a record of what is on disk; a file without one cannot be resumed.
  if (!run.kept) return Failed(run, e.why);
  if (run.missing == 0 && !conn.others) {
    // Every byte arrived before the answer went wrong: a request past the end says whether
    // the file is still the one they belong to.
    RunState confirm = run;
    confirm.phase = Phase::kConfirmEnd;
    Action a = With(Act::kConfirmEnd, confirm);
    a.text = e.why;
    return a;
  }
  Action a = With(Act::kAskAgain, run);
  a.text = e.why;
  return a;
}

}  // namespace

Action Step(const RunState& run, const ConnView& conn, const Event& event) {
  return event.head ? OnHead(run, conn, *event.head) : OnEnd(run, conn, event);
}

}  // namespace tarn::transfer
