// ASCII-only case, control characters and hex digits, for protocol tokens, flag values and byte
// escapes: words whose case rules are ASCII's by definition, unlike names a user reads (see
// unicode.h).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarn::text {

inline constexpr char kHexDigits[] = "0123456789abcdef";

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

// A system's sentence (an errno text, a library's error text) made to run on after a colon, as
// in "open /x: permission denied": its first letter lower-cased, unless its first word holds
// another capital and so is an acronym or a name ("TLS", "SSL_connect") that keeps its case.
inline std::string LowerFirst(std::string s) {
  const std::size_t word_end = std::min(s.find_first_of(" :/"), s.size());
  for (std::size_t i = 1; i < word_end; ++i) {
    if (s[i] >= 'A' && s[i] <= 'Z') return s;
  }
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

// C0 and DEL: what must never reach a header, a recorded field or a terminal as it is. Takes a
// byte (as unsigned char) or a code point alike; none of either above 0x7F is one of them.
constexpr bool IsControl(char32_t c) {
  return c < 0x20 || c == 0x7F;
}

// Whether any byte of s is IsControl.
constexpr bool HasControl(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return IsControl(static_cast<unsigned char>(c)); });
}

constexpr bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

// A run of digits that fits a length or an offset, nothing else: no sign, no "0x", no blank,
// at most 18 digits so that it cannot overflow.
constexpr std::optional<std::int64_t> PlainDecimal(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

// The low `digits` hex digits of v, most significant first, in lower case.
inline void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHexDigits[(v >> shift) & 0xF];
}

// Two lower-case hex digits per byte.
inline std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) AppendHex(out, static_cast<unsigned char>(c), 2);
  return out;
}

}  // namespace tarn::text
