/*
 * Keeps the furthest point reached, the misses since and the time of last progress, and turns each
 * shortfall into a pause or an end.
 */
#include "pkg/transfer/retry.h"

#include <algorithm>

namespace tarn::transfer {

RetryPolicy::RetryPolicy(const ResumeOptions& options, TimePoint now, std::int64_t reached)
    : backoff_(options.backoff),
      retry_after_cap_(options.retry_after_cap),
      give_up_after_(options.give_up_after),
      furthest_(reached),
      last_progress_(now) {}

std::optional<RetryPolicy::Pause> RetryPolicy::After(
    TimePoint now, std::int64_t reached, std::optional<std::chrono::seconds> retry_after) {
  if (reached > furthest_) {
    furthest_ = reached;
    misses_ = 0;
    last_progress_ = now;
  } else {
    ++misses_;
  }
  const int attempts = static_cast<int>(backoff_.size());
  // Also keeps the index below in range: with five pauses, progress picks the first, one miss the
  // second, and the fifth miss gives up, as an empty backoff does at once.
  if (misses_ >= attempts) return std::nullopt;
  std::chrono::milliseconds pause = backoff_[static_cast<std::size_t>(misses_)];
  if (retry_after) {
    pause = std::max(pause, std::min<std::chrono::milliseconds>(*retry_after, retry_after_cap_));
  }
  // Counts the coming pause too, so a long Retry-After can end the range with attempts left.
  if (now + pause - last_progress_ > give_up_after_) return std::nullopt;
  return Pause{pause, misses_ + 1, attempts};
}

}  // namespace tarn::transfer
