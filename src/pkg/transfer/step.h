// Every choice of the transfer engine, in one pure step: given the run's state, the connection
// an event is about and the event (an answer's head as Decide judged it, or the end of a
// transfer and its cause), what to do. The engine (fetch.cpp) only acts on the answer, so that
// every rule is a row of a table test.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "pkg/transfer/decide.h"

namespace tarn::transfer {

// Where a run stands: one value, changed only by Step.
enum class Phase {
  kFirst,       // nothing has answered yet: the first answer says what the file is
  kFetching,    // the file is known; connections fetch what is missing
  kWholeAgain,  // what was kept is gone: the next request asks for the whole file
  kFallBack,    // ranges fail: the next request asks for the whole file, to stream what is
                // missing from it
  kConfirmEnd,  // every byte is on disk: a request past the end must confirm the file
  kComplete,    // every byte is on disk and the host agrees: the file goes in place
};

struct RunState {
  Phase phase = Phase::kFirst;
  // The partial file may be kept across runs (it is not a private file).
  bool keepable = true;
  // A record names the file: what arrived can be resumed, in this run and the next.
  bool kept = false;
  // The kept file's validator is a strong tag, which vouches for every byte.
  bool strong = false;
  // The tracker is on the screen: this run has taken an answer.
  bool shown = false;
  // The one new start of the file this run allows is spent.
  bool started_over = false;
  // The file comes over several connections, or has holes: no answer throws bytes already on
  // disk away, and a range that goes wrong is asked again.
  bool segmented = false;
  // The last ranged answer could not serve its range (a wrong answer, a refusal, a redirect).
  bool ranges_refused = false;
  // Bytes still missing, when the file is known.
  std::int64_t missing = 0;
  // The settings of a split: the most connections, and the least missing that is split.
  int connections = 1;
  std::int64_t threshold = 0;
};

// The connection an event is about.
struct ConnView {
  bool ranged = false;  // its request carried Range
  bool others = false;  // another connection is running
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

struct Event {
  std::optional<Decision> head;  // an answer's head, as Decide judged it; else an ending
  Ending ending = Ending::kShort;
  std::string why{};  // the ending's text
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
  kFallBack,      // the connection stops; the next request asks for the whole file, to stream
                  // (Phase::kFallBack)
  kRestartWhole,  // what was kept goes; the next request asks for the whole file
  kConfirmEnd,    // every byte is on disk: a request past the end confirms the file
  kComplete,      // every byte is on disk and the host agrees: commit
  kFail,          // the run ends with `text`
};

struct Action {
  Act act = Act::kFail;
  RunState run;        // the run's state from now on
  std::string line{};  // a line to show first ("" for none)
  // kFail: why the run ends; kAskAgain: why the connection fell short.
  std::string text{};
  // kFail: the text is shown as it stands (a status, or a failure before anything arrived),
  // not as a failed copy.
  bool plain = false;
  // kWrite of the first answer, kNewFile: how many connections the file comes over.
  int connections = 1;
  // kAskAgain: the pause the server asked for.
  std::optional<std::chrono::seconds> retry_after{};
};

Action Step(const RunState& run, const ConnView& conn, const Event& event);

}  // namespace tarn::transfer
