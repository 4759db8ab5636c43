// What follows one event of one connection, in one pure step: given the run's state, what the
// core knows around the connection and the event (an answer's head as Decide judged it, or
// the end of a transfer and its cause), the act. The core (core.h) carries the act out, so
// that every rule is a row of a table test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/transfer/decide.h"

namespace tarn::transfer {

// Where a run stands: one value, changed only by the core as Step says.
enum class Phase {
  kStarting,    // what an earlier run left is being looked at: nothing is asked yet
  kFirst,       // nothing has answered yet: the first answer says what the file is
  kFetching,    // the file is known; connections fetch what is missing
  kWholeAgain,  // what was kept is gone: the next request asks for the whole file
  kFallBack,    // ranges fail: the next request asks for the whole file, to stream what is
                // missing from it
  kConfirmEnd,  // every byte is on disk: a request past the end must confirm the file
  kComplete,    // every byte is on disk and the host agrees: the file goes in place
  kOver,        // the run has ended, put in place or failed
};

// What the run has learnt, each fact changed only by the core as Step says.
struct RunState {
  Phase phase = Phase::kStarting;
  // A record names the file: what arrived can be resumed, in this run and the next.
  bool kept = false;
  // The tracker is on the screen: this run has taken an answer of the file.
  bool shown = false;
  // The one new start of the file this run allows is spent.
  bool started_over = false;
  // The last ranged request that was alone could not be served by the host (a wrong answer,
  // a refusal, a redirect, a hang-up or an empty part): once more, and the whole file is
  // asked for instead.
  bool ranges_refused = false;
};

// What the core knows around the event, read from its connections, its plan and the partial
// file at the time: nothing here is stored.
struct View {
  bool ranged = false;     // the connection's request carried Range
  bool others = false;     // another connection is running
  bool twin = false;       // the connection is the twin of a slow one
  bool streaming = false;  // another connection writes a whole answer of the file kept
  bool strong = false;     // the file's validator is a strong tag, which vouches for every byte
  // The file comes over several connections or has holes: no answer throws bytes already on
  // disk away, and a range that goes wrong is asked again.
  bool segmented = false;
  bool fruitless = false;      // the connection wrote no byte before it ended
  bool keepable = true;        // the partial file may be kept across runs (not a private one)
  std::int64_t missing = 0;    // bytes still missing, when the file is known
  int connections = 1;         // the most connections the settings allow
  std::int64_t threshold = 0;  // the least missing that is split
};

// How a transfer ended.
enum class Ending {
  kSpanWritten,  // its span is written, perhaps before its answer ended
  kBodyEnded,    // a body of unknown length ended: that is the whole file
  kShort,        // the body ended or broke off before its span was written
  kNoAnswer,     // the connection failed before any answer (refused, reset, timed out)
  kOverrun,      // the answer went on past what it promised
  kDisk,         // the disk failed: no retry helps
  kTooLarge,     // a limit of the client that no retry helps
};

struct ConnEvent {
  std::optional<Decision> head;  // an answer's head, as Decide judged it; else an ending
  Ending ending = Ending::kShort;
  std::string why{};  // the ending's text
  // kNoAnswer: the host took the connection and closed it without a word, as opposed to a
  // network that did not reach it.
  bool hung_up = false;
};

enum class Act {
  kWrite,         // take the answer: its bytes go where they belong
  kNewFile,       // a new file from byte 0: what was kept goes, this answer is kept afresh
  kStream,        // the same file whole: its bytes go where they are missing, the rest is dropped
  kFinished,      // the connection's span is written
  kAskAgain,      // the connection stops; its range is asked for again after its pause
  kOneFewer,      // the connection stops and the others take its range at once; the host gets
                  // one connection fewer for the rest of the run
  kNoMore,        // the connection stops and the others take its range; no new connection
                  // starts this run
  kDropTwin,      // the twin stops; its slow partner goes on alone, and another twin may be
                  // tried after a pause
  kFallBack,      // the connection stops; the next request asks for the whole file, to stream
                  // (Phase::kFallBack), after the pause
  kRestartWhole,  // what was kept goes; the next request asks for the whole file
  kConfirmEnd,    // every byte is on disk: a request past the end confirms the file, after the
                  // pause (or the whole file, once ranges are refused)
  kComplete,      // every byte is on disk and the host agrees: commit
  kFail,          // the run ends with `text`
};

struct Action {
  Act act = Act::kFail;
  RunState run;        // the run's state from now on
  std::string line{};  // a line to show first ("" for none)
  // kFail: why the run ends; kAskAgain, kConfirmEnd, kFallBack: why the connection fell short.
  std::string text{};
  // kFail: the text is shown as it stands (a status, or a failure before anything arrived),
  // not as a failed copy.
  bool plain = false;
  // kWrite of the first answer, kNewFile: how many connections the file comes over.
  int connections = 1;
  // The pause the server asked for (429, 503).
  std::optional<std::chrono::seconds> retry_after{};
  // kDropTwin, kAskAgain: the host answered but would not serve the range asked for (a
  // status, a wrong answer, a hang-up, an empty part), as opposed to a network that failed.
  bool refused = false;
};

Action Step(const RunState& run, const View& view, const ConnEvent& event);

}  // namespace tarn::transfer
