/*
 * Builds JSON text by appending to a string. JsonQuote makes one string literal, and Envelope uses
 * it for its two texts while joining the parts that aren't empty into one object.
 */
#include "support/json_text.h"

#include <cstdio>

namespace tarn::testing {

std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (const char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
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
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // Without the cast, a platform with signed char would see UTF-8 bytes as negative and
        // escape them; 0xE7 must pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string Envelope(std::int64_t code, const EnvelopeParts& parts) {
  std::string out = "{\"code\":" + std::to_string(code);
  if (!parts.msg.empty()) out += ",\"msg\":" + JsonQuote(parts.msg);
  if (!parts.message.empty()) out += ",\"message\":" + JsonQuote(parts.message);
  // The data is pasted as it stands, so it must already be JSON: a string needs JsonQuote first.
  if (!parts.data.empty()) {
    out += ",\"data\":";
    out += parts.data;
  }
  return out + "}";
}

}  // namespace tarn::testing
