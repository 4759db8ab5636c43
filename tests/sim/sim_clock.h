// The simulation's time. It stands still between events: only the simulated host moves it, to
// the time of the next thing that happens on the network, so a run that waits a minute in the
// product's eyes costs nothing, and a seed replays to the nanosecond.
#pragma once

#include <chrono>

#include "platform/core/clock.h"

namespace tarn::sim {

class SimClock final : public tarn::Clock {
 public:
  // A day after the steady clock's epoch: far enough that a time before the start (a pause
  // counted back, a window's beginning) is still a time, and never 0, which reads as unset.
  static constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(24);

  TimePoint Now() override { return now_; }
  // Moves the time forward to `t`; an earlier `t` changes nothing, as time never goes back.
  void AdvanceTo(TimePoint t) {
    if (t > now_) now_ = t;
  }
  // Time since the start, for traces.
  std::chrono::nanoseconds Elapsed() const { return now_ - kStart; }

 private:
  TimePoint now_ = kStart;
};

}  // namespace tarn::sim
