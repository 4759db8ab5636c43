/*
 * Reads and writes JSON as plain text, without building a tree. ParseObject and ParseArray run a
 * Scanner over one level and return nested values as views, which the caller parses again when it
 * needs to go deeper. JsonString and JsonInteger decode a single value, and StringMember and
 * IntMember join them to a lookup by key. On the writing side, Envelope and Bilingual assemble
 * answers around JsonQuote, while JsonCompact strips blanks from text that is already valid.
 */
#include "services/json_text.h"

#include <charconv>
#include <cstdio>

#include "platform/text/unicode.h"

namespace tarn::services {
namespace {

// Deeper than any request or catalogue, shallow enough that a hostile body cannot exhaust the
// stack of the thread that reads it.
constexpr int kMaxDepth = 64;

// The four blanks JSON allows, and no others; isspace would also accept form feeds and vertical
// tabs. Scanner and JsonCompact share this test, so they agree on what lies between tokens.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Reads JSON strictly (RFC 8259) from a text, one value at a time.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void Blanks() {
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
  }
  bool Eat(char c) {
    // Blanks are consumed even when c does not follow, but no other byte is, so a caller can try
    // another character after a failure.
    Blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Blanks();
    return i_ == s_.size();
  }

  // One value of any kind, checked; its text, or nullopt.
  std::optional<std::string_view> Value() {
    Blanks();
    // Taken after the blanks, and Skip stops right behind the value, so the view has no blanks at
    // either end.
    const std::size_t start = i_;
    if (!Skip(0)) return std::nullopt;
    return s_.substr(start, i_ - start);
  }

  // A string, decoded into out when given.
  bool String(std::string* out) {
    // After a failure the position is somewhere inside the string and out may hold part of it; the
    // callers give up the whole scan then.
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      // Control characters must be escaped inside a string. The cast keeps UTF-8 bytes from 0x80
      // up from looking negative, and so below 0x20, where char is signed.
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        if (out) *out += c;
        continue;
      }
      // Escape reads its first byte unchecked, so a backslash that ends the text has to be caught
      // here.
      if (i_ >= s_.size() || !Escape(out)) return false;
    }
    return false;
  }

 private:
  // Checks a value and moves past it without storing anything. Expects the position on the value's
  // first byte, hence the Blanks before each nested call. After a comma another member or element
  // is required, so "[1,]" fails when ']' is tried as a number.
  bool Skip(int depth) {
    if (depth >= kMaxDepth || i_ >= s_.size()) return false;
    switch (s_[i_]) {
      case '"':
        return String(nullptr);
      case '{':
        ++i_;
        if (Eat('}')) return true;
        do {
          Blanks();
          if (!String(nullptr) || !Eat(':')) return false;
          Blanks();
          if (!Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat('}');
      case '[':
        ++i_;
        if (Eat(']')) return true;
        do {
          Blanks();
          if (!Skip(depth + 1)) return false;
        } while (Eat(','));
        return Eat(']');
      case 't':
        return Word("true");
      case 'f':
        return Word("false");
      case 'n':
        return Word("null");
      default:
        return Number();
    }
  }

  bool Word(std::string_view word) {
    // Near the end substr returns a shorter piece, which cannot equal word, so no bounds check is
    // needed. Letters after the word, as in "truex", are left for the caller to stumble on.
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool Digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  bool Number() {
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    // A leading 0 stands alone: of "01" only the 0 is taken, and the 1 left behind makes the
    // caller's next Eat or AtEnd fail.
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (!Digits()) {
      return false;
    }
    // The comma operator steps over the point before asking for digits, so "1." is refused.
    if (i_ < s_.size() && s_[i_] == '.' && (++i_, !Digits())) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!Digits()) return false;
    }
    return true;
  }

  bool Escape(std::string* out) {
    // e starts as the letter after the backslash and becomes the byte it stands for; quote,
    // backslash and slash stand for themselves.
    char e = s_[i_++];
    switch (e) {
      case '"':
      case '\\':
      case '/':
        break;
      case 'b':
        e = '\b';
        break;
      case 'f':
        e = '\f';
        break;
      case 'n':
        e = '\n';
        break;
      case 'r':
        e = '\r';
        break;
      case 't':
        e = '\t';
        break;
      case 'u': {
        auto cp = Hex4();
        if (!cp) return false;
        if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
          i_ += 2;
          auto low = Hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out) text::AppendRune(*out, static_cast<char32_t>(*cp));
        return true;
      }
      default:
        return false;
    }
    if (out) *out += e;
    return true;
  }

  std::optional<unsigned> Hex4() {
    // One check covers the four reads below. Each digit then shifts the value by four bits, so
    // "00e9" ends as 0xE9.
    if (i_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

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
  out.reserve(parts.data.size() + 64);
  if (!parts.msg.empty()) out += ",\"msg\":" + JsonQuote(parts.msg);
  if (!parts.message.empty()) out += ",\"message\":" + JsonQuote(parts.message);
  // data goes in as it stands, so it must already be valid JSON, whereas the two texts above are
  // quoted here. With all three empty the answer is just {"code":200}.
  if (!parts.data.empty()) {
    out += ",\"data\":";
    out += parts.data;
  }
  out += '}';
  return out;
}

std::string Bilingual(std::string_view zh, std::string_view en) {
  return "{\"zh\":" + JsonQuote(zh) + ",\"en\":" + JsonQuote(en) + "}";
}

std::optional<std::string_view> JsonObject::Find(std::string_view key) const {
  // Searching from the back is what makes the last of several equal names win, since ParseObject
  // keeps them all in the order written.
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return it->second;
  }
  return std::nullopt;
}

std::optional<JsonObject> ParseObject(std::string_view text) {
  Scanner scan(text);
  JsonObject out;
  if (!scan.Eat('{')) return std::nullopt;
  if (!scan.Eat('}')) {
    do {
      std::string key;
      // Keys are decoded while values stay raw, so a key written with escapes is still found by
      // its plain text.
      if (!scan.String(&key) || !scan.Eat(':')) return std::nullopt;
      const auto value = scan.Value();
      if (!value) return std::nullopt;
      out.members.emplace_back(std::move(key), *value);
    } while (scan.Eat(','));
    if (!scan.Eat('}')) return std::nullopt;
  }
  if (!scan.AtEnd()) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> ParseArray(std::string_view text) {
  Scanner scan(text);
  std::vector<std::string_view> out;
  if (!scan.Eat('[')) return std::nullopt;
  if (!scan.Eat(']')) {
    do {
      const auto value = scan.Value();
      if (!value) return std::nullopt;
      out.push_back(*value);
    } while (scan.Eat(','));
    if (!scan.Eat(']')) return std::nullopt;
  }
  if (!scan.AtEnd()) return std::nullopt;
  return out;
}

std::optional<std::string> JsonString(std::string_view json) {
  Scanner scan(json);
  std::string out;
  if (!scan.String(&out) || !scan.AtEnd()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> JsonInteger(std::string_view json) {
  // from_chars stops at the first byte that does not belong to an integer, so "12.5" ends at the
  // point and "1e3" at the e, and the check of end refuses both. A number beyond 64 bits is
  // reported through ec.
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(json.data(), json.data() + json.size(), value);
  // A JSON number has no leading zero, so what from_chars takes whole is the number itself.
  if (ec != std::errc() || end != json.data() + json.size() || json.empty()) return std::nullopt;
  return value;
}

std::string JsonCompact(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char c = json[i];
    if (in_string) {
      out += c;
      // An escaped byte is copied together with its backslash, so the quote in \" does not end the
      // string. Missing that would drop blanks from the rest of the text.
      if (c == '\\' && i + 1 < json.size()) {
        out += json[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (!IsBlank(c)) {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

std::optional<std::string> StringMember(const JsonObject& object, std::string_view key) {
  const auto value = object.Find(key);
  return value ? JsonString(*value) : std::nullopt;
}

std::optional<std::int64_t> IntMember(const JsonObject& object, std::string_view key) {
  const auto value = object.Find(key);
  return value ? JsonInteger(*value) : std::nullopt;
}

}  // namespace tarn::services
