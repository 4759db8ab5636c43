/*
 * Decodes and encodes UTF-8 and classifies code points. The string functions walk their input with
 * DecodeRune, whose length is never 0, so broken input still advances byte by byte. IsPrint and
 * the code point ToLower binary-search range tables that must be sorted by lo without overlaps,
 * because only the last range starting at or below cp is examined.
 */
#include "platform/text/unicode.h"

#include <algorithm>
#include <cstdint>

namespace tarn::text {
namespace {

struct CodeRange {
  char32_t lo, hi;
};
// Maps every stride-th code point from lo up to hi by adding delta. With lo 0x100 and stride 2,
// 0x102 is mapped and 0x101 is left alone.
struct CaseRun {
  char32_t lo, hi;
  int stride;
  int delta;
};
#include "platform/text/unicode_tables.inc"

}  // namespace

// Shifts six bits from each continuation byte in below the lead's bits: E4 B8 AD gives 4, then
// 0x138, then 0x4E2D.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const Rune bad{kReplacement, 1, false};
  std::size_t need;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  // need leaves out the lead byte, so i + need is the last index read and must lie inside s.
  if (i + need >= s.size()) return bad;
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Catches what the lead byte cannot show: E0 80 80 has the right shape but decodes to 0, below
  // its min of 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, need + 1, true};
}

// A surrogate or a value above U+10FFFF is written as U+FFFD, so the bytes appended are always
// well-formed.
void AppendRune(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.len));
    } else {
      // One bad byte becomes three here, so the result can outgrow the reserved size.
      AppendRune(out, kReplacement);
    }
    i += r.len;
  }
  return out;
}

std::size_t CountRunes(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) i += DecodeRune(s, i).len;
  return n;
}

bool IsPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  const auto* end = std::end(kPrintable);
  const auto* it = std::upper_bound(std::begin(kPrintable), end, cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.lo; });
  // cp lies below the first range, and stepping back would leave the table.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return cp <= it->hi;
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t ToLower(char32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  const auto* end = std::end(kLower);
  const auto* it = std::upper_bound(std::begin(kLower), end, cp,
                                    [](char32_t c, const CaseRun& r) { return c < r.lo; });
  if (it == std::begin(kLower)) return cp;
  --it;
  if (cp > it->hi || (cp - it->lo) % static_cast<char32_t>(it->stride) != 0) return cp;
  return static_cast<char32_t>(static_cast<std::int64_t>(cp) + it->delta);
}

std::string ToLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.valid) {
      AppendRune(out, ToLower(r.cp));
    } else {
      out += s[i];
    }
    i += r.len;
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const Rune r = DecodeRune(s, b);
    if (!r.valid || !IsSpace(r.cp)) break;
    b += r.len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last character.
    std::size_t start = e - 1;
    while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && e - start < 4)
      --start;
    const Rune r = DecodeRune(s, start);
    // The length test stops at stray continuation bytes: for C2 A0 80 the step back reaches a
    // valid two-byte space that ends before e.
    if (!r.valid || start + r.len != e || !IsSpace(r.cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

}  // namespace tarn::text
