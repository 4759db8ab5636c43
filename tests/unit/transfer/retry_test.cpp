// When a range that fell short is asked again, and when it is given up, without a clock.
#include "pkg/transfer/retry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Rows run in order against one policy each, so an expected pause depends on the attempts before
// it in the same row.
TEST(RetryPolicy, BackoffCapAndWindow) {
  struct Attempt {
    std::chrono::milliseconds spent;  // the attempt's own time, before it fell short
    std::int64_t reached;             // bytes on disk after it
    std::optional<std::chrono::seconds> retry_after;
    std::optional<std::chrono::milliseconds> pause;  // nullopt: give up
    // Stays 0 in rows that give up, where it is never compared.
    int attempt = 0;
  };
  struct Row {
    std::string what;
    std::vector<Attempt> attempts;
  };
  // The window counts the coming pause too: 179 s spent plus a 2 s pause passes 180 s. In the last
  // row progress comes at 0 s, the second pause ends at 178 s, and another 4 s would reach 182 s.
  const Row rows[] = {
      {"a dead link after progress: 1, 2, 4, 8, 16 s, then give up",
       {{0ms, 150, {}, 1s, 1},
        {0ms, 150, {}, 2s, 2},
        {0ms, 150, {}, 4s, 3},
        {0ms, 150, {}, 8s, 4},
        {0ms, 150, {}, 16s, 5},
        {0ms, 150, {}, std::nullopt}}},
      {"a first attempt that brings nothing counts as a miss", {{0ms, 100, {}, 2s, 2}}},
      {"progress starts the backoff again",
       {{0ms, 150, {}, 1s, 1},
        {0ms, 150, {}, 2s, 2},
        {0ms, 200, {}, 1s, 1},
        {0ms, 200, {}, 2s, 2}}},
      {"Retry-After within the cap is waited out", {{0ms, 150, 30s, 30s, 1}}},
      {"Retry-After past the cap waits the cap", {{0ms, 150, 86400s, 60s, 1}}},
      {"Retry-After shorter than the backoff waits the backoff",
       {{0ms, 150, {}, 1s, 1}, {0ms, 150, 1s, 2s, 2}}},
      {"no attempt begins past 180 s without progress", {{179s, 100, {}, std::nullopt}}},
      {"the window runs from the last progress",
       {{0ms, 150, {}, 1s, 1}, {175s, 150, {}, 2s, 2}, {0ms, 150, {}, std::nullopt}}},
  };
  const tarn::transfer::ResumeOptions options;  // the product's own values
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::chrono::steady_clock::time_point now{};
    // The run starts with 100 bytes on disk, so reaching 100 is a miss and 150 is progress.
    tarn::transfer::RetryPolicy policy(options, now, 100);
    for (const auto& a : row.attempts) {
      now += a.spent;
      const auto pause = policy.After(now, a.reached, a.retry_after);
      // Fatal, because both optionals are dereferenced below; a mismatch also skips the remaining
      // rows.
      ASSERT_EQ(pause.has_value(), a.pause.has_value());
      if (!pause) break;
      EXPECT_EQ(pause->pause, *a.pause);
      EXPECT_EQ(pause->attempt, a.attempt);
      EXPECT_EQ(pause->attempts, 5);
      // The pause passes on the fake clock, so the next attempt starts after it.
      now += pause->pause;
    }
  }
}

}  // namespace
