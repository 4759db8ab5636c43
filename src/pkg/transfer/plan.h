// Which bytes each connection of a download asks for, and when a range that fell short is asked
// for again. A pure, single-threaded decision object: no I/O, no clock, no libcurl.
//
// The bytes still missing are the partial file's, one RangeSet with one owner: every call that
// needs them is handed them, and the plan keeps only what is its own: which connection holds
// which span (its claim), how many may run, and the attempts made on each range that fell
// short. A connection writes the missing bytes of its span in order from its start, so where it
// writes next (its position) is the first byte of its span still missing.
//
// How the core uses it:
//   SegmentPlan plan(missing, connections, 4 MiB, resume_options);
//   // The first answer, already arriving: Id first = plan.AdoptRunning(span_it_asked, missing);
//   while (!plan.done(missing)) {
//     while (auto grant = plan.Next(missing, now, pace)) { /* ask grant->span */ }
//     /* body bytes: write what is missing of [position(id), span(id).end); at the span's end,
//        Extend(id) while the answer runs on, else Finished(id) and cancel the loser it names */
//     /* a connection that stops early: Retry(id) to ask again after a pause, GiveBack(id) when
//        the others take its range at once, DropTwin(id) for a twin */
//   }
//
// A call that breaks a precondition stated below (an unknown id, finishing short of a span) is
// a fault of the caller that would corrupt or lose part of the file: it ends the process with
// a message rather than go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "pkg/transfer/options.h"
#include "pkg/transfer/retry.h"
#include "platform/core/clock.h"
#include "platform/fs/range_set.h"

namespace tarn::transfer {

using fs::RangeSet;
using fs::Span;

class SegmentPlan {
 public:
  // A connection this many times slower than the typical one is slow: an idle connection asks
  // for the rest of its span again.
  static constexpr double kSlowBy = 4;
  // Twins that failed before a slow span is left to its connection alone; after two, whatever
  // the host did to them, the next twin asks for the whole file instead of the range.
  static constexpr int kTwinAttempts = 5;
  static constexpr int kTwinsBeforeWhole = 2;

  using Id = int;

  // `missing`: what is missing as the plan begins (its size sets the fair share). `connections`:
  // the most at once, as the settings checked it. `min_piece`: the least a connection is given
  // when a span is cut (at least 1). `retry`: the pauses of a range that fell short, and when
  // it is given up.
  SegmentPlan(const RangeSet& missing, int connections, std::int64_t min_piece,
              const ResumeOptions& retry = {});

  struct Grant {
    Id id;      // the connection this span is for (a new id each grant)
    Span span;  // what it asks for: Range: bytes=span.start-(span.end-1)
    // A slow connection whose span's rest this one asks for again: whichever writes a byte
    // first writes it, the one behind drops it, and the first to reach the end wins.
    std::optional<Id> twin;
    // A twin that asks for the whole file instead of a range (ranges were refused to the
    // twins before it): it drops what is on disk until it reaches the bytes still missing.
    bool whole = false;
    friend bool operator==(const Grant&, const Grant&) = default;
  };

  // Bytes a second each connection that is writing has lately moved (a connection missing here
  // is not judged), and the rate a healthy connection of this run moves; 0: not known yet.
  struct Pace {
    std::map<Id, double> rate{};
    double typical = 0;
  };

  // The next span for a free connection, or nullopt when none should start now: as many are
  // running as allowed (but for a twin, which may start while fewer run than the run began
  // with), or nothing is worth handing out. In this order:
  //  1. the first unassigned span that is not waiting out a pause (nor given up); one longer
  //     than the fair share (the total missing at the start over the connections, and never
  //     below min_piece) is cut to that share when at least min_piece would be left, so that
  //     the first grants spread the file evenly;
  //  2. an adopted connection (see AdoptRunning) is cut back to the fair share from its start,
  //     when it still has at least min_piece to go before that point and at least min_piece
  //     lies beyond it: what lies beyond becomes unassigned and is handed out as in 1;
  //  3. the rest of the span of the slowest connection far below the typical rate
  //     (`kSlowBy`), asked again as its twin, unless its twins have failed too often or the
  //     last one's pause is not over;
  //  4. the second half of the largest span a running connection (or a twin pair) still has
  //     ahead of it ([position, end)), when each half is at least min_piece; of equals, the one
  //     first in the file. That span now ends where the grant begins.
  std::optional<Grant> Next(const RangeSet& missing, TimePoint now, const Pace& pace);

  // For a connection that reads the whole file from its start (the fall-back when ranges fail):
  // the first unassigned span, whole, whatever waited or was given up on ranges; the rest it
  // takes as it passes (Extend). Its attempts are counted by the caller, as those of a request
  // of the whole file. nullopt when none may start: nothing is unassigned, or as many run as
  // allowed.
  std::optional<Grant> First(const RangeSet& missing);

  // Registers a connection that is already running before any grant: the first request of a
  // run, whose answer turned out to serve `span` (the whole file, or the first missing range).
  // `span` must begin where an unassigned span begins and lie within it. The connection keeps
  // the start of its span; the next grant cuts it back to its fair share (step 2 of Next).
  Id AdoptRunning(Span span, const RangeSet& missing);
  // The count of connections becomes `connections`, once the first answer has shown that the
  // host serves ranges: the only way the count grows. The fair share is that of what is
  // missing now, and the connections running keep the start of their spans, to be cut back
  // to it as an adopted one is.
  void Allow(int connections, const RangeSet& missing);

  // What a connection whose span is written does next, when its answer runs on to
  // `answer_end`: it goes on over what follows up to the first byte held by a connection that
  // `holds` says keeps its span (one that writes, say), or the end of its answer, taking over
  // the spans of the others on the way (`taken`: to be cancelled: connections that are slow to
  // answer, say) and whatever waits or was given up there. A twin pair ends at its span: the other
  // half has lost (`loser`: to be cancelled). `span`: its span from now on; nullopt: it is done,
  // and is no longer running.
  struct Extension {
    std::optional<Span> span;
    std::vector<Id> taken{};
    std::optional<Id> loser{};
  };
  Extension Extend(Id id, const RangeSet& missing, std::int64_t answer_end,
                   const std::function<bool(Id)>& holds);

  // Running connection `id` has written its whole span. When it had a twin, the twin is named:
  // it has lost, and must be cancelled (it is no longer running).
  std::optional<Id> Finished(Id id, const RangeSet& missing);
  // Running connection `id` stopped before the end of its span and the others take its range at
  // once: what it has not written goes back, with the attempts the range had before. `refused`: the
  // host refused or capped it (429 or 503, a connection it would not take): the count of
  // connections drops by one for the rest of the run, never below 1.
  void GiveBack(Id id, const RangeSet& missing, TimePoint now, bool refused);
  // Running connection `id` stopped before the end of its span: its rest is asked for again
  // after a pause that grows with each attempt on it that brought no byte (the server's
  // Retry-After counts, up to its cap). nullopt: that range is given up, and handed out no
  // more this run.
  std::optional<RetryPolicy::Pause> Retry(Id id, const RangeSet& missing, TimePoint now,
                                          std::optional<std::chrono::seconds> retry_after = {});
  // Twin `id` failed (it is no longer running): its slow partner keeps the span alone, and the
  // next twin for it waits out the backoff of its failed twins (or the server's Retry-After).
  // `refused`: the host would not serve the range (a whole file, a wrong range, a redirect).
  void DropTwin(Id id, TimePoint now, std::optional<std::chrono::seconds> retry_after,
                bool refused);
  // No connection may start this run beyond those running (a segment got an answer that
  // cannot serve it): the count becomes the number running (at least 1), the running ones
  // finish, and what is unassigned is taken by them in turn. Give the connection that saw the
  // answer back first, so that it is not counted among those running.
  void NoMoreConnections();

  // Nothing missing and nothing running.
  bool done(const RangeSet& missing) const { return missing.empty() && claims_.empty(); }
  // Nothing running and every missing byte given up: the run cannot go on.
  bool stuck(const RangeSet& missing) const;
  // The attempts of the range waiting from `start`, as Retry left them.
  std::optional<RetryPolicy> Budget(std::int64_t start) const;
  // When the first range waiting out a pause may go, or a twin may be tried again; nullopt when
  // nothing waits.
  std::optional<TimePoint> wake(const RangeSet& missing) const;
  int running() const { return static_cast<int>(claims_.size()); }
  // The current count of connections.
  int allowed() const { return allowed_; }
  // Whether the file has been split over several connections this run.
  bool split() const { return most_ > 1; }
  // Running connection `id`'s span: its end may have moved since its grant.
  Span span(Id id) const;
  // Where running connection `id` writes next: the first byte of its span still missing.
  std::int64_t position(Id id, const RangeSet& missing) const;
  // The other half of running connection `id`'s twin pair, if it has one.
  std::optional<Id> partner(Id id) const { return Get(id).partner; }
  // What no running connection holds.
  RangeSet Unassigned(const RangeSet& missing) const;

 private:
  struct Twins {
    int failed = 0;
    int refused = 0;
    TimePoint after{};  // no twin before this
  };
  struct Claim {
    Span span;
    bool adopted_whole = false;            // adopted and not yet cut back to its fair share
    std::optional<Id> partner{};           // its twin, asking for the same bytes
    std::optional<RetryPolicy> retries{};  // inherited from the range it was granted
    Twins twins{};                         // the twins tried for its span
  };
  // A range that fell short: waiting out its pause, or given up.
  struct Waiting {
    Span span;
    RetryPolicy retries;
    TimePoint until;
    bool given_up = false;
  };

  const Claim& Get(Id id) const;
  Claim& Get(Id id);
  Id Start(Claim claim);
  void Forget(Id id);
  std::optional<Grant> FromUnassigned(const RangeSet& missing, TimePoint now);
  bool CutAdopted(const RangeSet& missing);
  std::optional<Grant> Twin(const RangeSet& missing, TimePoint now, const Pace& pace);
  std::optional<Grant> Steal(const RangeSet& missing);

  std::map<Id, Claim> claims_;
  std::map<std::int64_t, Waiting> waiting_;  // by the start of its span
  int allowed_;
  int most_;  // the largest count of connections allowed this run
  std::int64_t min_piece_;
  std::int64_t share_;
  ResumeOptions retry_;
  Id next_id_ = 0;
};

}  // namespace tarn::transfer
