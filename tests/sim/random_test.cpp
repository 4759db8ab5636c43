// The simulation's randomness: the same seed gives the same draws on every machine and library,
// every draw stays in its range, and a forked stream leaves its parent's draws as they were.
#include "sim/random.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <set>
#include <vector>

namespace {

using tarn::sim::Random;

// Worked out apart from this code, from the published splitmix64 and xoshiro256** steps: a
// seed replayed on another machine or compiler must give these very numbers.
TEST(SimRandom, DrawsAreTheReferenceSequence) {
  struct Case {
    std::uint64_t seed;
    std::array<std::uint64_t, 3> first;
  };
  const Case cases[] = {
      {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0}},
      {42, {0x15780b2e0c2ec716, 0x6104d9866d113a7e, 0xae17533239e499a1}},
  };
  for (const Case& c : cases) {
    Random rng(c.seed);
    for (const std::uint64_t want : c.first) EXPECT_EQ(rng.Next(), want) << "seed " << c.seed;
  }
}

TEST(SimRandom, EveryDrawStaysInItsRangeAndReachesBothEnds) {
  struct Case {
    std::int64_t a, b;
  };
  const Case cases[] = {{0, 0}, {0, 1}, {-3, 3}, {10, 16}, {-9, -5}};
  Random rng(7);
  for (const Case& c : cases) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t x = rng.Between(c.a, c.b);
      ASSERT_GE(x, c.a);
      ASSERT_LE(x, c.b);
      seen.insert(x);
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(c.b - c.a + 1)) << c.a << ".." << c.b;
  }
  for (const std::uint64_t n : {1ull, 2ull, 3ull, 1000ull, 1ull << 63}) {
    for (int i = 0; i < 1000; ++i) ASSERT_LT(rng.Below(n), n);
  }
  EXPECT_EQ(rng.Below(0), 0u);
  EXPECT_EQ(rng.Between(5, 2), 5);
}

TEST(SimRandom, ChanceHoldsItsProbability) {
  Random rng(11);
  int never = 0, always = 0, quarter = 0;
  for (int i = 0; i < 10000; ++i) {
    never += rng.Chance(0.0);
    always += rng.Chance(1.0);
    quarter += rng.Chance(0.25);
  }
  EXPECT_EQ(never, 0);
  EXPECT_EQ(always, 10000);
  // A fixed seed: the count is the same on every run; the bounds only say it is a quarter.
  EXPECT_GT(quarter, 2300);
  EXPECT_LT(quarter, 2700);
}

TEST(SimRandom, PickTakesEveryElement) {
  Random rng(3);
  const std::vector<int> items{4, 5, 6};
  std::set<int> seen;
  for (int i = 0; i < 100; ++i) seen.insert(rng.Pick(items));
  EXPECT_EQ(seen, (std::set<int>{4, 5, 6}));
}

// What a part of the simulation draws from its fork never shifts what the rest draws.
TEST(SimRandom, AForkDrawsApartFromItsParent) {
  for (const int child_draws : {0, 1, 50}) {
    Random parent(99);
    Random child = parent.Fork();
    for (int i = 0; i < child_draws; ++i) child.Next();
    Random again(99);
    (void)again.Fork();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(parent.Next(), again.Next()) << child_draws;
  }
  Random a(5), b(5);
  Random fa = a.Fork(), fb = b.Fork();
  EXPECT_EQ(fa.Next(), fb.Next());  // forks are deterministic too
  Random parent(5);
  Random fork = parent.Fork();
  EXPECT_NE(fork.Next(), parent.Next());
}

}  // namespace
