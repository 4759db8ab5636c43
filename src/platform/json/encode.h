// The encoder behind json::Encode. Included from json.h; not meant to be included alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/traits.h"

namespace tarn::json::detail {

// Appends s as a quoted JSON string: control characters, '<', '>', '&', U+2028 and U+2029
// escaped, so the text can sit inside HTML or a script unharmed; invalid UTF-8 becomes U+FFFD.
void AppendQuoted(std::string& out, std::string_view s);
void AppendInt(std::string& out, std::int64_t v);

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    return !v.has_value();
  } else if constexpr (IsPayload<T>::value) {
    return !v.present;
  } else if constexpr (std::is_same_v<T, Any>) {
    return v.kind == Any::Kind::Absent;
  } else {
    return false;  // a record is never empty
  }
}

template <class T>
void EncodeValue(std::string& out, const T& v);

template <Record T>
void EncodeRecord(std::string& out, const T& record) {
  out += '{';
  bool first = true;
  std::apply(
      [&](const auto&... field) {
        auto one = [&](const auto& f) {
          const auto& value = record.*(f.member);
          if ((f.flags & kOmitEmpty) && IsEmptyValue(value)) return;
          if (!first) out += ',';
          first = false;
          AppendQuoted(out, f.key);
          out += ':';
          EncodeValue(out, value);
        };
        (one(field), ...);
      },
      Fields<T>::value);
  out += '}';
}

template <class T>
void EncodeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    AppendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    AppendInt(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
    if (v) {
      AppendInt(out, *v);
    } else {
      out += "null";
    }
  } else if constexpr (IsVector<T>::value) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      EncodeValue(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsPayload<T>::value) {
    if (v.present) {
      EncodeValue(out, v.value);
    } else {
      out += "null";
    }
  } else if constexpr (std::is_same_v<T, Any>) {
    // Any keeps only the kind and a string's text, so only those come back out.
    if (v.kind == Any::Kind::String) {
      AppendQuoted(out, v.string);
    } else {
      out += "null";
    }
  } else if constexpr (Record<T>) {
    EncodeRecord(out, v);
  } else {
    static_assert(sizeof(T) == 0, "json::Encode: member type not supported");
  }
}

}  // namespace tarn::json::detail

namespace tarn::json {

template <class T>
std::string Encode(const T& record) {
  std::string out;
  detail::EncodeValue(out, record);
  return out;
}

}  // namespace tarn::json
