#include "platform/text/printable.h"

#include <algorithm>
#include <array>

namespace tarn::text {
namespace {

// Bytes that may start something to escape: C0, DEL, and the lead bytes of the C1 controls
// (C2) and of the bidirectional controls (E2).
constexpr std::array<bool, 256> kSuspect = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x20; ++b) t[b] = true;
  t[0x7F] = t[0xC2] = t[0xE2] = true;
  return t;
}();

// Bytes of the escaped character at s[i], 0 when there is none there.
std::size_t EscapedLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x20 || b == 0x7F) return 1;
  if (b == 0xC2) {
    if (i + 1 >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + 1]);
    return c >= 0x80 && c <= 0x9F ? 2 : 0;
  }
  if (b == 0xE2) {
    if (i + 2 >= s.size()) return 0;
    const auto c = static_cast<unsigned char>(s[i + 1]);
    const auto d = static_cast<unsigned char>(s[i + 2]);
    // E2 80 AA-AE: U+202A-U+202E; E2 81 A6-A9: U+2066-U+2069.
    if ((c == 0x80 && d >= 0xAA && d <= 0xAE) || (c == 0x81 && d >= 0xA6 && d <= 0xA9)) return 3;
  }
  return 0;
}

void AppendEscape(std::string& out, std::string_view s, std::size_t i, std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) {
    if (b == '\t') return out.append("\\t"), void();
    if (b == '\n') return out.append("\\n"), void();
    if (b == '\r') return out.append("\\r"), void();
    out += "\\x";
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
    return;
  }
  unsigned cp = 0;
  if (n == 2) {
    cp = (b & 0x1Fu) << 6 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
  } else {
    cp = (b & 0x0Fu) << 12 | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6 |
         (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
  }
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
}

// Escapes s[from, to) onto out; `to` must not split a character.
void AppendRange(std::string& out, std::string_view s, std::size_t from, std::size_t to) {
  std::size_t plain = from;
  for (std::size_t i = from; i < to;) {
    if (!kSuspect[static_cast<unsigned char>(s[i])]) {
      ++i;
      continue;
    }
    const std::size_t n = EscapedLength(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    out.append(s.substr(plain, i - plain));
    AppendEscape(out, s, i, n);
    i += n;
    plain = i;
  }
  if (plain < to) out.append(s.substr(plain, to - plain));
}

}  // namespace

bool NeedsEscape(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (kSuspect[static_cast<unsigned char>(s[i])] && EscapedLength(s, i) != 0) return true;
  }
  return false;
}

std::string Printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendRange(out, s, 0, s.size());
  return out;
}

std::string_view Printable(std::string_view s, std::string& scratch) {
  if (!NeedsEscape(s)) return s;
  scratch.clear();
  AppendRange(scratch, s, 0, s.size());
  return scratch;
}

void WritePrintable(std::ostream& out, std::string_view s) {
  if (!NeedsEscape(s)) {
    out << s;
    return;
  }
  // Pieces end before a character of up to three bytes could be split.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece;
  for (std::size_t from = 0; from < s.size();) {
    std::size_t to = std::min(s.size(), from + kPiece);
    while (to < s.size() && (static_cast<unsigned char>(s[to]) & 0xC0) == 0x80 && to > from + 1) {
      --to;
    }
    piece.clear();
    AppendRange(piece, s, from, to);
    out << piece;
    from = to;
  }
}

}  // namespace tarn::text
