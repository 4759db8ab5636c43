#include "sim/content.h"

#include <bit>
#include <cstring>

namespace tarn::sim {
namespace {

// splitmix64's finaliser: a bijection, so distinct inputs give distinct words.
std::uint64_t Mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9;
  z = (z ^ (z >> 27)) * 0x94d049bb133111eb;
  return z ^ (z >> 31);
}

// Word `k` of the file `seed`: bytes [8k, 8k + 8). The seed is multiplied by an odd number
// (a bijection) before the index goes in, so at one index two seeds never give one word.
std::uint64_t Word(std::uint64_t seed, std::uint64_t k) {
  return Mix((seed * 0x9e3779b97f4a7c15) ^ k);
}

}  // namespace

void Fill(std::uint64_t seed, std::int64_t offset, char* out, std::size_t n) {
  auto pos = static_cast<std::uint64_t>(offset);
  // The bytes before the first whole word, and a short fill, one at a time.
  while (n > 0 && (pos % 8 != 0 || n < 8)) {
    *out++ = static_cast<char>(Word(seed, pos / 8) >> (8 * (pos % 8)));
    ++pos;
    --n;
  }
  for (; n >= 8; n -= 8, pos += 8, out += 8) {
    const std::uint64_t w = Word(seed, pos / 8);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(out, &w, 8);
    } else {
      for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(w >> (8 * i));
    }
  }
  for (; n > 0; --n, ++pos) *out++ = static_cast<char>(Word(seed, pos / 8) >> (8 * (pos % 8)));
}

std::string Content(std::uint64_t seed, std::int64_t size) {
  std::string out(static_cast<std::size_t>(size), '\0');
  Fill(seed, 0, out.data(), out.size());
  return out;
}

}  // namespace tarn::sim
