#include "pkg/service/segments.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace tarn::service {
namespace {

// A broken precondition is a fault of the driver; going on would write a byte twice or
// leave one out of the file.
void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "tarn: segment plan: %s\n", what);
  std::abort();
}

// Sorted, with overlapping and touching spans merged and empty ones dropped.
std::vector<Span> Merged(std::vector<Span> spans) {
  std::erase_if(spans, [](const Span& s) { return s.end <= s.start; });
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.start < b.start; });
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.start <= out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
  return out;
}

}  // namespace

SegmentPlan::SegmentPlan(std::vector<Span> missing, int connections, std::int64_t min_piece)
    : unassigned_(Merged(std::move(missing))),
      allowed_(std::clamp(connections, 1, kMaxConnections)),
      min_piece_(std::max<std::int64_t>(min_piece, 1)) {
  std::int64_t total = 0;
  for (const Span& s : unassigned_) total += s.size();
  // Rounded up, so that a whole file makes exactly `allowed_` pieces, not one more crumb.
  share_ = std::max((total + allowed_ - 1) / allowed_, min_piece_);
}

std::optional<SegmentPlan::Grant> SegmentPlan::Next() {
  if (running() >= allowed_) return std::nullopt;
  if (!unassigned_.empty()) return FromUnassigned(std::nullopt);
  if (std::optional<Id> cut = CutAdopted()) return FromUnassigned(cut);
  return Steal();
}

SegmentPlan::Id SegmentPlan::AdoptRunning(Span span) {
  auto it = std::find_if(unassigned_.begin(), unassigned_.end(),
                         [&](const Span& s) { return s.start == span.start; });
  Require(it != unassigned_.end() && span.start < span.end && span.end <= it->end,
          "an adopted span must begin an unassigned span and lie within it");
  if (span.end == it->end) {
    unassigned_.erase(it);
  } else {
    it->start = span.end;
  }
  Id id = next_id_++;
  running_[id] = Connection{span, span.start, true};
  return id;
}

void SegmentPlan::Advanced(Id id, std::int64_t bytes) {
  Connection& c = Get(id);
  Require(bytes >= 0 && bytes <= c.span.end - c.position, "bytes written past a span's end");
  c.position += bytes;
}

void SegmentPlan::GiveBack(Id id, bool refused) {
  Connection c = Get(id);
  running_.erase(id);
  Unassign({c.position, c.span.end});
  if (refused) allowed_ = std::max(allowed_ - 1, 1);
}

void SegmentPlan::Finished(Id id) {
  const Connection& c = Get(id);
  Require(c.position == c.span.end, "a connection finished before the end of its span");
  running_.erase(id);
}

void SegmentPlan::NoMoreConnections() {
  allowed_ = std::max(running(), 1);
}

bool SegmentPlan::done() const {
  return unassigned_.empty() && running_.empty();
}

int SegmentPlan::running() const {
  return static_cast<int>(running_.size());
}

int SegmentPlan::allowed() const {
  return allowed_;
}

std::int64_t SegmentPlan::position(Id id) const {
  return Get(id).position;
}

Span SegmentPlan::span(Id id) const {
  return Get(id).span;
}

std::vector<Span> SegmentPlan::missing() const {
  std::vector<Span> all = unassigned_;
  for (const auto& [id, c] : running_) all.push_back({c.position, c.span.end});
  return Merged(std::move(all));
}

const SegmentPlan::Connection& SegmentPlan::Get(Id id) const {
  auto it = running_.find(id);
  Require(it != running_.end(), "no running connection has this id");
  return it->second;
}

SegmentPlan::Connection& SegmentPlan::Get(Id id) {
  return const_cast<Connection&>(std::as_const(*this).Get(id));
}

// Puts `span` back among the unassigned spans, merged with those it touches, so that it is
// handed out again as one piece (cut to the fair share like any other).
void SegmentPlan::Unassign(Span span) {
  if (span.end <= span.start) return;
  auto it = std::lower_bound(unassigned_.begin(), unassigned_.end(), span,
                             [](const Span& a, const Span& b) { return a.start < b.start; });
  it = unassigned_.insert(it, span);
  if (auto next = std::next(it); next != unassigned_.end() && next->start == it->end) {
    it->end = next->end;
    unassigned_.erase(next);
  }
  if (it != unassigned_.begin()) {
    if (auto prev = std::prev(it); prev->end == it->start) {
      prev->end = it->end;
      unassigned_.erase(it);
    }
  }
}

// Cuts an adopted connection back to its fair share from the start of its span; what lies
// beyond becomes unassigned. Each adopted connection is considered once: its position only
// grows, so a cut that is not worth making now never becomes so.
std::optional<SegmentPlan::Id> SegmentPlan::CutAdopted() {
  for (auto& [id, c] : running_) {
    if (!c.adopted_whole) continue;
    c.adopted_whole = false;
    const std::int64_t cut = c.span.start + share_;
    if (cut - c.position >= min_piece_ && c.span.end - cut >= min_piece_) {
      Unassign({cut, c.span.end});
      c.span.end = cut;
      return id;
    }
  }
  return std::nullopt;
}

SegmentPlan::Grant SegmentPlan::FromUnassigned(std::optional<Id> shortened) {
  Span& first = unassigned_.front();
  Span piece = first;
  // share_ >= min_piece_, so what is cut off is never below min_piece either.
  if (first.size() - share_ >= min_piece_) {
    piece.end = first.start + share_;
    first.start = piece.end;
  } else {
    unassigned_.erase(unassigned_.begin());
  }
  Id id = next_id_++;
  running_[id] = Connection{piece, piece.start, false};
  return Grant{id, piece, shortened};
}

// The second half of the largest span still ahead of a running connection, so that a slow
// connection never holds the end of the download alone.
std::optional<SegmentPlan::Grant> SegmentPlan::Steal() {
  Connection* victim = nullptr;
  Id victim_id = 0;
  for (auto& [id, c] : running_) {
    const std::int64_t ahead = c.span.end - c.position;
    if (ahead / 2 < min_piece_) continue;
    if (victim == nullptr || ahead > victim->span.end - victim->position ||
        (ahead == victim->span.end - victim->position && c.span.start < victim->span.start)) {
      victim = &c;
      victim_id = id;
    }
  }
  if (victim == nullptr) return std::nullopt;
  const std::int64_t middle = victim->position + (victim->span.end - victim->position) / 2;
  Span piece{middle, victim->span.end};
  victim->span.end = middle;
  Id id = next_id_++;
  running_[id] = Connection{piece, piece.start, false};
  return Grant{id, piece, victim_id};
}

}  // namespace tarn::service
