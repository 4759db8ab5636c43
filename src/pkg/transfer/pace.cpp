/*
 * Turns byte counts and the times handed in into connection rates, their median, and the time a
 * download has left.
 */
#include "pkg/transfer/pace.h"

#include <algorithm>

namespace tarn::transfer {

void Meter::Sample(TimePoint now) {
  const double seconds = std::chrono::duration<double>(now - window).count();
  // A shorter window stays open and keeps gathering bytes; a longer one is divided by its real
  // length, so 3000 bytes over 1.5 s give 2000 a second.
  if (seconds < std::chrono::duration<double>(kWindow).count()) return;
  rate = static_cast<double>(window_bytes) / seconds;
  window = now;
  window_bytes = 0;
}

double Meter::Lifetime(TimePoint now) const {
  const double seconds = std::chrono::duration<double>(now - since).count();
  return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

void Typical::Finished(const Meter& m, TimePoint now) {
  const double rate = m.Lifetime(now);
  if (rate <= 0) return;
  finished_.push_back(rate);
  if (finished_.size() > kKept) finished_.erase(finished_.begin());
}

double Typical::Rate(std::vector<double> judged) const {
  // Sorting happens in the copy: finished_ must stay in finishing order, since Finished drops its
  // front as the oldest.
  judged.insert(judged.end(), finished_.begin(), finished_.end());
  if (judged.empty()) return 0;
  std::sort(judged.begin(), judged.end());
  const std::size_t mid = judged.size() / 2;
  return judged.size() % 2 ? judged[mid] : (judged[mid - 1] + judged[mid]) / 2;
}

std::optional<std::chrono::nanoseconds> Estimate(const std::vector<Ahead>& spans,
                                                 std::int64_t unassigned) {
  double total_rate = 0;
  double longest = 0;
  for (const Ahead& s : spans) {
    // Added before the skip, so a connection with nothing ahead still counts towards the
    // unassigned bytes.
    total_rate += s.rate;
    if (s.bytes <= 0) continue;
    if (s.rate <= 0) return std::nullopt;
    longest = std::max(longest, static_cast<double>(s.bytes) / s.rate);
  }
  if (total_rate <= 0) return std::nullopt;
  // With 100 bytes at 10 a second, 50 at 40 and 1000 unassigned, this is max(10, 1000 / 50) = 20
  // s.
  const double left = std::max(longest, static_cast<double>(unassigned) / total_rate);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(left));
}

}  // namespace tarn::transfer
