// Byte ranges of a file: the one Span type and the one set of them that the program counts
// missing bytes with, in the record, the partial file and the plan of a download alike.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace tarn::fs {

// Bytes [start, end) of a file.
struct Span {
  std::int64_t start = 0, end = 0;

  std::int64_t size() const { return end - start; }
  bool empty() const { return end <= start; }
  friend bool operator==(const Span&, const Span&) = default;
};

// A set of byte offsets, kept as sorted spans that neither overlap nor touch, none empty, so
// that one set has one spelling and two sets compare equal exactly when they hold the same
// bytes.
class RangeSet {
 public:
  RangeSet() = default;
  // Any spans, in any order: merged where they overlap or touch, empty ones dropped.
  RangeSet(std::initializer_list<Span> spans);
  RangeSet(const std::vector<Span>& spans);  // NOLINT: a set is its spans

  // Puts every byte of `s` in the set.
  void Add(Span s);
  // Takes every byte of `s` out of the set.
  void Cut(Span s);

  // Whether every byte of `s` is in the set (an empty span is).
  bool Holds(Span s) const;
  // The span of the set that holds byte `at`.
  std::optional<Span> At(std::int64_t at) const;
  // The bytes of the set from `at` on, up to the first byte not in it: the piece of the first
  // span that ends after `at`, from `at` or its start, whichever is later.
  std::optional<Span> From(std::int64_t at) const;
  // The bytes of the set inside `s`.
  RangeSet Within(Span s) const;

  bool empty() const { return spans_.empty(); }
  // Bytes in the set.
  std::int64_t bytes() const;
  const std::vector<Span>& spans() const { return spans_; }
  std::vector<Span>::const_iterator begin() const { return spans_.begin(); }
  std::vector<Span>::const_iterator end() const { return spans_.end(); }
  const Span& front() const { return spans_.front(); }
  const Span& back() const { return spans_.back(); }

  friend bool operator==(const RangeSet&, const RangeSet&) = default;

 private:
  std::vector<Span> spans_;  // sorted, disjoint, never touching, none empty
};

}  // namespace tarn::fs
