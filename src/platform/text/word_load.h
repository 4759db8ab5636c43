// Unaligned loads of 4 and 8 bytes, for scanning text a word at a time (is it all ASCII,
// where does a byte occur) in the hot loops of the decoder and the aligner.
#pragma once

#include <cstdint>
#include <cstring>

namespace tarn::text {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ull;

inline std::uint64_t Load8(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline std::uint32_t Load4(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

}  // namespace tarn::text
