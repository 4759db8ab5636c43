// Type traits shared by the encoder and the decoder.
#pragma once

#include <type_traits>
#include <vector>

#include "platform/json/json.h"

namespace tarn::json::detail {

template <class T>
concept Record = requires {
  Fields<T>::value;
};

template <class T>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {};

template <class T>
struct IsPayload : std::false_type {};
template <class P>
struct IsPayload<Payload<P>> : std::true_type {};

}  // namespace tarn::json::detail
