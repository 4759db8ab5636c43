// UTF-8 decoding and the few Unicode properties the tool needs: printable characters (for
// quoting), simple lower-case mapping (for matching names) and white space (for trimming).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/word_load.h"

namespace tarn::text {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Rune {
  char32_t cp;      // kReplacement when the bytes are not valid UTF-8
  std::size_t len;  // bytes consumed, at least 1
  bool valid;
};

// Decodes the character starting at s[i] (i < s.size()). Invalid or truncated sequences,
// overlong forms and surrogates consume one byte and come back invalid.
Rune DecodeRune(std::string_view s, std::size_t i);
void AppendRune(std::string& out, char32_t cp);

// Inline because the JSON decoder runs it over every byte of every string it reads: ASCII is
// skipped eight bytes at a time and sequences are checked in line (the ranges exclude
// overlong forms, surrogates and code points above U+10FFFF). Three-byte sequences, the
// common ones in Chinese text, are tried first.
inline bool IsValidUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      ++i;
      while (n - i >= 8) {
        const std::uint64_t high = Load8(s.data() + i) & kHighBits;
        if (high != 0) {
          if constexpr (std::endian::native == std::endian::little) {
            i += static_cast<std::size_t>(std::countr_zero(high)) / 8;
          }
          break;
        }
        i += 8;
      }
      continue;
    }
    if constexpr (std::endian::native == std::endian::little) {
      // A run of three-byte sequences, each checked with one load: lead 1110xxxx, then two
      // 10xxxxxx; only E0 (overlong below A0) and ED (surrogates from A0) limit the second.
      const std::size_t run_start = i;
      while (n - i >= 4) {
        const std::uint32_t w = Load4(s.data() + i);
        if ((w & 0xC0C0F0u) != 0x8080E0u) break;
        const std::uint32_t lead = w & 0xFFu;
        const bool second_high = (w & 0x2000u) != 0;
        if ((lead == 0xE0 && !second_high) || (lead == 0xED && second_high)) return false;
        i += 3;
      }
      if (i != run_start) continue;
    }
    auto tail = [&](std::size_t k) { return (p[i + k] & 0xC0) == 0x80; };
    if ((c & 0xF0) == 0xE0) {
      if (n - i < 3 || !tail(1) || !tail(2)) return false;
      const unsigned cp = (c & 0x0F) << 12 | (p[i + 1] & 0x3Fu) << 6 | (p[i + 2] & 0x3Fu);
      if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += 3;
    } else if ((c & 0xE0) == 0xC0) {
      if (c < 0xC2 || n - i < 2 || !tail(1)) return false;
      i += 2;
    } else if ((c & 0xF8) == 0xF0) {
      if (n - i < 4 || !tail(1) || !tail(2) || !tail(3)) return false;
      const unsigned cp = (c & 0x07) << 18 | (p[i + 1] & 0x3Fu) << 12 | (p[i + 2] & 0x3Fu) << 6 |
                          (p[i + 3] & 0x3Fu);
      if (cp < 0x10000 || cp > 0x10FFFF) return false;
      i += 4;
    } else {
      return false;
    }
  }
  return true;
}

// Replaces every invalid byte with U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Number of characters; an invalid byte counts as one.
std::size_t CountRunes(std::string_view s);

bool IsPrint(char32_t cp);  // letters, marks, numbers, punctuation, symbols and U+0020
bool IsSpace(char32_t cp);  // Unicode white space, as used for trimming
char32_t ToLower(char32_t cp);
// Lower-cases every character by the simple mapping; invalid bytes are kept as they are.
std::string ToLower(std::string_view s);
// Removes leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

}  // namespace tarn::text
