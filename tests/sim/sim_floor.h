// The client's rate floor, as the real client keeps it for a request (platform/http's
// exchange): at most one sample a second of the bytes moved, and a request fails once the
// last whole window moved less than the floor on average. The simulated host keeps one per
// transfer, checked where libcurl checks it: at every chunk, and once a second while nothing
// arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>

#include "platform/core/clock.h"

namespace tarn::sim {

class SimFloor {
 public:
  SimFloor(std::chrono::seconds window, std::int64_t min_rate)
      : window_(window), floor_bytes_(window.count() * min_rate) {}

  bool active() const { return window_.count() > 0 && floor_bytes_ > 0; }
  // The window opens when the request is sent.
  void Start(TimePoint at) { samples_.push_back({at, 0}); }

  // Takes the running total at `now`; false once the last whole window moved less than the
  // floor.
  bool Keep(TimePoint now, std::int64_t total) {
    if (now - samples_.back().at >= std::chrono::seconds{1}) samples_.push_back({now, total});
    const TimePoint window_start = now - window_;
    while (samples_.size() >= 2 && samples_[1].at <= window_start) samples_.pop_front();
    if (samples_.front().at > window_start) return true;  // not a whole window yet
    return total - samples_.front().bytes >= floor_bytes_;
  }

 private:
  struct Sample {
    TimePoint at;
    std::int64_t bytes;
  };
  std::chrono::seconds window_;
  std::int64_t floor_bytes_;
  std::deque<Sample> samples_;
};

}  // namespace tarn::sim
