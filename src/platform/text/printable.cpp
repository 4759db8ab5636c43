#include "platform/text/printable.h"

#include <algorithm>
#include <array>

#include "platform/text/ascii.h"

namespace tarn::text {
namespace {

struct CodeRange {
  char32_t lo, hi;
};

#include "platform/text/invisible_table.inc"

constexpr bool Invisible(char32_t cp) {
  const auto* end = std::end(kInvisible);
  const auto* it = std::upper_bound(std::begin(kInvisible), end, cp,
                                    [](char32_t c, const CodeRange& r) { return c < r.lo; });
  return it != std::begin(kInvisible) && cp <= (it - 1)->hi;
}

constexpr unsigned char LeadByte(char32_t cp) {
  if (cp < 0x80) return static_cast<unsigned char>(cp);
  if (cp < 0x800) return static_cast<unsigned char>(0xC0 | cp >> 6);
  if (cp < 0x10000) return static_cast<unsigned char>(0xE0 | cp >> 12);
  return static_cast<unsigned char>(0xF0 | cp >> 18);
}

// Bytes that may start something to escape: C0, DEL, and the lead bytes of the characters of
// the table. Every other byte (most of CJK among them) is passed over without decoding.
constexpr std::array<bool, 256> kSuspect = [] {
  std::array<bool, 256> t{};
  for (int b = 0; b < 0x80; ++b) t[b] = IsControl(static_cast<char32_t>(b));
  for (const CodeRange& r : kInvisible) {
    for (char32_t cp = r.lo; cp <= r.hi; ++cp) t[LeadByte(cp)] = true;
  }
  return t;
}();

struct Decoded {
  char32_t cp = 0;
  std::size_t length = 0;  // 0: no well-formed character starts here
};

// The character at s[i] when it is well-formed UTF-8 (shortest form, no surrogate). A byte
// that starts none is kept as it came, so it is never taken for one that would be escaped.
Decoded DecodeAt(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t cp = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
    cp = b & 0x1Fu;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    cp = b & 0x0Fu;
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    cp = b & 0x07u;
  } else {
    return {};
  }
  if (i + n > s.size()) return {};
  for (std::size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return {};
    cp = cp << 6 | (c & 0x3Fu);
  }
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
      (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    return {};
  }
  return {cp, n};
}

// Bytes of the escaped character at s[i], 0 when there is none there.
std::size_t EscapedLength(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (IsControl(b)) return 1;
  const Decoded d = DecodeAt(s, i);
  return d.length != 0 && Invisible(d.cp) ? d.length : 0;
}

void AppendEscape(std::string& out, std::string_view s, std::size_t i, std::size_t n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) {
    if (b == '\t') return out.append("\\t"), void();
    if (b == '\n') return out.append("\\n"), void();
    if (b == '\r') return out.append("\\r"), void();
    out += "\\x";
    AppendHex(out, b, 2);
    return;
  }
  const char32_t cp = DecodeAt(s, i).cp;
  if (cp <= 0xFFFF) {
    out += "\\u";
    AppendHex(out, cp, 4);
  } else {
    out += "\\U";
    AppendHex(out, cp, 8);
  }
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
  // Pieces end before a character could be split: never inside its continuation bytes.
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
