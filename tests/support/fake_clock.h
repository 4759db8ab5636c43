// A clock that stands still until the test moves it, so that a test of anything timed says how
// much time passed instead of waiting for it. Read from any thread. Header-only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "platform/core/clock.h"

namespace tarn::testing {

class FakeClock final : public tarn::Clock {
 public:
  // Far from the steady clock's epoch, so that a time before the start is still a time.
  static constexpr TimePoint kStart = TimePoint{} + std::chrono::hours(1000);

  explicit FakeClock(TimePoint start = kStart) : start_(start) {}

  TimePoint Now() override { return start_ + std::chrono::nanoseconds(offset_.load()); }
  void Advance(std::chrono::nanoseconds d) { offset_ += d.count(); }

 private:
  const TimePoint start_;
  std::atomic<std::int64_t> offset_{0};
};

}  // namespace tarn::testing
