#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/json.h"
#include "platform/text/ascii.h"
#include "platform/text/unicode.h"

namespace tarn::json::detail {
namespace {

// Bytes that can be copied as they are: printable ASCII other than '"', '\\', '<', '>', '&'.
constexpr bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

void AppendUnicodeEscape(std::string& out, unsigned cp) {
  out += "\\u";
  text::AppendHex(out, cp, 4);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy runs of plain bytes in one go; most strings are nothing else.
    std::size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;

    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          AppendUnicodeEscape(out, c);
          break;  // other controls and < > &
      }
      ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s, i);
    if (!r.valid) {
      text::AppendRune(out, text::kReplacement);
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      // Line and paragraph separators end a line in JavaScript source.
      AppendUnicodeEscape(out, r.cp);
    } else {
      out.append(s.data() + i, r.len);
    }
    i += r.len;
  }
  out += '"';
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

}  // namespace tarn::json::detail
