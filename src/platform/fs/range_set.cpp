/*
 * Edits and queries a set of byte offsets held as sorted, disjoint spans. Add, Cut and the lookups
 * start from one binary search on span ends, which such spans keep in order. Add and Cut then
 * replace the run of spans they hit.
 */
#include "platform/fs/range_set.h"

#include <algorithm>
#include <iterator>

namespace tarn::fs {
namespace {

// The first span that ends at or after `at`: the one holding it, touching it from the left,
// or the first one past it.
std::vector<Span>::const_iterator FirstEndingFrom(const std::vector<Span>& spans, std::int64_t at) {
  return std::lower_bound(spans.begin(), spans.end(), at,
                          [](const Span& s, std::int64_t x) { return s.end < x; });
}

}  // namespace

RangeSet::RangeSet(std::initializer_list<Span> spans) : RangeSet(std::vector<Span>(spans)) {}

RangeSet::RangeSet(const std::vector<Span>& spans) {
  for (const Span& s : spans) Add(s);
}

void RangeSet::Add(Span s) {
  if (s.empty()) return;
  // Every span that overlaps or touches `s` is folded into it.
  auto first = FirstEndingFrom(spans_, s.start);
  auto last = first;
  // Touching counts, hence <=: adding [4, 6) to {[0, 4), [6, 9)} leaves the single span [0, 9).
  while (last != spans_.end() && last->start <= s.end) {
    s.start = std::min(s.start, last->start);
    s.end = std::max(s.end, last->end);
    ++last;
  }
  const auto at = spans_.erase(first, last);
  spans_.insert(at, s);
}

void RangeSet::Cut(Span s) {
  if (s.empty()) return;
  std::vector<Span> kept;
  // The + 1 skips a span that ends exactly at s.start: its end is exclusive, so they share no
  // byte.
  auto it = FirstEndingFrom(spans_, s.start + 1);
  auto last = it;
  while (last != spans_.end() && last->start < s.end) {
    // A cut in the middle leaves two pieces: [0, 9) without [3, 5) is [0, 3) and [5, 9).
    if (last->start < s.start) kept.push_back({last->start, s.start});
    if (s.end < last->end) kept.push_back({s.end, last->end});
    ++last;
  }
  const auto at = spans_.erase(it, last);
  spans_.insert(at, kept.begin(), kept.end());
}

bool RangeSet::Holds(Span s) const {
  if (s.empty()) return true;
  // One span must hold it all: touching spans are merged, so unbroken bytes are never split
  // between two.
  const auto held = At(s.start);
  return held && s.end <= held->end;
}

std::optional<Span> RangeSet::At(std::int64_t at) const {
  const auto it = FirstEndingFrom(spans_, at + 1);
  if (it == spans_.end() || it->start > at) return std::nullopt;
  return *it;
}

std::optional<Span> RangeSet::From(std::int64_t at) const {
  const auto it = FirstEndingFrom(spans_, at + 1);
  if (it == spans_.end()) return std::nullopt;
  // With {[2, 5), [8, 9)}, From(3) is [3, 5) and From(5) is [8, 9).
  return Span{std::max(at, it->start), it->end};
}

RangeSet RangeSet::Within(Span s) const {
  RangeSet out;
  for (auto it = FirstEndingFrom(spans_, s.start + 1); it != spans_.end() && it->start < s.end;
       ++it) {
    out.spans_.push_back({std::max(it->start, s.start), std::min(it->end, s.end)});
  }
  return out;
}

std::int64_t RangeSet::bytes() const {
  std::int64_t n = 0;
  for (const Span& s : spans_) n += s.size();
  return n;
}

}  // namespace tarn::fs
