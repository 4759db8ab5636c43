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

Action AskAgain(RunState run, std::string why, std::optional<std::chrono::seconds> after = {}) {
  Action a = With(Act::kAskAgain, std::move(run));
  a.text = std::move(why);
  a.retry_after = after;
  return a;
}

// A whole file from byte 0, taken as the file from now on: kept when it can be, and split when
// it is big, served in ranges, and nothing went wrong with this host's ranges in this run.
Action NewFile(RunState run, const View& view, const Decision& d) {
  run.phase = Phase::kFetching;
  run.shown = true;
  run.kept = view.keepable && !d.validator.empty();
  const bool split = d.splittable && run.kept && !run.started_over && !run.ranges_refused &&
                     d.expected >= view.threshold;
  Action a = With(Act::kNewFile, run);
  a.connections = split ? view.connections : 1;
  return a;
}

// What was kept goes, and the file is fetched whole: once a run, after which the host's
// answers end the run.
Action StartAgain(RunState run, const View& view, const Decision& d, std::string_view line,
                  std::string why) {
  if (run.started_over) return Failed(run, std::move(why));
  run.started_over = true;
  Action a = d.whole ? NewFile(run, view, d) : With(Act::kRestartWhole, run);
  if (!d.whole) {
    a.run.phase = Phase::kWholeAgain;
    a.run.kept = false;
  }
  a.line = std::string(line);
  return a;
}

// Ranges fail on this host: the whole file is asked for next, and streamed where it is missing.
Action FallBack(RunState run, std::string why, std::optional<std::chrono::seconds> after = {}) {
  run.phase = Phase::kFallBack;
  run.ranges_refused = true;
  Action a = With(Act::kFallBack, run);
  a.text = std::move(why);
  a.retry_after = after;
  return a;
}

// A ranged request the host could not or would not serve, from a host whose file has not
// changed: nothing on disk is thrown away. Others running go on without new connections;
// alone, the range is asked for once more, then the file is streamed whole from a plain request.
Action RangeRefused(RunState run, const View& view, std::string why,
                    std::optional<std::chrono::seconds> after = {}) {
  if (view.others) {
    run.ranges_refused = true;
    return With(Act::kNoMore, run);
  }
  if (!run.ranges_refused) {
    run.ranges_refused = true;
    Action a = AskAgain(run, std::move(why), after);
    a.refused = true;
    return a;
  }
  return FallBack(run, std::move(why), after);
}

Action DropTwin(const RunState& run, bool refused, std::optional<std::chrono::seconds> after = {}) {
  Action a = With(Act::kDropTwin, run);
  a.refused = refused;
  a.retry_after = after;
  return a;
}

// A twin's answer that does not serve it: the twin goes, and its slow partner keeps the span.
// A whole file asked for by a twin is taken as a stream, which catches up with the slow one.
std::optional<Action> ForATwin(const RunState& run, const View& view, const Decision& d) {
  switch (d.take) {
    case Take::kAppend:
      return std::nullopt;
    case Take::kSameWhole:
      if (!view.ranged) return std::nullopt;
      return DropTwin(run, true);
    case Take::kStatus:
      return DropTwin(run, !d.transient, d.retry_after);
    case Take::kChanged:
      return DropTwin(run, false);
    default:
      return DropTwin(run, true);
  }
}

Action OnHead(const RunState& run, const View& view, const Decision& d) {
  if (view.twin) {
    if (auto a = ForATwin(run, view, d)) return *a;
  }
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
        const bool split = view.strong && view.missing >= view.threshold;
        a.connections = split ? view.connections : 1;
      }
      return a;
    }
    case Take::kWhole:
      return NewFile(run, view, d);
    case Take::kSameWhole:
      if (run.phase == Phase::kConfirmEnd) {
        // Every byte is on disk and the host vouches that the file is the same.
        RunState done = run;
        done.phase = Phase::kComplete;
        return With(Act::kComplete, done);
      }
      if (!view.ranged) {
        // The whole file asked for: the fall-back stays one, its attempts counted as such.
        RunState streaming = run;
        if (run.phase != Phase::kFallBack) streaming.phase = Phase::kFetching;
        streaming.shown = true;
        return With(Act::kStream, streaming);
      }
      if (!view.segmented) {
        return StartAgain(run, view, d, kWholeInsteadLine,
                          "the server sent the whole file again instead of the rest");
      }
      if (view.others || !run.ranges_refused) {
        return RangeRefused(run, view, "the server sent the whole file instead of a part of it");
      }
      {
        // Asked twice: this answer is the whole file, the same one; it is streamed.
        RunState streaming = run;
        streaming.phase = Phase::kFetching;
        streaming.shown = true;
        return With(Act::kStream, streaming);
      }
    case Take::kChanged:
      // While a connection streams the whole file kept, that stream is the file: an answer
      // under another tag (another server behind the same name, say) is only a wrong one.
      if (view.streaming) {
        RunState refused = run;
        refused.ranges_refused = true;
        return With(Act::kNoMore, refused);
      }
      return StartAgain(run, view, d, kChangedLine, "the file changed on the server again");
    case Take::kComplete: {
      RunState done = run;
      done.phase = Phase::kComplete;
      return With(Act::kComplete, done);
    }
    case Take::kDiscard:
      if (run.phase == Phase::kConfirmEnd) {
        // The end cannot be confirmed past it: the whole file will, and nothing is thrown away.
        Action a = With(Act::kConfirmEnd, run);
        a.run.ranges_refused = true;
        a.text = "the server's answer does not confirm the file";
        return a;
      }
      if (!view.ranged) {
        return AskAgain(run, "the server sent the file packed, which cannot fill it");
      }
      // A packed whole file is never the start of a new one where a file is kept.
      if (!view.segmented && !d.whole) {
        return StartAgain(run, view, d, kDoesNotContinueLine,
                          "the server's answer does not continue the file");
      }
      return RangeRefused(run, view, "the server's answer does not fit the range asked for");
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
    if (view.ranged && view.others && (d.status == 429 || d.status == 503)) {
      return With(Act::kOneFewer, run);
    }
    // A busy host is waited for, range by range; only a range it never serves in the end is
    // asked for as part of the whole file (the core's last resort).
    RunState again = run;
    again.ranges_refused = view.ranged;
    Action a = AskAgain(again, why, d.retry_after);
    a.refused = view.ranged;
    return a;
  }
  if (run.phase == Phase::kConfirmEnd) {
    // Every byte is on disk: the end that cannot be confirmed past it is confirmed by the whole
    // file's head; refused that too, the run fails and keeps the file.
    if (!view.ranged) return Failed(run, why);
    Action a = With(Act::kConfirmEnd, run);
    a.run.ranges_refused = true;
    a.text = why;
    return a;
  }
  // A redirect or a refusal of a range: the whole file may still be served.
  if (view.ranged) {
    if (!view.others) return FallBack(run, why);
    RunState refused = run;
    refused.ranges_refused = true;
    return With(Act::kNoMore, refused);
  }
  return Failed(run, why, true);
}

Action OnEnd(const RunState& run, const View& view, const ConnEvent& e) {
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
      // Nothing has arrived in this run: the failure reads as it always has, unless the host
      // took a resumed range's connection and hung up, which the whole file may get past.
      if (!run.shown && !(run.kept && e.hung_up && view.ranged)) return Failed(run, e.why, true);
      if (view.twin) return DropTwin(run, e.hung_up);
      // A connection the host would not take: the others go on, one fewer.
      if (view.ranged && view.others) return With(Act::kOneFewer, run);
      break;
    case Ending::kShort:
    case Ending::kOverrun:
      if (view.twin) return DropTwin(run, false);
      break;
  }
  // Continuing needs a record of what is on disk; a file without one cannot be resumed.
  if (!run.kept) return Failed(run, e.why);
  if (view.missing == 0 && !view.others) {
    // Every byte arrived before the answer went wrong: a request past the end says whether
    // the file is still the one they belong to.
    RunState confirm = run;
    confirm.phase = Phase::kConfirmEnd;
    Action a = With(Act::kConfirmEnd, confirm);
    a.text = e.why;
    return a;
  }
  // A host that answered a range with nothing at all (a hang-up, an empty part) is refusing
  // it as surely as with a status; a network that failed is not, and only waits.
  const bool host_said_no =
      e.hung_up || (view.fruitless && (e.ending == Ending::kShort || e.ending == Ending::kOverrun));
  if (view.ranged && host_said_no) return RangeRefused(run, view, e.why);
  return AskAgain(run, e.why);
}

}  // namespace

Action Step(const RunState& run, const View& view, const ConnEvent& event) {
  return event.head ? OnHead(run, view, *event.head) : OnEnd(run, view, event);
}

}  // namespace tarn::transfer
