#include "platform/fs/checkpoint.h"

#include <algorithm>
#include <utility>

namespace tarn::fs {

std::int64_t CheckpointEvery(std::int64_t most, std::int64_t total) {
  if (most <= 0) return 0;
  const std::int64_t floor = std::min<std::int64_t>(most, std::int64_t{4} << 20);
  return std::min(most, std::max(total / 8, floor));
}

void Checkpoint::Request() {
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
  }
  cv_.notify_one();
  if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
}

void Checkpoint::Run() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return wanted_ || stop_; });
      if (!wanted_) return;  // stopping with nothing left to do
      wanted_ = false;
    }
    const RangeSet missing = acts_.snapshot();
    if (!acts_.sync()) continue;
    acts_.record(missing);
  }
}

void Checkpoint::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_one();
  thread_.join();
  std::lock_guard lock(mu_);
  stop_ = false;
  wanted_ = false;
}

}  // namespace tarn::fs
