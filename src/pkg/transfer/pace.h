// How fast the connections of a download move, and what that says: which one is slow, the rate
// a healthy one moves, and how long the download still takes. Pure: the time is handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/clock.h"

namespace tarn::transfer {

// A connection is timed over windows of at least this long, and judged only once it has
// written for two of them.
inline constexpr std::chrono::seconds kWindow{1};

// One connection's bytes since its answer came, and its rate over its last whole window.
struct Meter {
  TimePoint since{};  // when its answer came: time spent waiting for it is not its rate's
  TimePoint window{};
  std::int64_t window_bytes = 0;
  std::int64_t bytes = 0;
  double rate = -1;  // bytes a second over the last window; -1: not timed yet

  void Start(TimePoint now) { since = window = now; }
  void Moved(std::int64_t n) {
    window_bytes += n;
    bytes += n;
  }
  // Ends the window at `now` when it has lasted kWindow: its rate is the connection's now.
  void Sample(TimePoint now);
  // Whether its rate says anything yet.
  bool judged(TimePoint now) const { return rate >= 0 && now - since >= 2 * kWindow; }
  // Bytes a second over its whole life since its answer.
  double Lifetime(TimePoint now) const;
};

// What a healthy connection of this run moves: the median of the rates of the connections
// that finished (each its bytes over its life) and of those judged now.
class Typical {
 public:
  void Finished(const Meter& m, TimePoint now);
  double Rate(std::vector<double> judged) const;

 private:
  static constexpr std::size_t kKept = 16;
  std::vector<double> finished_;
};

// A span still ahead of a connection (or of a twin pair, by its faster half): its bytes and
// the rate they come at.
struct Ahead {
  std::int64_t bytes = 0;
  double rate = 0;
};

// How long the download still takes: the span that needs longest, or all the connections
// together for what nobody holds yet, whichever is later. nullopt when a span with bytes ahead
// has no rate yet, or nothing moves.
std::optional<std::chrono::nanoseconds> Estimate(const std::vector<Ahead>& spans,
                                                 std::int64_t unassigned);

}  // namespace tarn::transfer
