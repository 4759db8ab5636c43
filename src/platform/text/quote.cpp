/*
 * Turns text into quoted literals for messages. Quote and QuoteRuneAt decode with DecodeRune and
 * hand each character to AppendEscaped, which picks its escape. The loops advance by the decoded
 * length, which is at least 1, so broken bytes cannot stall them. QuoteBackquoted copies text raw
 * only once CanBackquote has accepted it.
 */
#include "platform/text/quote.h"

#include "platform/text/ascii.h"
#include "platform/text/unicode.h"

namespace tarn::text {
namespace {

// Appends one decoded character, escaped for a literal delimited by `quote`.
void AppendEscaped(std::string& out, const Rune& r, std::string_view s, std::size_t i, char quote) {
  // Tested first: r.cp is U+FFFD for a broken byte and no longer tells which byte it was, so the
  // value is read from s.
  if (!r.valid) {
    out += "\\x";
    AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    return;
  }
  const char32_t c = r.cp;
  // Only the delimiter in use is escaped, so Quote leaves ' alone and QuoteRuneAt leaves " alone.
  // This has to come before the IsPrint test, which would copy a delimiter or backslash bare.
  if (c == static_cast<char32_t>(quote) || c == '\\') {
    out += '\\';
    out += static_cast<char>(c);
    return;
  }
  if (IsPrint(c)) {
    out.append(s.substr(i, r.len));
    return;
  }
  switch (c) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (IsControl(c)) {
    out += "\\x";
    AppendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    AppendHex(out, c, 4);
  } else {
    out += "\\U";
    AppendHex(out, c, 8);
  }
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    AppendEscaped(out, r, s, i, '"');
    i += r.len;
  }
  out += '"';
  return out;
}

std::string QuoteRuneAt(std::string_view s, std::size_t i, std::size_t* len) {
  const Rune r = DecodeRune(s, i);
  if (len != nullptr) *len = r.len;
  std::string out = "'";
  AppendEscaped(out, r, s, i, '\'');
  out += '\'';
  return out;
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    // A tab stands in a raw string as it is; no other control does.
    if (!r.valid || r.cp == 0xFEFF || r.cp == '`' || (IsControl(r.cp) && r.cp != '\t')) {
      return false;
    }
    i += r.len;
  }
  return true;
}

std::string QuoteBackquoted(std::string_view s) {
  if (!CanBackquote(s)) return Quote(s);
  std::string out = "`";
  out.append(s);
  out += '`';
  return out;
}

}  // namespace tarn::text
