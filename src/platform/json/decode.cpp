// The parser is Boost.JSON's push parser, compiled into this file alone (header-only), so no
// Boost library is linked and no other file pays for its headers.
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/src.hpp>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/size_text.h"
#include "platform/text/unicode.h"
#include "platform/text/word_load.h"

namespace tarn::json::detail {
namespace {

using text::kHighBits;
using text::Load4;
using text::Load8;

namespace bj = boost::json;

constexpr std::size_t kMaxDepth = 10000;
// One string or key, unescaped. A catalogue may run to a GiB, but no single name or text in
// it comes near this; without a bound one endless string would hold all of it.
constexpr std::size_t kMaxString = std::size_t{16} << 20;
// Digits kept of a number for an error text; the parser itself needs none.
constexpr std::size_t kShownDigits = 40;

// Copies a text of at most 32 bytes with word moves; returns its bytes or-ed together
// (bit 7 of any byte set: not ASCII).
std::uint64_t CopyShort(char* to, const char* from, std::size_t n) {
  auto move8 = [&](std::size_t at) {
    const std::uint64_t w = Load8(from + at);
    std::memcpy(to + at, &w, 8);
    return w;
  };
  if (n > 16) return move8(0) | move8(8) | move8(n - 16) | move8(n - 8);
  if (n >= 8) return move8(0) | move8(n - 8);
  if (n >= 4) {
    const std::uint32_t a = Load4(from);
    const std::uint32_t b = Load4(from + n - 4);
    std::memcpy(to, &a, 4);
    std::memcpy(to + n - 4, &b, 4);
    return a | b;
  }
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < n; ++i) {
    to[i] = from[i];
    bytes |= static_cast<unsigned char>(from[i]);
  }
  return bytes;
}

// Replaces the string's text, keeping its room; true when the text is known to be ASCII.
bool AssignText(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  bool ascii = false;
  out.clear();  // nothing to carry over should the room have to grow
  out.resize_and_overwrite(n, [&](char* p, std::size_t) {
    if (n <= 32) {
      ascii = (CopyShort(p, text.data(), n) & kHighBits) == 0;
    } else {
      std::memcpy(p, text.data(), n);
    }
    return n;
  });
  return ascii;
}

// Keys are short and nearly always the expected one: word compares, the last word
// overlapping the one before, beat a call to memcmp per key.
[[gnu::always_inline]] inline bool SameKey(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (Load8(p + i) != Load8(q + i)) return false;
    }
    return Load8(p + n - 8) == Load8(q + n - 8);
  }
  if (n >= 4) return Load4(p) == Load4(q) && Load4(p + n - 4) == Load4(q + n - 4);
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

struct Slot {
  void* target;
  const TypeOps* ops;  // null: the value is skipped
  // A member of the record being decoded (the innermost frame): its default is the one in a
  // default record, which may differ from its type's own.
  const FieldEntry* field;
  // The target holds a reused value that must come out as a default one plus what the text
  // gives: a list element, an Each element, or a member first met inside such a record.
  bool fresh;
};

struct Frame {
  void* target;
  const TypeOps* ops;
  void* scratch;               // Each: the element being decoded
  std::optional<Error>* sink;  // where type errors inside this value go
  const FieldEntry* field;     // Record: the member being decoded; null: an unknown key
  std::size_t index;           // arrays: elements begun so far
  std::size_t next_field;      // Record: where the next key is looked for first
  std::uint64_t seen;          // Record: one bit per field whose key has appeared
  bool fresh;                  // Record: members never seen are reset at the end
};

// Applies the parser's events to the target. Never fails the parse itself: a type error is
// remembered and the offending value skipped, so the rest of the text is still checked.
class Handler {
 public:
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = kMaxString;
  static constexpr std::size_t max_string_size = kMaxString;

  Handler(void* target, const TypeOps* ops) : root_{target, ops, nullptr, false} {}
  ~Handler() {
    for (const Frame& f : frames_) {
      if (f.scratch) f.ops->scratch_delete(f.scratch);
    }
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  const std::optional<Error>& type_error() const { return type_error_; }

  // The text broke off: lists that were being decoded over older elements drop what was
  // not reached, and open reused records lose what they did not see, as if fresh.
  void Abandon() {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      if (it->ops->shape == Shape::Vector) it->ops->truncate(it->target, it->index);
      if (it->ops->shape == Shape::Record && it->fresh) ResetUnseen(*it);
    }
  }

  bool on_document_begin(bj::error_code&) { return true; }
  bool on_document_end(bj::error_code&) { return true; }

  bool on_object_begin(bj::error_code&) {
    if (skip_) return ++skip_, true;
    auto [s, sink] = Begin();
    if (!s.ops) return skip_ = 1, true;
    switch (s.ops->shape) {
      case Shape::Record:
        frames_.push_back({s.target, s.ops, nullptr, sink, nullptr, 0, 0, 0, s.fresh});
        break;
      case Shape::Any:
        SetAny(s, Any::Kind::Object);
        skip_ = 1;
        break;
      default:
        Mismatch("object", s, sink);
        skip_ = 1;
        break;
    }
    return true;
  }

  bool on_object_end(std::size_t, bj::error_code&) {
    if (skip_) {
      if (--skip_ == 0) EndValue();  // the skipped value itself has ended
      return true;
    }
    if (frames_.back().fresh) ResetUnseen(frames_.back());
    frames_.pop_back();
    EndValue();
    return true;
  }

  bool on_array_begin(bj::error_code&) {
    if (skip_) return ++skip_, true;
    auto [s, sink] = Begin();
    if (!s.ops) return skip_ = 1, true;
    switch (s.ops->shape) {
      case Shape::Vector:
        // The elements already there are decoded over and the rest cut off at the end.
        frames_.push_back({s.target, s.ops, nullptr, sink, nullptr, 0, 0, 0, false});
        break;
      case Shape::Each:
        if (s.fresh) Reset(s);
        frames_.push_back({s.target, s.ops, nullptr, sink, nullptr, 0, 0, 0, false});
        frames_.back().scratch = s.ops->scratch_new();
        break;
      case Shape::Any:
        SetAny(s, Any::Kind::Array);
        skip_ = 1;
        break;
      default:
        Mismatch("array", s, sink);
        skip_ = 1;
        break;
    }
    return true;
  }

  bool on_array_end(std::size_t, bj::error_code&) {
    if (skip_) {
      if (--skip_ == 0) EndValue();
      return true;
    }
    const Frame f = frames_.back();
    frames_.pop_back();
    if (f.ops->shape == Shape::Vector) f.ops->truncate(f.target, f.index);
    if (f.scratch) f.ops->scratch_delete(f.scratch);
    EndValue();
    return true;
  }

  bool on_key_part(std::string_view s, std::size_t n, bj::error_code&) {
    if (skip_) return true;
    if (n == s.size()) key_.clear();
    key_.append(s);
    return true;
  }

  bool on_key(std::string_view s, std::size_t n, bj::error_code&) {
    if (skip_) return true;
    std::string_view key = s;
    if (n != s.size()) {
      key_.append(s);
      key = key_;
    }
    Lookup(frames_.back(), key);
    return true;
  }

  bool on_string_part(std::string_view s, std::size_t n, bj::error_code&) {
    if (skip_) return true;
    if (n == s.size()) BeginString();
    if (str_) str_->append(s);
    return true;
  }

  bool on_string(std::string_view s, std::size_t n, bj::error_code&) {
    if (skip_) return true;
    bool ascii = false;
    if (n == s.size()) {
      BeginString();
      if (str_) ascii = AssignText(*str_, s);
    } else if (str_) {
      str_->append(s);
    }
    if (str_ && !ascii && !text::IsValidUtf8(*str_)) *str_ = text::ToValidUtf8(*str_);
    str_ = nullptr;
    EndValue();
    return true;
  }

  bool on_number_part(std::string_view s, bj::error_code&) {
    // A number of endless digits must not grow this: only what an error text shows is kept.
    if (!skip_ && number_.size() <= kShownDigits) {
      number_.append(s.substr(0, kShownDigits + 1 - number_.size()));
    }
    return true;
  }

  bool on_int64(std::int64_t v, std::string_view s, bj::error_code&) {
    if (!skip_) {
      auto [slot, sink] = Begin();
      if (slot.ops) {
        switch (slot.ops->shape) {
          case Shape::Int:
            *static_cast<std::int64_t*>(slot.target) = v;
            break;
          case Shape::OptInt:
            *static_cast<std::optional<std::int64_t>*>(slot.target) = v;
            break;
          case Shape::Any:
            SetAny(slot, Any::Kind::Number);
            break;
          default:
            Mismatch(NumberText(s), slot, sink);
            break;
        }
      }
      EndValue();
    }
    number_.clear();
    return true;
  }

  // Above the int64 range, or with a fraction or an exponent: only Any takes it.
  bool on_uint64(std::uint64_t, std::string_view s, bj::error_code&) { return OtherNumber(s); }
  bool on_double(double, std::string_view s, bj::error_code&) { return OtherNumber(s); }

  bool on_bool(bool v, bj::error_code&) {
    if (skip_) return true;
    auto [s, sink] = Begin();
    if (s.ops) {
      switch (s.ops->shape) {
        case Shape::Bool:
          *static_cast<bool*>(s.target) = v;
          break;
        case Shape::Any:
          SetAny(s, Any::Kind::Bool);
          break;
        default:
          Mismatch(v ? "true" : "false", s, sink);
          break;
      }
    }
    EndValue();
    return true;
  }

  bool on_null(bj::error_code&) {
    if (skip_) return true;
    // null leaves a member as it was; only the types that can say "nothing" take it.
    Slot s = TakeSlot();
    if (s.ops) {
      switch (s.ops->shape) {
        case Shape::OptInt:
          static_cast<std::optional<std::int64_t>*>(s.target)->reset();
          break;
        case Shape::Payload:
          if (s.fresh) Reset(s);
          s.ops->payload_null(s.target);
          break;
        case Shape::Any:
          SetAny(s, Any::Kind::Null);
          break;
        default:
          if (s.fresh) Reset(s);
          break;
      }
    }
    EndValue();
    return true;
  }

  bool on_comment_part(std::string_view, bj::error_code&) { return true; }
  bool on_comment(std::string_view, bj::error_code&) { return true; }

 private:
  struct Begun {
    Slot slot;
    std::optional<Error>* sink;
  };

  // The slot a value starting now lands in.
  [[gnu::always_inline]] Slot TakeSlot() {
    if (frames_.empty()) return root_;
    Frame& f = frames_.back();
    switch (f.ops->shape) {
      case Shape::Record:
        return member_;
      case Shape::Vector:
        return {f.ops->element(f.target, f.index++), f.ops->elem, nullptr, true};
      case Shape::Each:
        ++f.index;
        return {f.scratch, f.ops->elem, nullptr, true};
      default:
        return {nullptr, nullptr, nullptr, false};
    }
  }

  // Takes the slot of a non-null value and opens any payload around it: type errors inside
  // a payload are kept in the payload.
  [[gnu::always_inline]] Begun Begin() {
    Slot s = TakeSlot();
    std::optional<Error>* sink = frames_.empty() ? &type_error_ : frames_.back().sink;
    while (s.ops && s.ops->shape == Shape::Payload) {
      sink = s.ops->payload_error(s.target);
      s.target = s.ops->payload_begin(s.target);
      s.ops = s.ops->elem;
      s.field = nullptr;  // a payload's value starts as its type's default
    }
    return {s, sink};
  }

  [[gnu::always_inline]] void BeginString() {
    str_ = nullptr;
    auto [s, sink] = Begin();
    if (!s.ops) return;
    switch (s.ops->shape) {
      case Shape::String:
        str_ = static_cast<std::string*>(s.target);
        str_->clear();
        break;
      case Shape::Any:
        SetAny(s, Any::Kind::String);
        str_ = &static_cast<Any*>(s.target)->string;
        break;
      default:
        Mismatch("string", s, sink);
        break;
    }
  }

  bool OtherNumber(std::string_view s) {
    if (!skip_) {
      auto [slot, sink] = Begin();
      if (slot.ops) {
        if (slot.ops->shape == Shape::Any) {
          SetAny(slot, Any::Kind::Number);
        } else {
          Mismatch(NumberText(s), slot, sink);
        }
      }
      EndValue();
    }
    number_.clear();
    return true;
  }

  // A value is complete: an element of an Each array goes to its consumer, unless the
  // document has already failed (what follows a type error is not trusted).
  void EndValue() {
    if (frames_.empty()) return;
    Frame& f = frames_.back();
    if (f.ops->shape == Shape::Each && !f.sink->has_value()) f.ops->deliver(f.target, f.scratch);
  }

  // Points member_ at the member the key names, or at nothing for an unknown key.
  void Lookup(Frame& f, std::string_view key) {
    const FieldEntry* fields = f.ops->fields;
    const std::size_t n = f.ops->field_count;
    // Keys usually come in field order: the one after the last match is tried first.
    std::size_t i = f.next_field;
    if (i >= n || !SameKey(fields[i].key, key)) {
      for (i = 0; i < n && !SameKey(fields[i].key, key); ++i) {
      }
      if (i == n) {
        f.field = nullptr;
        member_ = {nullptr, nullptr, nullptr, false};
        return;
      }
    }
    f.next_field = i + 1;
    f.field = &fields[i];
    const std::uint64_t bit = std::uint64_t{1} << i;
    // A repeated key finds the member as the first one left it, fresh or not.
    const bool first = (f.seen & bit) == 0;
    f.seen |= bit;
    member_ = {fields[i].get(f.target), fields[i].ops, &fields[i], f.fresh && first};
  }

  // Gives a fresh slot's target its default value.
  void Reset(const Slot& s) {
    if (s.field) {
      s.field->reset(frames_.back().target);
    } else {
      s.ops->reset(s.target);
    }
  }

  // Members whose key never came take their default, as in a fresh record.
  static void ResetUnseen(Frame& f) {
    const std::size_t n = f.ops->field_count;
    std::uint64_t unseen = ~f.seen;
    if (n < 64) unseen &= (std::uint64_t{1} << n) - 1;
    while (unseen) {
      const int i = std::countr_zero(unseen);
      unseen &= unseen - 1;
      f.ops->fields[i].reset(f.target);
    }
    f.seen = ~std::uint64_t{0};
  }

  void SetAny(const Slot& s, Any::Kind kind) {
    auto* any = static_cast<Any*>(s.target);
    any->kind = kind;
    any->string.clear();
  }

  std::string NumberText(std::string_view last) {
    std::string text = "number ";
    std::string digits = number_;
    digits.append(last.substr(0, kShownDigits + 1));
    if (digits.size() > kShownDigits) {
      digits.resize(kShownDigits);
      digits += "...";
    }
    return text + digits;
  }

  void Mismatch(std::string_view found, const Slot& s, std::optional<Error>* sink) {
    // The value is skipped; a reused target must still not show what it held before.
    if (s.fresh) Reset(s);
    if (sink->has_value()) return;
    std::string text = "json: cannot decode ";
    text.append(found);
    text += " into ";
    text += s.ops->name;
    const std::string path = Path();
    if (!path.empty()) {
      text += " at ";
      text += path;
    }
    *sink = Error{std::move(text)};
  }

  std::string Path() const {
    std::string path;
    for (const Frame& f : frames_) {
      if (f.ops->shape == Shape::Record) {
        if (!path.empty()) path += '.';
        if (f.field) path.append(f.field->key);
      } else {
        path += '[';
        path += std::to_string(f.index - 1);
        path += ']';
      }
    }
    return path;
  }

  Slot root_;
  Slot member_{nullptr, nullptr, nullptr, false};
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;        // depth inside a skipped container; 0 when not skipping
  std::string* str_ = nullptr;  // where the parts of the current string go
  std::string key_;
  std::string number_;
  std::optional<Error> type_error_;
};

}  // namespace
}  // namespace tarn::json::detail

namespace tarn::json::detail {
namespace {

bj::parse_options Options() {
  bj::parse_options opt;
  opt.max_depth = kMaxDepth;
  // Invalid bytes are repaired in each string instead of failing the whole text.
  opt.allow_invalid_utf8 = true;
  return opt;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the \uXXXX escape at text[at] (at + 6 <= size), -1 when it is none.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t k = at + 2; k < at + 6; ++k) {
    const int digit = HexValue(text[k]);
    if (digit < 0) return -1;
    unit = unit << 4 | digit;
  }
  return unit;
}

bool IsHigh(int unit) {
  return unit >= 0xD800 && unit <= 0xDBFF;
}
bool IsLow(int unit) {
  return unit >= 0xDC00 && unit <= 0xDFFF;
}

// A \uXXXX escape naming half of a surrogate pair without the other half stands for no
// character. The parser refuses it (and the whole text with it), while an invalid byte in a
// string becomes U+FFFD; so that one damaged name does not hide a whole catalogue, such an
// escape is rewritten to \ufffd before the parser sees it. The rewrite keeps every length, so
// offsets in error texts stay those of the text as received.
//
// Escapes are found by their backslash alone: outside a string a backslash is a syntax error
// wherever it stands, and inside one "\\" is taken whole so the next backslash starts afresh.
// Returns how much of `text` can go to the parser now; the rest (a part of an escape that the
// next piece completes, at most 11 bytes) waits, unless `final`. `fixed` receives a rewritten
// copy of the part that can go when it differs from `text`.
//
// A \u escape with a character other than a hex digit among its four is judged here too,
// since its place is known exactly here (the parser names a place that depends on how the
// text was cut into pieces): `bad_hex` is then that character's index, and what can go ends
// with the escape's backslash, so that an error before it, or a backslash outside any string,
// is still the parser's to report.
std::size_t RepairSurrogates(std::string_view text, bool final, std::string& fixed, bool& changed,
                             std::size_t& bad_hex) {
  changed = false;
  bad_hex = std::string_view::npos;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const void* found = std::memchr(text.data() + i, '\\', n - i);
    if (!found) break;
    const std::size_t j = static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
    // A pair needs 12 bytes to be judged; the whole of it waits for the next piece.
    if (!final && n - j < 12) return j;
    if (j + 1 >= n) break;
    if (text[j + 1] != 'u' || n - j < 6) {
      i = j + 2;
      continue;
    }
    const int unit = EscapedUnit(text, j);
    if (unit < 0) {
      std::size_t k = j + 2;
      while (HexValue(text[k]) >= 0) ++k;
      bad_hex = k;
      return j + 1;
    }
    if (IsHigh(unit) && n - j >= 12 && IsLow(EscapedUnit(text, j + 6))) {
      i = j + 12;
      continue;
    }
    if (IsHigh(unit) || IsLow(unit)) {
      if (!changed) {
        fixed.assign(text);
        changed = true;
      }
      fixed.replace(j + 2, 4, "fffd");
    }
    i = j + 6;
  }
  return n;
}

std::string DescribeByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  if (b > 0x20 && b < 0x7F) return std::string("character '") + c + "'";
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[b >> 4] + kHex[b & 0xF];
}

}  // namespace

struct DecoderCore::Impl {
  Impl(void* target, const TypeOps* ops) : parser(Options(), target, ops) {}

  // Hands the text to the parser as far as it can be judged, keeping back a broken-off
  // escape for the next piece (or for the end).
  Result<void> Repair(std::string_view chunk, bool final) {
    std::string_view text = chunk;
    if (!held.empty()) {
      held.append(chunk);
      text = held;
    }
    bool changed = false;
    std::size_t bad_hex = std::string_view::npos;
    const std::size_t start = offset;
    const std::size_t ready = RepairSurrogates(text, final, fixed, changed, bad_hex);
    Result<void> r;
    if (ready > 0)
      r = Write(true, changed ? std::string_view(fixed).substr(0, ready) : text.substr(0, ready));
    if (r && bad_hex != std::string_view::npos) {
      return Stop("json: syntax error at offset " + std::to_string(start + bad_hex) +
                  ": expected hex digit");
    }
    std::string rest(text.substr(ready));
    held = std::move(rest);
    return r;
  }

  // Hands one piece of text to the parser; the last call has more == false.
  Result<void> Write(bool more, std::string_view chunk) {
    bj::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.write_some(more, chunk.data(), chunk.size(), ec);
    } catch (const std::bad_alloc&) {
      return Stop("json: out of memory");
    } catch (const std::exception& e) {
      return Stop(std::string("json: ") + e.what());
    } catch (...) {
      return Stop("json: decoding failed");
    }
    if (ec) return Stop(SyntaxText(ec, chunk, used));
    if (used < chunk.size()) {
      return Stop("json: invalid " + DescribeByte(chunk[used]) +
                  " after the top-level value at offset " + std::to_string(offset + used));
    }
    offset += used;
    return {};
  }

  std::string SyntaxText(const bj::error_code& ec, std::string_view chunk, std::size_t used) {
    const std::string at = std::to_string(offset + used);
    if (ec == bj::error::incomplete) return "json: unexpected end of JSON input";
    if (ec == bj::error::too_deep) {
      return "json: nesting deeper than " + std::to_string(kMaxDepth) + " at offset " + at;
    }
    if (ec == bj::error::string_too_large || ec == bj::error::key_too_large) {
      limit_reached = true;
      // Where the parser notices depends on how the text was cut into pieces, so no offset.
      return "json: string longer than " + text::SizeText(kMaxString);
    }
    if (ec == bj::error::syntax && used < chunk.size()) {
      return "json: invalid " + DescribeByte(chunk[used]) + " at offset " + at;
    }
    return "json: syntax error at offset " + at + ": " + ec.message();
  }

  std::unexpected<Error> Stop(std::string text) {
    try {
      parser.handler().Abandon();
    } catch (...) {
      // Only a default holding text of its own can allocate here; the target is part of a
      // failed decode either way.
    }
    failed = Error{std::move(text)};
    return Fail(*failed);
  }

  bj::basic_parser<Handler> parser;
  std::string held;   // the start of an escape whose end has not arrived
  std::string fixed;  // a piece with lone surrogate escapes rewritten
  bool limit_reached = false;
  std::size_t offset = 0;
  std::optional<Error> failed;  // a syntax error or a broken parse: sticky
  bool finished = false;
};

DecoderCore::DecoderCore(void* target, const TypeOps* ops)
    : impl_(std::make_unique<Impl>(target, ops)) {}

DecoderCore::~DecoderCore() = default;

Result<void> DecoderCore::Feed(std::string_view chunk) {
  if (impl_->failed) return Fail(*impl_->failed);
  if (impl_->finished) return impl_->Stop("json: text fed after the end");
  if (chunk.empty()) return {};
  return impl_->Repair(chunk, false);
}

bool DecoderCore::limit_reached() const {
  return impl_->limit_reached;
}

Result<void> DecoderCore::Finish() {
  if (impl_->failed) return Fail(*impl_->failed);
  if (!impl_->finished) {
    impl_->finished = true;
    if (!impl_->held.empty()) {
      if (auto r = impl_->Repair(std::string_view(), true); !r) return r;
    }
    if (auto r = impl_->Write(false, std::string_view("", 0)); !r) return r;
  }
  if (const auto& e = impl_->parser.handler().type_error()) return Fail(*e);
  return {};
}

}  // namespace tarn::json::detail
