// The simulation's one source of chance. Every decision of a run comes from a Random seeded
// with the run's seed, so the same seed replays the same run. The draws are computed here, bit
// for bit, never by a standard distribution, whose output differs between library versions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarn::sim {

class Random {
 public:
  explicit Random(std::uint64_t seed) {
    // splitmix64 spreads any seed, 0 included, over the whole state: xoshiro's state must not
    // be all zeros, and close seeds must not give close streams.
    for (auto& word : s_) word = SplitMix(seed);
  }

  // xoshiro256**: 64 random bits.
  std::uint64_t Next() {
    const std::uint64_t out = Rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return out;
  }

  // Uniform in [0, n); 0 when n is 0. Draws that would favour the low values are thrown away.
  std::uint64_t Below(std::uint64_t n) {
    if (n == 0) return 0;
    const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
    for (;;) {
      const std::uint64_t r = Next();
      if (r >= threshold) return r % n;
    }
  }

  // Uniform in [a, b], both ends included; a when b < a.
  std::int64_t Between(std::int64_t a, std::int64_t b) {
    if (b <= a) return a;
    const std::uint64_t span = static_cast<std::uint64_t>(b) - static_cast<std::uint64_t>(a);
    const std::uint64_t r = span == UINT64_MAX ? Next() : Below(span + 1);
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + r);
  }

  // True with probability p (never for p <= 0, always for p >= 1).
  bool Chance(double p) {
    if (p <= 0) return false;
    if (p >= 1) return true;
    // The top 53 bits as a double in [0, 1): exact, the same on every machine.
    return static_cast<double>(Next() >> 11) * 0x1.0p-53 < p;
  }

  // One element of a non-empty array, vector or span.
  template <class Items>
  auto& Pick(Items& items) {
    const std::span all(items);
    return all[static_cast<std::size_t>(Below(all.size()))];
  }

  // A stream of its own, seeded by one draw of this one: the parts of a simulation each take
  // one, so that a part drawing more or less shifts no other part's draws.
  Random Fork() { return Random(Next()); }

 private:
  static std::uint64_t Rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  static std::uint64_t SplitMix(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
    z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
    return z ^ (z >> 31);
  }

  std::uint64_t s_[4];
};

}  // namespace tarn::sim
