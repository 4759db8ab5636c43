// Which bytes each connection of a download over several connections asks for. A pure,
// single-threaded decision object: no I/O, no clock, no libcurl. The loop that drives the
// connections tells it what happened (bytes written, a connection finished or stopped) and
// acts only on what it answers.
//
// How a driver uses it:
//   SegmentPlan plan(record_missing_or_whole_file, connections, 4 MiB);
//   // Optionally, when the first answer is a whole-file 200 already arriving from byte 0:
//   //   Id first = plan.AdoptRunning({0, length}); plan.Advanced(first, already_written);
//   while (!plan.done()) {
//     while (auto grant = plan.Next()) {
//       if (grant->shortened) { /* that connection now stops at grant->span.start */ }
//       /* start a request: Range: bytes=grant->span.start-(grant->span.end - 1) */
//     }
//     /* on body bytes of `id`: write at most span(id).end - position(id) of them at
//        position(id), then Advanced(id, written); once position(id) == span(id).end, stop
//        that transfer and call Finished(id) */
//     /* a connection that stops early: GiveBack(id, refused) */
//   }
// The state is saved with missing(): every byte not yet written, whoever holds it.
//
// A call that breaks a precondition stated below (an unknown id, writing past a span's end,
// finishing short of it) is a fault of the driver that would corrupt or lose part of the file:
// it ends the process with a message rather than go on.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace tarn::service {

// Bytes [start, end) of the file.
struct Span {
  std::int64_t start = 0, end = 0;

  std::int64_t size() const { return end - start; }
  friend bool operator==(const Span&, const Span&) = default;
};

class SegmentPlan {
 public:
  // The most connections a plan runs at once; `connections` is held to 1..kMaxConnections.
  static constexpr int kMaxConnections = 16;

  // `missing`: the spans still to fetch (the whole file [0, total), or what a record says is
  // missing); they are sorted and merged, and empty ones dropped. `connections`: the most at
  // once. `min_piece`: the least a connection is given when a span is cut, whether from an
  // unassigned span or from another connection's (at least 1).
  SegmentPlan(std::vector<Span> missing, int connections, std::int64_t min_piece);

  using Id = int;
  struct Grant {
    Id id;                        // the connection this span is for (a new id each grant)
    Span span;                    // what it asks for: Range: bytes=span.start-(span.end-1)
    std::optional<Id> shortened;  // a running connection whose span now ends at span.start:
                                  // it must stop once it reaches there
    friend bool operator==(const Grant&, const Grant&) = default;
  };

  // The next span for a free connection, or nullopt when none should start now: as many are
  // running as allowed, or nothing is worth handing out. In this order:
  //  1. the first unassigned span; one longer than the fair share (the total missing at the
  //     start over the connections, and never below min_piece) is cut to that share when at
  //     least min_piece would be left, so the first grants spread the file evenly;
  //  2. an adopted connection (see AdoptRunning) is cut back to the fair share from its start,
  //     when it still has at least min_piece to go before that point and at least min_piece
  //     lies beyond it: what lies beyond becomes unassigned and is handed out as in 1, and the
  //     grant names the adopted connection as `shortened`;
  //  3. the second half of the largest span a running connection still has ahead of it
  //     ([position, end)), when each half is at least min_piece; of equals, the one first in
  //     the file. The grant names that connection as `shortened`.
  std::optional<Grant> Next();

  // Registers a connection that is already running before any grant: the first connection
  // of a download whose answer turned out to be a whole-file 200 from byte 0. `span` must
  // begin where an unassigned span begins and lie within it (normally the whole file). The
  // connection keeps the start of its span; the next grant cuts it back to its fair share
  // (step 2 of Next) and says so with `shortened`. If no grant follows (one connection, or
  // NoMoreConnections), it fetches its whole span, exactly as a single stream would. Report
  // what it has already written with Advanced.
  Id AdoptRunning(Span span);

  // Running connection `id` wrote `bytes` more at its position; they must not pass the end
  // of its span.
  void Advanced(Id id, std::int64_t bytes);
  // Running connection `id` stopped before the end of its span: what it has not written goes
  // back to the unassigned spans. `refused`: the host refused or capped it (429 or 503 on a
  // segment, a refused connection): the count of connections drops by one for the rest of
  // the run, never below 1.
  void GiveBack(Id id, bool refused);
  // Running connection `id` reached the end of its span exactly.
  void Finished(Id id);
  // No connection may start this run beyond those running (a segment got a 200 or a changed
  // validator): the count becomes the number running (at least 1), the running ones finish,
  // and what is unassigned is taken by them in turn, through Next after each Finished.
  // Give the connection that saw the answer back first (GiveBack with refused false), so
  // that it is not counted among those running.
  void NoMoreConnections();

  // Nothing missing and nothing running: every byte was reported written.
  bool done() const;
  int running() const;
  // The current count of connections.
  int allowed() const;
  // Where running connection `id` writes next.
  std::int64_t position(Id id) const;
  // Running connection `id`'s span: its end may have been shortened since its grant.
  Span span(Id id) const;
  // Every byte not yet written, sorted and merged: the unassigned spans and each running
  // connection's [position, end). What a record must keep.
  std::vector<Span> missing() const;

 private:
  struct Connection {
    Span span;
    std::int64_t position = 0;
    bool adopted_whole = false;  // adopted and not yet cut back to its fair share
  };

  const Connection& Get(Id id) const;
  Connection& Get(Id id);
  void Unassign(Span span);
  std::optional<Id> CutAdopted();
  Grant FromUnassigned(std::optional<Id> shortened);
  std::optional<Grant> Steal();

  std::vector<Span> unassigned_;  // sorted, disjoint, never touching, none empty
  std::map<Id, Connection> running_;
  int allowed_;
  std::int64_t min_piece_;
  std::int64_t share_;
  Id next_id_ = 0;
};

}  // namespace tarn::service
