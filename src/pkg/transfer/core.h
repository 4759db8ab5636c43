// The transfer's core: every decision of a download, over one connection or several, in code
// that never reads a clock, touches a socket or a file. Events come in with the time (the run's
// start with what the partial file holds, an answer's head, body bytes, a transfer's end, a disk
// command's result, the wake-up it asked for); commands come out (start a request, cancel one,
// write bytes, reserve, keep, adopt, start anew, commit, show a line, the tracker or the ETA,
// end the run). The driver (driver.h) carries the commands out and turns what happens into
// events; a simulation can do the same from a seed.
//
// The bytes still missing are the partial file's: the core reads them through the reference it
// was given, and they change only as the driver carries out its Write, Keep, Adopt and
// StartOver commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pkg/transfer/decide.h"
#include "pkg/transfer/options.h"
#include "pkg/transfer/pace.h"
#include "pkg/transfer/plan.h"
#include "pkg/transfer/retry.h"
#include "pkg/transfer/step.h"
#include "platform/core/clock.h"
#include "platform/core/result.h"
#include "platform/fs/range_set.h"
#include "platform/fs/record.h"
#include "platform/http/client.h"

namespace tarn::transfer {

// The core's name for a connection, from 0 up; never reused in a run.
using ConnId = int;

// ---- Events ----

// The run begins with what the partial file holds.
struct Began {
  std::optional<fs::PartialRecord> record;  // the record beside it, when one could be read
  bool keepable = true;                     // it may be kept across runs (not a private file)
  std::int64_t size = 0;                    // its first bytes on disk, in order
};
// A connection's answer has come: its head.
struct Answered {
  ConnId conn;
  Head head;
};
// The next `size` bytes of a connection's body arrived.
struct Arrived {
  ConnId conn;
  std::int64_t size;
};
// A connection's transfer ended: its body whole (no failure), or why not.
struct Ended {
  ConnId conn;
  std::optional<http::Failure> failure;
};
// The result of the disk commands that ended the last batch.
struct Done {
  std::optional<Error> error;
};
// The time the core asked to be woken at has come.
struct Woken {};
using Event = std::variant<Began, Answered, Arrived, Ended, Done, Woken>;

// ---- Commands ----

// A request on a connection of its own: Range and If-Range as `asked` says.
struct Ask {
  ConnId conn;
  Asked asked;
};
// The connection stops now; nothing of it is reported again.
struct Cancel {
  ConnId conn;
};
// Bytes [skip, skip + size) of the chunk that arrived last, written at file offset `at`.
struct Write {
  ConnId conn;
  std::int64_t at;
  std::int64_t skip;
  std::int64_t size;
};
struct Adopt {
  fs::PartialRecord record;
};
struct StartOver {};
struct Keep {
  fs::PartialRecord record;
};
struct Reserve {
  std::int64_t total;
};
struct Commit {};
// The tracker appears with `total` and `initial` bytes done, or, when it is on the screen
// already, counts again from zero towards `total` (the file begun anew).
struct Show {
  std::int64_t total;
  std::int64_t initial;
};
struct Line {
  std::string text;
};
struct Eta {
  std::chrono::nanoseconds left;
};
// The run ends: in place, or failed with `failure`, a line shown now (`shown`) or, when only
// putting the file in place failed, left for the caller to show below the tracker.
struct Finish {
  std::optional<std::string> failure;
  bool shown = true;
};
using Command = std::variant<Ask, Cancel, Write, Adopt, StartOver, Keep, Reserve, Commit, Show,
                             Line, Eta, Finish>;

// One line for an event or a command, as a trace shows them.
std::string Describe(const Event& event);
std::string Describe(const Command& command);

// What the core runs with.
struct CoreOptions {
  std::string key;  // the file's URL without its query: what a record must name
  ResumeOptions resume{};
  SplitOptions split{};
};

class Core {
 public:
  Core(CoreOptions options, const fs::RangeSet& missing);

  // Takes one event at `now` and appends the commands it calls for to `out`, in order. A
  // command with a result (Adopt, StartOver, Keep, Reserve, Commit, and a run of Writes) ends
  // its batch: the driver carries the Writes out in order up to the first that fails, and the
  // next event must be that result, as Done.
  void Handle(TimePoint now, const Event& event, std::vector<Command>& out);
  // When the core wants Woken; nullopt: only when something happens.
  std::optional<TimePoint> Expiry() const { return expiry_; }
  bool over() const { return run_.phase == Phase::kOver; }

 private:
  enum class State {
    kAsking,   // its request is out; no answer yet
    kInOrder,  // its answer is the file from byte 0, of a length not known: every byte in order
    kWriting,  // its answer is taken: it writes the missing bytes of its span
  };
  struct Conn {
    State state = State::kAsking;
    Asked asked;
    std::optional<SegmentPlan::Id> claim;  // its span in the plan
    Decision decision{};                   // its answer's head as judged
    std::int64_t at = 0;                   // the file offset of its next body byte
    TimePoint asked_at{};                  // when its request went out
    Meter meter{};
  };
  // The disk commands a batch ended with, and what follows their result.
  enum class Awaiting {
    kNothing,
    kAdopt,    // the record of an earlier run
    kCleared,  // what an earlier run left, cleared before a fresh start
    kNewFile,  // what was there, cleared before a new file from `conn`
    kKeep,     // the new file named and recorded
    kReserve,  // the file's whole length, before the split
    kRestart,  // what was kept, gone before the whole file is asked again
    kWrite,    // bytes of the chunk
    kCommit,   // the file put in place
  };
  // The chunk that arrived last, while it is being placed.
  struct Chunk {
    ConnId conn = -1;
    std::int64_t skip = 0;  // where the rest of it begins
    std::int64_t left = 0;  // bytes of it still to place
    bool overrun = false;   // it went past the answer's promise
  };
  struct Pending {
    Awaiting what = Awaiting::kNothing;
    ConnId conn = -1;
    int connections = 1;  // kNewFile, kKeep: the connections the file comes over
    Chunk chunk{};
  };
  // The file as this run knows it: what a request names and a whole answer must match.
  struct File {
    std::int64_t total = 0;
    std::string validator;
  };

  void OnBegan(TimePoint now, const Began& b, std::vector<Command>& out);
  void OnAnswered(TimePoint now, const Answered& a, std::vector<Command>& out);
  void OnArrived(TimePoint now, const Arrived& a, std::vector<Command>& out);
  void OnEnded(TimePoint now, const Ended& e, std::vector<Command>& out);
  void OnDone(TimePoint now, const Done& d, std::vector<Command>& out);
  void OnWoken(TimePoint now, std::vector<Command>& out);

  void Apply(TimePoint now, ConnId id, const Action& a, bool ended, std::vector<Command>& out);
  void NewFile(TimePoint now, ConnId id, int connections, std::vector<Command>& out);
  void Name(ConnId id, int connections, std::vector<Command>& out);
  void Place(TimePoint now, std::vector<Command>& out);
  void AfterChunk(TimePoint now, ConnId id, std::vector<Command>& out);
  bool SpanWritten(TimePoint now, ConnId id, std::vector<Command>& out);
  void Finished(TimePoint now, ConnId id, std::vector<Command>& out);
  void Again(TimePoint now, Conn& c, const Action& a, std::vector<Command>& out);
  void Settle(TimePoint now, std::vector<Command>& out);
  void TopUp(TimePoint now, std::vector<Command>& out);
  void Start(TimePoint now, const SegmentPlan::Grant& grant, std::vector<Command>& out);
  ConnId Open(TimePoint now, Asked asked, std::vector<Command>& out);
  void Drop(ConnId id, std::vector<Command>& out);
  void DropAllBut(std::optional<ConnId> keep, std::vector<Command>& out);
  void Sample(TimePoint now, std::vector<Command>& out);
  void DropSlowTwins(TimePoint now, std::vector<Command>& out);
  void Commit(std::vector<Command>& out);
  void Fail(const std::string& text, bool plain, std::vector<Command>& out);
  void Enter(const RunState& run);
  void ShowFile(std::vector<Command>& out);
  void RetryLine(const std::string& why, const RetryPolicy::Pause& pause,
                 std::vector<Command>& out);
  std::optional<TimePoint> NextWake(TimePoint now) const;

  View ViewOf(ConnId id) const;
  std::optional<ConnId> ByClaim(SegmentPlan::Id claim) const;
  bool Twin(const Conn& c) const;
  std::int64_t Present(const Conn* c) const;
  SegmentPlan::Pace PaceNow(TimePoint now) const;
  // Where a connection's answer ends in the file.
  std::int64_t AnswerEnd(const Conn& c) const { return c.decision.expected; }

  const CoreOptions o_;
  const fs::RangeSet& missing_;
  RunState run_;
  bool keepable_ = true;
  bool fresh_ = true;  // the partial file holds nothing: no clearing before a new file
  std::optional<File> file_;
  std::optional<SegmentPlan> plan_;
  std::map<ConnId, Conn> conns_;
  ConnId next_ = 0;
  Pending pending_;
  // Requests outside the plan (the whole file again, the end confirmed): their attempts,
  // and when the next may go.
  std::optional<RetryPolicy> lone_;
  TimePoint not_before_{};
  // A busy host's pause (429, 503): no new request before it.
  TimePoint hold_until_{};
  Typical typical_;
  TimePoint next_sample_{};
  std::string last_why_;
  int retry_lines_ = 0;
  std::optional<TimePoint> expiry_;
};

}  // namespace tarn::transfer
