/*
 * Hands out one shared steady clock, built the first time it is asked for.
 */
#include "platform/core/clock.h"

namespace tarn {
namespace {

class SteadyClock final : public Clock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

Clock& Clock::Real() {
  static SteadyClock clock;
  return clock;
}

}  // namespace tarn
