// The simulation's own promises: a seed replays exactly, and the seeds that once found a fault
// in the product now pass (each broke as its comment says before the mend).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/story.h"

namespace tarn::sim {
namespace {

// The same seed gives the same story, to the line: a failure found once is found again.
TEST(Simulation, ASeedReplaysTheSameTrace) {
  for (std::uint64_t seed = 0; seed < 40; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> first;
    std::vector<std::string> second;
    const StoryResult a = PlayStory(seed, [&](std::string_view l) { first.emplace_back(l); });
    const StoryResult b = PlayStory(seed, [&](std::string_view l) { second.emplace_back(l); });
    EXPECT_EQ(a.hash, b.hash);
    EXPECT_EQ(first, second);
    // Tracing changes nothing the story does.
    const StoryResult quiet = PlayStory(seed);
    EXPECT_EQ(quiet.ok, a.ok);
    EXPECT_EQ(quiet.runs, a.runs);
    EXPECT_EQ(quiet.requests, a.requests);
    EXPECT_EQ(quiet.sent, a.sent);
  }
}

// Seeds that found faults, kept as they were found.
TEST(Simulation, SeedsThatFoundFaultsPass) {
  struct Found {
    std::uint64_t seed;
    const char* fault;
  };
  const Found found[] = {
      {1297,
       "a start over removed the record and cut the file, and a power cut brought back the "
       "record (its removal not yet durable) over the cut file"},
      {1346,
       "a commit said the file was in place while its new name could still be lost: the "
       "directory's sync had failed"},
  };
  for (const Found& f : found) {
    SCOPED_TRACE("seed " + std::to_string(f.seed) + ": " + f.fault);
    const StoryResult r = PlayStory(f.seed);
    EXPECT_TRUE(r.ok) << r.failure;
  }
}

}  // namespace
}  // namespace tarn::sim
