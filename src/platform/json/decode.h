// The typed decoder behind json::Decode and json::StreamDecoder. Included from json.h; not
// meant to be included alone.
//
// Each member type is described by one static table of operations (TypeOps), built at compile
// time from Fields<T>. The parser's events are applied to the target through these tables by
// one non-template handler, so decoding allocates nothing per value beyond the values
// themselves and never recurses.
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
};

struct TypeOps {
  Shape shape;
  const char* name;  // for error texts: what this member expects
  // Record
  const FieldEntry* fields = nullptr;
  std::size_t field_count = 0;
  // Vector, Each, Payload: the element or inner type
  const TypeOps* elem = nullptr;
  // Vector
  void (*clear)(void* vec) = nullptr;
  void* (*emplace)(void* vec) = nullptr;
  // Each: one scratch element per array, reset before each element and handed out after it
  void* (*scratch_new)() = nullptr;
  void (*scratch_delete)(void* scratch) = nullptr;
  void (*scratch_reset)(void* scratch) = nullptr;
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

template <class T, std::size_t I>
void* GetField(void* record) {
  return &(static_cast<T*>(record)->*(std::get<I>(Fields<T>::value).member));
}

template <class T, std::size_t... I>
constexpr auto MakeFieldEntries(std::index_sequence<I...>) {
  return std::array<FieldEntry, sizeof...(I)>{
      FieldEntry{std::get<I>(Fields<T>::value).key, &GetField<T, I>,
                 &OpsOf<typename MemberOf<
                     std::remove_cvref_t<decltype(std::get<I>(Fields<T>::value))>>::type>::ops}...};
}

template <class T>
struct RecordEntries {
  static constexpr std::size_t kCount =
      std::tuple_size_v<std::remove_cvref_t<decltype(Fields<T>::value)>>;
  static constexpr std::array<FieldEntry, kCount> value =
      MakeFieldEntries<T>(std::make_index_sequence<kCount>{});
};

template <>
struct OpsOf<std::string> {
  static constexpr TypeOps ops{Shape::String, "string"};
};
template <>
struct OpsOf<std::int64_t> {
  static constexpr TypeOps ops{Shape::Int, "int64"};
};
template <>
struct OpsOf<bool> {
  static constexpr TypeOps ops{Shape::Bool, "bool"};
};
template <>
struct OpsOf<std::optional<std::int64_t>> {
  static constexpr TypeOps ops{Shape::OptInt, "int64"};
};
template <>
struct OpsOf<Any> {
  static constexpr TypeOps ops{Shape::Any, "any value"};
};

template <Record T>
struct OpsOf<T> {
  static constexpr TypeOps ops{Shape::Record, "object", RecordEntries<T>::value.data(),
                               RecordEntries<T>::kCount};
};

template <class E>
struct OpsOf<std::vector<E>> {
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> is not supported");
  static constexpr TypeOps ops{
      .shape = Shape::Vector,
      .name = "array",
      .elem = &OpsOf<E>::ops,
      .clear = [](void* v) { static_cast<std::vector<E>*>(v)->clear(); },
      .emplace = [](void* v) -> void* { return &static_cast<std::vector<E>*>(v)->emplace_back(); },
  };
};

template <class E>
struct OpsOf<Each<E>> {
  static constexpr TypeOps ops{
      .shape = Shape::Each,
      .name = "array",
      .elem = &OpsOf<E>::ops,
      .scratch_new = []() -> void* { return new E(); },
      .scratch_delete = [](void* s) { delete static_cast<E*>(s); },
      .scratch_reset = [](void* s) { *static_cast<E*>(s) = E(); },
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
