// When a range that fell short is asked for again, and when it is given up: pure, the time is
// handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/transfer/options.h"
#include "platform/core/clock.h"

namespace tarn::transfer {

// When a range that fell short is asked for again: after each attempt that brought no new byte
// the pause grows along the backoff (1, 2, 4, 8, 16 s), a busy server's Retry-After is honoured
// up to its cap, and the range is given up after as many fruitless attempts in a row as the
// backoff has pauses, or when the next attempt would begin past the window without progress.
// Pure: the time is handed in.
class RetryPolicy {
 public:
  // `reached`: how far the range had come as it was first asked for.
  RetryPolicy(const ResumeOptions& options, TimePoint now, std::int64_t reached);

  struct Pause {
    std::chrono::milliseconds pause;
    int attempt;  // 1-based, among `attempts`
    int attempts;
  };
  // After an attempt that fell short having come to `reached`: the pause before the next, or
  // nullopt to give up.
  std::optional<Pause> After(TimePoint now, std::int64_t reached,
                             std::optional<std::chrono::seconds> retry_after = {});
  // The same attempts from now on measured in another way (bytes on disk rather than an
  // offset reached): `reached` is how far they have come in it.
  void Rebase(std::int64_t reached) { furthest_ = reached; }

 private:
  std::vector<std::chrono::milliseconds> backoff_;
  std::chrono::milliseconds retry_after_cap_;
  std::chrono::milliseconds give_up_after_;
  std::int64_t furthest_;
  int misses_ = 0;
  TimePoint last_progress_;
};

}  // namespace tarn::transfer
