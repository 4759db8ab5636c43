/*
 * Turns typed words into values for variables the caller owns, and lists the flags for help. The
 * Add functions bind a target and record its current content as the printed default, so a variable
 * must hold its default before it is registered. Later a flag is looked up by name or letter, and
 * Set picks the reader by kind and writes through the bound pointer. Integers are read as an
 * unsigned 64-bit magnitude first; underscore places, sign and range are checked afterwards.
 */
#include "platform/cli/flag.h"

#include <algorithm>
#include <limits>

#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace tarn::cli {
namespace {

std::string Parsing(std::string_view s, std::string_view what) {
  return "parsing " + text::Quote(s) + ": " + std::string(what);
}

// Underscores may only sit between digits, or between a base prefix and a digit.
bool UnderscoresOk(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  // saw holds the kind of the last character: '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else, '^' for the start. So 0x_1f and 1_000 pass, while _1, 1__0
  // and 1_ fail.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = text::AsciiLower(s[1]);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = text::AsciiLower(s[i]);
    if ((c >= '0' && c <= '9') || (hex && c >= 'a' && c <= 'f')) {
      saw = '0';
    } else if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  return saw != '_';
}

enum class NumError { kNone, kSyntax, kRange };

// Magnitude of an unsigned number in Go's base-0 syntax.
NumError ParseMagnitude(std::string_view s, std::uint64_t* out, bool* underscores) {
  if (s.empty()) return NumError::kSyntax;
  unsigned base = 10;
  if (s[0] == '0') {
    // A prefix counts only with a character after it. A bare 0x falls to the octal branch, where x
    // is a syntax error; a lone 0 leaves nothing to read and yields 0.
    const char p = s.size() >= 3 ? text::AsciiLower(s[1]) : 0;
    if (p == 'b' || p == 'o' || p == 'x') {
      base = p == 'b' ? 2 : p == 'o' ? 8 : 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t n = 0;
  for (const char c : s) {
    if (c == '_') {
      *underscores = true;
      continue;
    }
    unsigned d;
    const char lower = text::AsciiLower(c);
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'z') {
      d = static_cast<unsigned>(lower - 'a' + 10);
    } else {
      return NumError::kSyntax;
    }
    if (d >= base) return NumError::kSyntax;
    // Tested before multiplying, since unsigned arithmetic would wrap silently. In base 10 with n
    // at 1844674407370955161, a next digit 5 just reaches the maximum, while 6 lowers the quotient
    // to 1844674407370955160 and gives a range error.
    if (n > (max - d) / base) return NumError::kRange;
    n = n * base + d;
  }
  *out = n;
  return NumError::kNone;
}

}  // namespace

bool ParseInt64(std::string_view s, std::int64_t* out, std::string* why) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  bool underscores = false;
  NumError err = ParseMagnitude(body, &magnitude, &underscores);
  // ParseMagnitude skips underscores wherever they stand, so their places are checked here, on the
  // whole word because UnderscoresOk strips the sign itself.
  if (err == NumError::kNone && underscores && !UnderscoresOk(s)) err = NumError::kSyntax;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (err == NumError::kNone && (negative ? magnitude > kLimit : magnitude >= kLimit)) {
    err = NumError::kRange;
  }
  if (err != NumError::kNone) {
    *why = Parsing(s, err == NumError::kSyntax ? "invalid syntax" : "value out of range");
    return false;
  }
  // The lowest value comes from a constant because 2^63 has no positive int64 form to negate.
  if (negative) {
    *out = magnitude == kLimit ? std::numeric_limits<std::int64_t>::min()
                               : -static_cast<std::int64_t>(magnitude);
  } else {
    *out = static_cast<std::int64_t>(magnitude);
  }
  return true;
}

// Matches whole spellings exactly, so tRUE or yes fails, and leaves out untouched on failure.
bool ParseBool(std::string_view s, bool* out, std::string* why) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(std::begin(kTrue), std::end(kTrue), s) != std::end(kTrue)) {
    *out = true;
    return true;
  }
  if (std::find(std::begin(kFalse), std::end(kFalse), s) != std::end(kFalse)) {
    *out = false;
    return true;
  }
  *why = Parsing(s, "invalid syntax");
  return false;
}

std::string Flag::Designation() const {
  std::string d;
  if (shorthand != 0) {
    d = "-";
    d += shorthand;
    d += ", ";
  }
  return d + "--" + name;
}

bool Flag::Set(std::string_view value, std::string* why) {
  switch (kind) {
    case FlagKind::kText:
      text->assign(value);
      break;
    case FlagKind::kInt:
      if (!ParseInt64(value, number, why)) return false;
      break;
    case FlagKind::kSwitch:
      if (!ParseBool(value, on, why)) return false;
      break;
  }
  // Reached only after a successful store, so a rejected value leaves both the variable and this
  // mark as they were.
  changed = true;
  return true;
}

Flag& FlagSet::Add(Flag flag) {
  // Each flag has its own allocation, so references and pointers handed out stay valid when the
  // vector grows.
  flags_.push_back(std::make_unique<Flag>(std::move(flag)));
  return *flags_.back();
}

namespace {

Flag Declared(std::string name, char shorthand, FlagKind kind, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = shorthand;
  f.kind = kind;
  f.usage = std::move(usage);
  return f;
}

}  // namespace

Flag& FlagSet::AddText(std::string name, char shorthand, std::string* target, std::string usage) {
  Flag f = Declared(std::move(name), shorthand, FlagKind::kText, std::move(usage));
  f.text = target;
  if (!target->empty()) f.default_text = text::Quote(*target);
  return Add(std::move(f));
}

Flag& FlagSet::AddInt(std::string name, char shorthand, std::int64_t* target, std::string usage) {
  Flag f = Declared(std::move(name), shorthand, FlagKind::kInt, std::move(usage));
  f.number = target;
  if (*target != 0) f.default_text = std::to_string(*target);
  return Add(std::move(f));
}

Flag& FlagSet::AddSwitch(std::string name, char shorthand, bool* target, std::string usage) {
  Flag f = Declared(std::move(name), shorthand, FlagKind::kSwitch, std::move(usage));
  f.on = target;
  if (*target) f.default_text = "true";
  return Add(std::move(f));
}

Flag* FlagSet::Find(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::FindShort(char letter) {
  // 0 marks a flag without a short form, so searching for it would return the first such flag.
  if (letter == 0) return nullptr;
  for (auto& f : flags_) {
    if (f->shorthand == letter) return f.get();
  }
  return nullptr;
}

std::vector<Flag*> FlagSet::Sorted() {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::string FlagSet::Table() {
  const std::vector<Flag*> sorted = Sorted();
  std::vector<std::string> heads;
  std::size_t width = 0;
  for (const Flag* f : sorted) {
    // Both openings are eight characters wide, which lines up the long names with or without a
    // letter.
    std::string head = f->shorthand != 0 ? std::string("  -") + f->shorthand + ", --" : "      --";
    head += f->name;
    if (f->kind == FlagKind::kText) head += " string";
    if (f->kind == FlagKind::kInt) head += " int";
    width = std::max(width, head.size());
    heads.push_back(std::move(head));
  }
  std::string out;
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) out += '\n';
    out += heads[i];
    // If the widest head is "  -p, --port int" with 16 characters, "      --verbose" with 15 gets
    // 4 spaces, so each usage starts at column 19, counted from 0.
    out.append(width - heads[i].size() + 3, ' ');
    out += sorted[i]->usage;
    if (!sorted[i]->default_text.empty()) out += " (default " + sorted[i]->default_text + ")";
  }
  // A last flag without usage text would otherwise leave its padding at the end.
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n')) {
    out.pop_back();
  }
  return out;
}

}  // namespace tarn::cli
