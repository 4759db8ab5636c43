// The typed decoder behind json::Decode and json::StreamDecoder. Included from json.h; not
// meant to be included alone.
//
// Each member type is described by one static table of operations (TypeOps), built at compile
// time from Fields<T>. The parser's events are applied to the target through these tables by
// one non-template handler, so decoding allocates nothing per value beyond the values
// themselves and never recurses.
//
// Storage is reused: the elements of a list and the element an Each hands out are decoded
// over the previous ones, so their strings and inner lists keep their room and a long list
// costs no allocation per element once the first elements have been seen. What the text
// leaves out is set back to the member's default afterwards, so an element still comes out
// as if decoded into a fresh record. A record's members that are not among its Fields are
// not part of the wire form and are not touched.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/result.h"
#include "platform/json/json.h"
#include "platform/json/traits.h"

namespace tarn::json::detail {

enum class Shape : unsigned char { String, Int, Bool, OptInt, Record, Vector, Each, Any, Payload };

struct TypeOps;

struct FieldEntry {
  std::string_view key;
  void* (*get)(void* record);
  const TypeOps* ops;
  void (*reset)(void* record);  // sets the member to its value in a default record
};

struct TypeOps {
  Shape shape;
  const char* name;  // for error texts: what this member expects
  // Any value: makes it equal to a default-constructed one
  void (*reset)(void* value) = nullptr;
  // Record
  const FieldEntry* fields = nullptr;
  std::size_t field_count = 0;
  // Vector, Each, Payload: the element or inner type
  const TypeOps* elem = nullptr;
  // Vector: element i, reused when the list already has it, appended when i == size
  void* (*element)(void* vec, std::size_t i) = nullptr;
  void (*truncate)(void* vec, std::size_t size) = nullptr;
  // Each: one scratch element per array, decoded over for each element and handed out after it
  void* (*scratch_new)() = nullptr;
  void (*scratch_delete)(void* scratch) = nullptr;
  void (*deliver)(void* each, void* scratch) = nullptr;
  // Payload
  void* (*payload_begin)(void* payload) = nullptr;  // marks present; gives the value
  void (*payload_null)(void* payload) = nullptr;
  std::optional<Error>* (*payload_error)(void* payload) = nullptr;
};

template <class T>
struct OpsOf;

template <class T>
struct MemberOf;
template <class T, class M>
struct MemberOf<FieldDesc<T, M>> {
  using type = M;
};

// A default-constructed T, to copy defaults from: members may have initialisers of their own.
template <class T>
const T& DefaultOf() {
  static const T value{};
  return value;
}

template <class T>
void ResetValue(void* value) {
  *static_cast<T*>(value) = DefaultOf<T>();
}

template <class T, std::size_t I>
void* GetField(void* record) {
  return &(static_cast<T*>(record)->*(std::get<I>(Fields<T>::value).member));
}

template <class T, std::size_t I>
void ResetField(void* record) {
  constexpr auto member = std::get<I>(Fields<T>::value).member;
  static_cast<T*>(record)->*member = DefaultOf<T>().*member;
}

template <class T, std::size_t... I>
constexpr auto MakeFieldEntries(std::index_sequence<I...>) {
  return std::array<FieldEntry, sizeof...(I)>{
      FieldEntry{std::get<I>(Fields<T>::value).key, &GetField<T, I>,
                 &OpsOf<typename MemberOf<
                     std::remove_cvref_t<decltype(std::get<I>(Fields<T>::value))>>::type>::ops,
                 &ResetField<T, I>}...};
}

template <class T>
struct RecordEntries {
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::value)>>;
  // The decoder notes which keys a record has seen in one 64-bit word.
  static_assert(kCount <= 64, "a decoded record has at most 64 fields");
  static constexpr std::array<FieldEntry, kCount> value =
      MakeFieldEntries<T>(std::make_index_sequence<kCount>{});
};

template <>
struct OpsOf<std::string> {
  static constexpr TypeOps ops{.shape = Shape::String, .name = "string", .reset = [](void* s) {
                                 static_cast<std::string*>(s)->clear();
                               }};
};
template <>
struct OpsOf<std::int64_t> {
  static constexpr TypeOps ops{.shape = Shape::Int, .name = "int64", .reset = [](void* v) {
                                 *static_cast<std::int64_t*>(v) = 0;
                               }};
};
template <>
struct OpsOf<bool> {
  static constexpr TypeOps ops{.shape = Shape::Bool, .name = "bool", .reset = [](void* v) {
                                 *static_cast<bool*>(v) = false;
                               }};
};
template <>
struct OpsOf<std::optional<std::int64_t>> {
  static constexpr TypeOps ops{.shape = Shape::OptInt, .name = "int64", .reset = [](void* v) {
                                 static_cast<std::optional<std::int64_t>*>(v)->reset();
                               }};
};
template <>
struct OpsOf<Any> {
  static constexpr TypeOps ops{.shape = Shape::Any, .name = "any value", .reset = [](void* v) {
                                 auto* any = static_cast<Any*>(v);
                                 any->kind = Any::Kind::Absent;
                                 any->string.clear();
                               }};
};

template <Record T>
struct OpsOf<T> {
  static constexpr TypeOps ops{.shape = Shape::Record,
                               .name = "object",
                               .reset = &ResetValue<T>,
                               .fields = RecordEntries<T>::value.data(),
                               .field_count = RecordEntries<T>::kCount};
};

template <class E>
struct OpsOf<std::vector<E>> {
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> is not supported");
  static constexpr TypeOps ops{
      .shape = Shape::Vector,
      .name = "array",
      .reset = [](void* v) { static_cast<std::vector<E>*>(v)->clear(); },
      .elem = &OpsOf<E>::ops,
      .element = [](void* v, std::size_t i) -> void* {
        auto* vec = static_cast<std::vector<E>*>(v);
        return i < vec->size() ? &(*vec)[i] : &vec->emplace_back();
      },
      .truncate =
          [](void* v, std::size_t size) {
            auto* vec = static_cast<std::vector<E>*>(v);
            if (size < vec->size())
              vec->erase(vec->begin() + static_cast<std::ptrdiff_t>(size), vec->end());
          },
  };
};

template <class E>
struct OpsOf<Each<E>> {
  static constexpr TypeOps ops{
      .shape = Shape::Each,
      .name = "array",
      .reset = [](void* e) { *static_cast<Each<E>*>(e) = Each<E>(); },
      .elem = &OpsOf<E>::ops,
      .scratch_new = []() -> void* { return new E(); },
      .scratch_delete = [](void* s) { delete static_cast<E*>(s); },
      .deliver =
          [](void* each, void* s) {
            auto& fn = static_cast<Each<E>*>(each)->each;
            if (fn) fn(std::move(*static_cast<E*>(s)));
          },
  };
};

template <class P>
struct OpsOf<Payload<P>> {
  static constexpr TypeOps ops{
      .shape = Shape::Payload,
      .name = OpsOf<P>::ops.name,
      .reset = &ResetValue<Payload<P>>,
      .elem = &OpsOf<P>::ops,
      // The value is left as it was, like any member: callers decode into fresh records,
      // and an Each consumer set up in the value must survive.
      .payload_begin = [](void* p) -> void* {
        auto* payload = static_cast<Payload<P>*>(p);
        payload->present = true;
        payload->error.reset();
        return &payload->value;
      },
      .payload_null =
          [](void* p) {
            auto* payload = static_cast<Payload<P>*>(p);
            payload->present = false;
            payload->error.reset();
          },
      .payload_error = [](void* p) { return &static_cast<Payload<P>*>(p)->error; },
  };
};

// Drives the parser over the chunks and applies its events to the target.
class DecoderCore {
 public:
  DecoderCore(void* target, const TypeOps* ops);
  ~DecoderCore();
  DecoderCore(const DecoderCore&) = delete;
  DecoderCore& operator=(const DecoderCore&) = delete;

  Result<void> Feed(std::string_view chunk);
  Result<void> Finish();
  bool limit_reached() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::json::detail

namespace tarn::json {

template <class T>
class StreamDecoder {
 public:
  explicit StreamDecoder(T& out) : core_(&out, &detail::OpsOf<T>::ops) {}

  // A syntax error is reported as soon as it is seen; type errors wait for Finish, which
  // reports the first one once the whole text has been checked.
  Result<void> Feed(std::string_view chunk) { return core_.Feed(chunk); }
  Result<void> Finish() { return core_.Finish(); }
  // The text failed because a string in it passed the size any string may have: reading on
  // is pointless.
  bool limit_reached() const { return core_.limit_reached(); }

 private:
  detail::DecoderCore core_;
};

template <class T>
Result<void> Decode(std::string_view text, T& out) {
  StreamDecoder<T> decoder(out);
  if (auto r = decoder.Feed(text); !r) return r;
  return decoder.Finish();
}

}  // namespace tarn::json
