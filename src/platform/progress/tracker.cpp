/*
 * Keeps one job's count under a shared mutex: changes take it exclusively, while Total and State
 * share it. Finishing is final, since Increment, Restart and FinishLocked do nothing once done_ or
 * errored_ is set. State copies all fields under one lock, so a line never mixes two moments.
 */
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/progress/progress.h"

namespace tarn::progress {

Tracker::Tracker(std::string message, std::int64_t total)
    : message_(std::move(message)), total_(total) {}

Tracker::Tracker(std::string message, std::int64_t total, std::int64_t initial)
    : message_(std::move(message)), total_(total), value_(initial), initial_(initial) {}

void Tracker::Restart(std::int64_t total) {
  std::unique_lock lock(mu_);
  if (done_ || errored_) return;
  total_ = total;
  value_ = 0;
  initial_ = 0;
  left_.reset();
}

void Tracker::Increment(std::int64_t n) {
  std::unique_lock lock(mu_);
  if (done_ || errored_) return;
  value_ += n;
  // An unknown total never finishes by count. With 90 of 100, adding 20 finishes at 110.
  if (total_ > 0 && value_ >= total_) {
    done_ = true;
    stop_ = clock_->Now();
  }
}

// The caller holds mu_ exclusively; locking it again here would deadlock.
void Tracker::FinishLocked(bool errored) {
  if (done_ || errored_) return;
  total_ = value_;
  (errored ? errored_ : done_) = true;
  stop_ = clock_->Now();
}

void Tracker::MarkAsDone() {
  std::unique_lock lock(mu_);
  FinishLocked(false);
}

void Tracker::MarkAsErrored() {
  std::unique_lock lock(mu_);
  FinishLocked(true);
}

void Tracker::Estimate(std::chrono::nanoseconds left) {
  std::unique_lock lock(mu_);
  left_ = left;
  // Kept with left_ for the countdown: 10 s estimated now is drawn as 6 s four seconds later.
  estimated_at_ = clock_->Now();
}

std::int64_t Tracker::Total() const {
  std::shared_lock lock(mu_);
  return total_;
}

TrackerState Tracker::State() const {
  std::shared_lock lock(mu_);
  return TrackerState{message_, total_,   value_,   start_, stop_,
                      done_,    errored_, initial_, left_,  estimated_at_};
}

void Tracker::Start(tarn::Clock& clock) {
  std::unique_lock lock(mu_);
  if (started_) return;
  started_ = true;
  clock_ = &clock;
  start_ = clock_->Now();
  // A job that ended before it was shown took no time on screen.
  if (done_ || errored_) stop_ = start_;
}

}  // namespace tarn::progress
