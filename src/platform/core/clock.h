// Time as the program reads it: the steady clock, or one a test or a simulation sets. Whatever
// decides by the time is handed a Clock, so that a test moves the time instead of waiting.
#pragma once

#include <chrono>

namespace tarn {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() = 0;
  // The steady clock: never goes back, whatever the wall clock does.
  static Clock& Real();
};

}  // namespace tarn
