// The set of byte ranges: each operation on a table of cases, then random sequences of them
// against a plain array of flags, one per byte, that cannot merge or cut wrongly.
#include "platform/fs/range_set.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace tarn::fs {

// GoogleTest finds PrintTo by argument-dependent lookup, so both printers stand in tarn::fs beside
// the types; from the unnamed namespace below they would not be found.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "[" << s.start << "," << s.end << ")";
}
void PrintTo(const RangeSet& set, std::ostream* os) {
  *os << "{";
  for (const Span& s : set) PrintTo(s, os);
  *os << "}";
}

namespace {

// Compares spans() in order, so a set has to come out sorted, with no empty spans and with
// overlapping or touching ones merged, however it was built.
TEST(RangeSet, EachOperationKeepsOneSpelling) {
  struct Case {
    std::string what;
    std::function<RangeSet()> make;
    std::vector<Span> want;
  };
  const Case cases[] = {
      {"built unsorted, overlapping, touching, empty",
       [] {
         // {0,10} and {10,20} touch, since ends are exclusive, and become {0,20}; {30,40} and
         // {35,50} overlap and become {30,50}; {60,60} holds no byte and vanishes.
         return RangeSet{{30, 40}, {0, 10}, {10, 20}, {35, 50}, {60, 60}};
       },
       {{0, 20}, {30, 50}}},
      {"add joining two",
       [] {
         RangeSet s{{0, 10}, {20, 30}};
         s.Add({10, 20});
         return s;
       },
       {{0, 30}}},
      {"add covering several",
       [] {
         RangeSet s{{5, 6}, {8, 9}, {20, 30}};
         // {5,6} and {8,9} are swallowed whole, while {20,30} only overlaps and lends its end, so
         // the result stops at 30 and not at 25.
         s.Add({0, 25});
         return s;
       },
       {{0, 30}}},
      {"add apart",
       [] {
         RangeSet s{{0, 10}};
         s.Add({11, 12});
         return s;
       },
       {{0, 10}, {11, 12}}},
      {"cut the middle",
       [] {
         RangeSet s{{0, 30}};
         s.Cut({10, 20});
         return s;
       },
       {{0, 10}, {20, 30}}},
      {"cut across two",
       [] {
         RangeSet s{{0, 10}, {20, 30}};
         s.Cut({5, 25});
         return s;
       },
       {{0, 5}, {25, 30}}},
      {"cut an edge",
       [] {
         RangeSet s{{0, 10}};
         s.Cut({0, 4});
         return s;
       },
       {{4, 10}}},
      {"cut everything",
       [] {
         RangeSet s{{0, 10}, {20, 30}};
         s.Cut({0, 30});
         return s;
       },
       {}},
      {"cut outside",
       [] {
         RangeSet s{{10, 20}};
         // This cut ends at 10 and the next starts at 20, so both touch the span without taking a
         // byte from it.
         s.Cut({0, 10});
         s.Cut({20, 25});
         return s;
       },
       {{10, 20}}},
      {"within",
       [] {
         return RangeSet{{0, 10}, {20, 30}}.Within({5, 25});
       },
       {{5, 10}, {20, 25}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.make().spans(), c.want) << c.what;
  }
}

TEST(RangeSet, QuestionsAboutBytes) {
  const RangeSet set{{10, 20}, {30, 40}};
  EXPECT_EQ(set.bytes(), 20);
  EXPECT_TRUE(set.Holds({10, 20}));
  // An empty span asks for no bytes, so it is held.
  EXPECT_TRUE(set.Holds({12, 12}));
  EXPECT_FALSE(set.Holds({15, 35}));
  EXPECT_FALSE(set.Holds({9, 11}));
  EXPECT_EQ(set.At(10), (Span{10, 20}));
  EXPECT_EQ(set.At(19), (Span{10, 20}));
  EXPECT_EQ(set.At(20), std::nullopt);
  EXPECT_EQ(set.From(0), (Span{10, 20}));
  // A start inside a span gives only the rest of it, while 20, the exclusive end, already skips to
  // the next span.
  EXPECT_EQ(set.From(15), (Span{15, 20}));
  EXPECT_EQ(set.From(20), (Span{30, 40}));
  EXPECT_EQ(set.From(40), std::nullopt);
  EXPECT_TRUE(RangeSet{}.empty());
}

// Random adds and cuts on a file of a few hundred bytes, checked after each against flags.
TEST(RangeSet, RandomSequencesAgreeWithAFlagPerByte) {
  constexpr std::int64_t kLength = 300;
  // A fixed seed makes the run and step in a failure message lead to the same sequence again.
  std::mt19937_64 rng(0x7a11);
  auto uniform = [&](std::int64_t lo, std::int64_t hi) {
    return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
  };
  for (int run = 0; run < 200 && !::testing::Test::HasFailure(); ++run) {
    RangeSet set;
    std::vector<bool> in(kLength, false);
    for (int step = 0; step < 60; ++step) {
      // a is drawn before b and bounds it, so spans come ordered; a == b gives empty ones, which
      // must change nothing.
      const std::int64_t a = uniform(0, kLength), b = uniform(a, kLength);
      const bool add = uniform(0, 1) == 1;
      if (add) {
        set.Add({a, b});
      } else {
        set.Cut({a, b});
      }
      for (std::int64_t i = a; i < b; ++i) in[static_cast<std::size_t>(i)] = add;
      // The spans the flags make, and every question asked of a random byte and span.
      std::vector<Span> want;
      for (std::int64_t i = 0; i < kLength; ++i) {
        if (!in[static_cast<std::size_t>(i)]) continue;
        // A set flag right at the last span's end lengthens it, otherwise a new span opens; flags
        // 3, 4 and 6 give {3,5} and {6,7}.
        if (!want.empty() && want.back().end == i) {
          ++want.back().end;
        } else {
          want.push_back({i, i + 1});
        }
      }
      ASSERT_EQ(set.spans(), want) << "run " << run << " step " << step;
      const std::int64_t x = uniform(0, kLength - 1), y = uniform(x, kLength);
      bool all = true;
      for (std::int64_t i = x; i < y; ++i) all = all && in[static_cast<std::size_t>(i)];
      EXPECT_EQ(set.Holds({x, y}), all);
      std::int64_t next = x;
      while (next < kLength && !in[static_cast<std::size_t>(next)]) ++next;
      // next is the first flagged byte from x on, or kLength when none is left, which From has to
      // answer with nullopt.
      const auto from = set.From(x);
      ASSERT_EQ(from.has_value(), next < kLength);
      if (from) {
        EXPECT_EQ(from->start, next);
      }
    }
  }
}

}  // namespace
}  // namespace tarn::fs
