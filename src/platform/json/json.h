// JSON for wire records: a compact encoder and a typed, incremental decoder.
//
// A record opts in by specialising Fields<T> with its members, in wire order:
//
//   struct GranaryConf { std::string AuthEndpoint; std::string ModelEndpoint; };
//   template <> struct tarn::json::Fields<GranaryConf> {
//     static constexpr auto value = std::tuple(
//         Field("auth_endpoint", &GranaryConf::AuthEndpoint, kOmitEmpty),
//         Field("model_endpoint", &GranaryConf::ModelEndpoint, kOmitEmpty));
//   };
//
// Member types: std::string, std::int64_t, bool, std::optional<std::int64_t>,
// std::vector<T>, another record, Each<T>, Any, Payload<T>.
//
// Encoding: compact, keys in field order, every key written unless kOmitEmpty and the value
// is empty; '<' '>' '&' U+2028 U+2029 written as \u003c \u003e \u0026 \u2028 \u2029; control
// characters escaped; invalid UTF-8 replaced by U+FFFD.
//
// Decoding: unknown keys are skipped; missing keys and null leave the member as it was
// (callers decode into fresh records, so that means empty); a value of the wrong JSON kind is
// an error; integers are 64-bit signed, and a fraction, an exponent or an out-of-range number
// is an error, never a truncation; invalid UTF-8 inside strings becomes U+FFFD. The first
// type error is reported after the whole text has been checked; a syntax error wins over a
// type error. Nesting is limited (an error, never a stack overflow).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/result.h"

namespace tarn::json {

enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1 };

template <class T, class M>
struct FieldDesc {
  std::string_view key;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr FieldDesc<T, M> Field(std::string_view key, M T::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

template <class T>
struct Fields;  // specialise per record

// An array whose elements are handed, one by one as each is complete, to `each` instead of
// being kept. Lets a large list be consumed while it arrives.
template <class T>
struct Each {
  std::function<void(T&&)> each;
};

// Accepts any JSON value without error; keeps its kind and, for a string, its text.
struct Any {
  enum class Kind { Absent, Null, Bool, Number, String, Array, Object };
  Kind kind = Kind::Absent;
  std::string string;
};

// A member decoded as T whose type errors are kept here instead of failing the whole
// document: the envelope's payload. present is false when the key is absent or null.
template <class T>
struct Payload {
  bool present = false;
  T value{};
  std::optional<Error> error;
};

template <class T>
std::string Encode(const T& record);

template <class T>
Result<void> Decode(std::string_view text, T& out);

// Incremental decoding: feed the text in chunks as it arrives, then Finish.
template <class T>
class StreamDecoder;  // StreamDecoder(T& out); Result<void> Feed(std::string_view); Result<void>
                      // Finish();

}  // namespace tarn::json

#include "platform/json/decode.h"
#include "platform/json/encode.h"
