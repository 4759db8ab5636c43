/*
 * Runs checkpoints one at a time on a background queue. Request sets a flag and posts Work only if
 * none is pending; Work then takes a snapshot, syncs and records, looping until the flag stays
 * clear. The thread-backed queue runs its items in order outside its lock, and its destructor
 * finishes what is queued before joining.
 */
#include "platform/fs/checkpoint.h"

#include <algorithm>
#include <utility>

namespace tarn::fs {
namespace {

class ThreadBackground final : public Background {
 public:
  ~ThreadBackground() override {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void Post(std::function<void()> work) override {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    wake_.notify_all();
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }

  void Drain() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [&] { return queue_.empty() && !busy_; });
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping with nothing left to do
      std::function<void()> work = std::move(queue_.front());
      queue_.pop_front();
      // Drain needs this, since the running item has already left the queue.
      busy_ = true;
      lock.unlock();
      work();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  std::thread thread_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;
  bool busy_ = false;
  bool stop_ = false;
};

}  // namespace

std::unique_ptr<Background> Background::Thread() {
  return std::make_unique<ThreadBackground>();
}

// With `most` at 64 MiB, a 16 MiB total gives 4 MiB and an 80 MiB total gives 10 MiB.
std::int64_t CheckpointEvery(std::int64_t most, std::int64_t total) {
  if (most <= 0) return 0;
  const std::int64_t floor = std::min<std::int64_t>(most, std::int64_t{4} << 20);
  return std::min(most, std::max(total / 8, floor));
}

Checkpoint::Checkpoint(Acts acts, Background* background)
    : acts_(std::move(acts)),
      own_(background ? nullptr : Background::Thread()),
      background_(background ? *background : *own_) {}

void Checkpoint::Request() {
  {
    std::lock_guard lock(mu_);
    wanted_ = true;
    if (posted_) return;
    posted_ = true;
  }
  background_.Post([this] { Work(); });
}

void Checkpoint::Work() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (!wanted_) {
        // Cleared under the same lock that saw no request, so a later Request posts afresh.
        posted_ = false;
        return;
      }
      // Cleared before the snapshot, so a request arriving during the sync brings another pass.
      wanted_ = false;
    }
    const RangeSet missing = acts_.snapshot();
    if (!acts_.sync()) continue;
    acts_.record(missing);
  }
}

void Checkpoint::Stop() {
  background_.Drain();
}

}  // namespace tarn::fs
