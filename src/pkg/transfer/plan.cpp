#include "pkg/transfer/plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>

namespace tarn::transfer {
namespace {

// A broken precondition is a fault of the caller; going on would write a byte twice or leave
// one out of the file.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "tarn: segment plan: %s\n", what);
  std::abort();
}

}  // namespace

SegmentPlan::SegmentPlan(const RangeSet& missing, int connections, std::int64_t min_piece,
                         const ResumeOptions& retry)
    : allowed_(std::max(connections, 1)),
      most_(allowed_),
      min_piece_(std::max<std::int64_t>(min_piece, 1)),
      retry_(retry) {
  // Rounded up, so that a whole file makes exactly `allowed_` pieces, not one more crumb.
  share_ = std::max((missing.bytes() + allowed_ - 1) / allowed_, min_piece_);
}

std::optional<SegmentPlan::Grant> SegmentPlan::Next(const RangeSet& missing, TimePoint now,
                                                    const Pace& pace) {
  // A host that served no more connections still gets a twin for a slow one, within the count
  // the run began with: else one trickling connection would hold the end alone.
  if (running() >= allowed_) return running() < most_ ? Twin(missing, now, pace) : std::nullopt;
  if (auto grant = FromUnassigned(missing, now)) return grant;
  if (CutAdopted(missing)) {
    if (auto grant = FromUnassigned(missing, now)) return grant;
  }
  if (auto grant = Twin(missing, now, pace)) return grant;
  return Steal(missing);
}

std::optional<SegmentPlan::Grant> SegmentPlan::First(const RangeSet& missing) {
  if (running() >= allowed_) return std::nullopt;
  const RangeSet unassigned = Unassigned(missing);
  if (unassigned.empty()) return std::nullopt;
  const Span piece = unassigned.front();
  // Whatever waited or was given up on ranges is the whole file's to fill now.
  waiting_.clear();
  const Id id = Start(Claim{.span = piece});
  return Grant{id, piece, std::nullopt};
}

SegmentPlan::Id SegmentPlan::AdoptRunning(Span span, const RangeSet& missing) {
  const RangeSet unassigned = Unassigned(missing);
  const auto first = unassigned.At(span.start);
  Require(first && first->start == span.start && !span.empty() && span.end <= first->end,
          "an adopted span must begin an unassigned span and lie within it");
  return Start(Claim{.span = span, .adopted_whole = true});
}

void SegmentPlan::Allow(int connections, const RangeSet& missing) {
  allowed_ = std::max(allowed_, connections);
  most_ = std::max(most_, allowed_);
  share_ = std::max((missing.bytes() + allowed_ - 1) / allowed_, min_piece_);
  for (auto& [id, c] : claims_) c.adopted_whole = !c.partner;
}

SegmentPlan::Extension SegmentPlan::Extend(Id id, const RangeSet& missing, std::int64_t answer_end,
                                           const std::function<bool(Id)>& holds) {
  Require(position(id, missing) == Get(id).span.end, "a connection extended before its span's end");
  Extension ext;
  if (const std::optional<Id> partner = Get(id).partner) {
    ext.loser = partner;
    Forget(*partner);
  }
  const std::int64_t from = Get(id).span.end;
  // What follows, up to the first connection that keeps its span, taking the others on the
  // way. Claims of other pairs never overlap this one.
  std::int64_t limit = answer_end;
  std::vector<std::pair<std::int64_t, Id>> ahead;
  for (const auto& [other, c] : claims_) {
    if (other != id && c.span.start >= from && c.span.start < limit) {
      ahead.emplace_back(c.span.start, other);
    }
  }
  std::sort(ahead.begin(), ahead.end());
  for (const auto& [start, other] : ahead) {
    if (holds(other)) {
      limit = start;
      break;
    }
    ext.taken.push_back(other);
  }
  const std::optional<Span> next = missing.From(from);
  if (!next || next->start >= limit) {
    ext.taken.clear();
    Forget(id);
    return ext;
  }
  for (const Id other : ext.taken) Forget(other);
  for (auto it = waiting_.lower_bound(from); it != waiting_.end() && it->first < limit;) {
    it = waiting_.erase(it);
  }
  Claim& c = Get(id);
  // Bytes right after its span keep it one span; past bytes on disk it begins anew.
  c.span = {next->start == from ? c.span.start : next->start, limit};
  c.adopted_whole = false;
  ext.span = c.span;
  return ext;
}

std::optional<SegmentPlan::Id> SegmentPlan::Finished(Id id, const RangeSet& missing) {
  const Claim& c = Get(id);
  Require(position(id, missing) == c.span.end, "a connection finished before the end of its span");
  const std::optional<Id> partner = c.partner;
  Forget(id);
  if (partner) Forget(*partner);
  return partner;
}

void SegmentPlan::GiveBack(Id id, const RangeSet& missing, TimePoint now, bool refused) {
  const Claim& c = Get(id);
  const Span rest{position(id, missing), c.span.end};
  const std::optional<RetryPolicy> retries = c.retries;
  const bool twin_goes_on = c.partner.has_value();
  Forget(id);
  // The attempts the range has had go with it to whoever takes it next.
  if (retries && !twin_goes_on && !rest.empty()) {
    waiting_.insert_or_assign(rest.start, Waiting{rest, *retries, now, false});
  }
  if (refused) allowed_ = std::max(allowed_ - 1, 1);
}

std::optional<RetryPolicy::Pause> SegmentPlan::Retry(
    Id id, const RangeSet& missing, TimePoint now,
    std::optional<std::chrono::seconds> retry_after) {
  const Claim& c = Get(id);
  const std::int64_t at = position(id, missing);
  RetryPolicy retries = c.retries.value_or(RetryPolicy(retry_, now, c.span.start));
  const Span rest{at, c.span.end};
  const bool twin_goes_on = c.partner.has_value();
  Forget(id);
  const auto pause = retries.After(now, at, retry_after);
  // A twin still fetching the same bytes keeps them; nothing waits.
  if (!twin_goes_on && !rest.empty()) {
    waiting_.insert_or_assign(
        rest.start, Waiting{rest, retries, pause ? now + pause->pause : now, !pause.has_value()});
  }
  return pause;
}

void SegmentPlan::DropTwin(Id id, TimePoint now, std::optional<std::chrono::seconds> retry_after,
                           bool refused) {
  const std::optional<Id> slow = Get(id).partner;
  Require(slow.has_value(), "a twin dropped that has no partner");
  Forget(id);
  Twins& twins = Get(*slow).twins;
  ++twins.failed;
  if (refused) ++twins.refused;
  const auto& backoff = retry_.backoff;
  std::chrono::milliseconds pause =
      backoff.empty() ? std::chrono::milliseconds(0)
                      : backoff[std::min<std::size_t>(static_cast<std::size_t>(twins.failed - 1),
                                                      backoff.size() - 1)];
  if (retry_after) {
    pause =
        std::max(pause, std::min<std::chrono::milliseconds>(*retry_after, retry_.retry_after_cap));
  }
  twins.after = now + pause;
}

void SegmentPlan::NoMoreConnections() {
  allowed_ = std::max(running(), 1);
}

bool SegmentPlan::stuck(const RangeSet& missing) const {
  if (!claims_.empty() || missing.empty()) return false;
  RangeSet left = missing;
  for (const auto& [start, w] : waiting_) {
    if (w.given_up) left.Cut(w.span);
  }
  return left.empty();
}

std::optional<TimePoint> SegmentPlan::wake(const RangeSet& missing) const {
  std::optional<TimePoint> first;
  for (const auto& [start, w] : waiting_) {
    if (w.given_up || missing.Within(w.span).empty()) continue;
    if (!first || w.until < *first) first = w.until;
  }
  return first;
}

std::optional<RetryPolicy> SegmentPlan::Budget(std::int64_t start) const {
  const auto it = waiting_.find(start);
  if (it == waiting_.end()) return std::nullopt;
  return it->second.retries;
}

Span SegmentPlan::span(Id id) const {
  return Get(id).span;
}

std::int64_t SegmentPlan::position(Id id, const RangeSet& missing) const {
  const Span s = Get(id).span;
  const std::optional<Span> next = missing.From(s.start);
  return next && next->start < s.end ? next->start : s.end;
}

RangeSet SegmentPlan::Unassigned(const RangeSet& missing) const {
  RangeSet out = missing;
  for (const auto& [id, c] : claims_) out.Cut(c.span);
  return out;
}

const SegmentPlan::Claim& SegmentPlan::Get(Id id) const {
  auto it = claims_.find(id);
  Require(it != claims_.end(), "no running connection has this id");
  return it->second;
}

SegmentPlan::Claim& SegmentPlan::Get(Id id) {
  return const_cast<Claim&>(std::as_const(*this).Get(id));
}

SegmentPlan::Id SegmentPlan::Start(Claim claim) {
  const Id id = next_id_++;
  claims_.emplace(id, std::move(claim));
  return id;
}

void SegmentPlan::Forget(Id id) {
  const std::optional<Id> partner = Get(id).partner;
  claims_.erase(id);
  if (partner) {
    if (auto it = claims_.find(*partner); it != claims_.end()) it->second.partner.reset();
  }
}

// The first unassigned span that may go now, cut to the fair share. A range that waited out
// its pause keeps counting its attempts in the connection it goes to.
std::optional<SegmentPlan::Grant> SegmentPlan::FromUnassigned(const RangeSet& missing,
                                                              TimePoint now) {
  RangeSet free = Unassigned(missing);
  for (const auto& [start, w] : waiting_) {
    if (w.given_up || w.until > now) free.Cut(w.span);
  }
  if (free.empty()) return std::nullopt;
  Span piece = free.front();
  // share_ >= min_piece_, so what is cut off is never below min_piece either.
  if (piece.size() - share_ >= min_piece_) piece.end = piece.start + share_;
  Claim claim{.span = piece};
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (it->second.span.start <= piece.start && piece.start < it->second.span.end) {
      claim.retries = it->second.retries;
      it = waiting_.erase(it);
    } else if (missing.Within(it->second.span).empty()) {
      it = waiting_.erase(it);  // written meanwhile by another connection
    } else {
      ++it;
    }
  }
  const Id id = Start(std::move(claim));
  return Grant{id, piece, std::nullopt};
}

// Cuts an adopted connection back to its fair share from the start of its span; what lies
// beyond becomes unassigned. Each adopted connection is considered once: its position only
// grows, so a cut that is not worth making now never becomes so.
bool SegmentPlan::CutAdopted(const RangeSet& missing) {
  for (auto& [id, c] : claims_) {
    if (!c.adopted_whole) continue;
    c.adopted_whole = false;
    const std::int64_t cut = c.span.start + share_;
    if (cut - position(id, missing) >= min_piece_ && c.span.end - cut >= min_piece_) {
      c.span.end = cut;
      return true;
    }
  }
  return false;
}

// The rest of the slowest connection's span, when it lags far behind the typical rate: it
// would hold the end of the download long after every other connection is idle. Twins that
// failed make the next one wait, and ask for the whole file once ranges were refused to them.
std::optional<SegmentPlan::Grant> SegmentPlan::Twin(const RangeSet& missing, TimePoint now,
                                                    const Pace& pace) {
  if (pace.typical <= 0) return std::nullopt;
  std::optional<Id> slowest;
  double longest = 0;
  for (const auto& [id, c] : claims_) {
    const auto rate = pace.rate.find(id);
    if (c.partner || rate == pace.rate.end() || rate->second * kSlowBy >= pace.typical) continue;
    if (c.twins.failed >= kTwinAttempts || c.twins.after > now) continue;
    const auto ahead = static_cast<double>(c.span.end - position(id, missing));
    if (ahead <= 0) continue;
    const double left =
        rate->second > 0 ? ahead / rate->second : std::numeric_limits<double>::infinity();
    if (!slowest || left > longest) {
      slowest = id;
      longest = left;
    }
  }
  if (!slowest) return std::nullopt;
  const Claim& slow = Get(*slowest);
  const Span rest{position(*slowest, missing), slow.span.end};
  const bool whole = slow.twins.failed >= kTwinsBeforeWhole;
  const Id id = Start(Claim{.span = rest, .partner = slowest});
  Get(*slowest).partner = id;
  return Grant{id, rest, slowest, whole};
}

// The second half of the largest span still ahead of a running connection (or of a twin pair,
// both of whose spans end there), so that a slow connection never holds the end of the
// download alone.
std::optional<SegmentPlan::Grant> SegmentPlan::Steal(const RangeSet& missing) {
  std::optional<Id> victim;
  std::int64_t most = 0;
  for (const auto& [id, c] : claims_) {
    if (c.partner && *c.partner < id) continue;  // a pair is weighed once
    const std::int64_t ahead = c.span.end - position(id, missing);
    if (ahead / 2 < min_piece_) continue;
    if (!victim || ahead > most || (ahead == most && c.span.start < Get(*victim).span.start)) {
      victim = id;
      most = ahead;
    }
  }
  if (!victim) return std::nullopt;
  Claim& v = Get(*victim);
  const std::int64_t middle = position(*victim, missing) + most / 2;
  const Span piece{middle, v.span.end};
  v.span.end = middle;
  if (v.partner) Get(*v.partner).span.end = middle;
  const Id id = Start(Claim{.span = piece});
  return Grant{id, piece, std::nullopt};
}

}  // namespace tarn::transfer
