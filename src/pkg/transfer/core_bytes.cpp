// The core's body bytes: where each chunk of an answer goes, and what a connection whose span
// is written does next.
#include "pkg/transfer/core.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace tarn::transfer {

void Core::OnArrived(TimePoint now, const Arrived& a, std::vector<Command>& out) {
  auto it = conns_.find(a.conn);
  if (it == conns_.end()) return;
  Conn& c = it->second;
  if (c.state == State::kAsking) return;
  c.meter.Moved(a.size);
  // Nothing is written past the answer's own promise.
  const std::int64_t promised = c.decision.expected;
  const bool over = promised >= 0 && c.at + a.size > promised;
  pending_.chunk = Chunk{.conn = a.conn,
                         .skip = 0,
                         .left = over ? std::max<std::int64_t>(promised - c.at, 0) : a.size,
                         .overrun = over};
  Place(now, out);
}

// Places what is left of the chunk that arrived last: the missing bytes the connection may
// write go out as Writes, whose result comes back before the rest is placed.
void Core::Place(TimePoint now, std::vector<Command>& out) {
  Chunk& k = pending_.chunk;
  const ConnId id = k.conn;
  Conn& c = conns_.at(id);
  if (c.state == State::kInOrder) {
    if (k.left > 0) {
      out.push_back(Write{id, c.at, k.skip, k.left});
      c.at += k.left;
      k.skip += k.left;
      k.left = 0;
      pending_.what = Awaiting::kWrite;
      return;
    }
    return AfterChunk(now, id, out);
  }
  while (k.left > 0) {
    const Span span = plan_->span(*c.claim);
    if (plan_->position(*c.claim, missing_) == span.end) {
      // Its span is written; an answer that runs on may go on with what follows.
      if (!SpanWritten(now, id, out)) return;
      continue;
    }
    const std::int64_t hi = c.at + k.left;
    bool wrote = false;
    auto write = [&](Span piece) {
      out.push_back(Write{id, piece.start, k.skip + (piece.start - c.at), piece.size()});
      wrote = true;
    };
    Span region;
    if (c.at < span.start) {
      // Before its span (a whole file passing holes): only bytes nobody else holds.
      region = {c.at, std::min(hi, span.start)};
      for (const Span& piece : plan_->Unassigned(missing_).Within(region)) write(piece);
    } else {
      region = {c.at, std::min(hi, span.end)};
      for (std::int64_t x = region.start; x < region.end;) {
        const std::optional<Span> m = missing_.From(x);
        if (!m || m->start >= region.end) break;
        const Span piece{std::max(m->start, x), std::min(m->end, region.end)};
        write(piece);
        x = piece.end;
      }
    }
    c.at = region.end;
    k.skip += region.size();
    k.left -= region.size();
    if (wrote) {
      pending_.what = Awaiting::kWrite;
      return;
    }
  }
  AfterChunk(now, id, out);
}

// The chunk is placed: a connection that went past its promise ends there, and one whose span
// is written with more of its answer to come goes on or stops now.
void Core::AfterChunk(TimePoint now, ConnId id, std::vector<Command>& out) {
  const Chunk k = std::exchange(pending_.chunk, {});
  Conn& c = conns_.at(id);
  if (k.overrun) {
    ConnEvent e;
    e.ending = Ending::kOverrun;
    e.why = "the server sent more than the " + std::to_string(c.decision.expected) +
            " bytes it announced";
    Apply(now, id, Step(run_, ViewOf(id), e), false, out);
    return;
  }
  if (c.state == State::kWriting &&
      plan_->position(*c.claim, missing_) == plan_->span(*c.claim).end && c.at < AnswerEnd(c)) {
    (void)SpanWritten(now, id, out);
  }
}

// Connection `id` has written its span and its answer goes on: it takes what follows, up to
// the next connection that writes, or it is done and stops. True when it goes on.
bool Core::SpanWritten(TimePoint now, ConnId id, std::vector<Command>& out) {
  Conn& c = conns_.at(id);
  // A connection still waiting for its answer after a window is slower than this one, which
  // takes its span; one that writes, or asked only now, keeps it.
  const auto ext = plan_->Extend(*c.claim, missing_, AnswerEnd(c), [&](SegmentPlan::Id claim) {
    const auto other = ByClaim(claim);
    if (!other) return false;
    const Conn& o = conns_.at(*other);
    return o.state != State::kAsking || now - o.asked_at < kWindow;
  });
  // Found by their claims before they are forgotten.
  std::vector<ConnId> gone;
  if (ext.loser) {
    if (auto other = ByClaim(*ext.loser)) gone.push_back(*other);
  }
  for (const auto claim : ext.taken) {
    if (auto other = ByClaim(claim)) gone.push_back(*other);
  }
  for (const ConnId other : gone) {
    conns_.at(other).claim.reset();
    Drop(other, out);
  }
  if (ext.span) return true;
  Conn& done = conns_.at(id);
  done.claim.reset();
  typical_.Finished(done.meter, now);
  Drop(id, out);
  return false;
}

// The connection's span is written as its answer ended: it is done, and a twin still asking
// for the same bytes has lost.
void Core::Finished(TimePoint now, ConnId id, std::vector<Command>& out) {
  Conn& c = conns_.at(id);
  typical_.Finished(c.meter, now);
  if (!c.claim) return;
  const std::optional<SegmentPlan::Id> loser = plan_->Finished(*c.claim, missing_);
  c.claim.reset();
  if (!loser) return;
  if (auto other = ByClaim(*loser)) {
    conns_.at(*other).claim.reset();
    Drop(*other, out);
  }
}

}  // namespace tarn::transfer
