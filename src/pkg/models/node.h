// Records of the node-integration requests to the local agent.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace tarn::models {

struct NodeRequest {
  std::string Host;
  std::int64_t NodeType = 0;
  std::string Key;
  std::string Enable;  // "true" / "false" for the enable operation, empty otherwise
};

struct NodeIntegrateInfo {
  std::string Endpoint;
  bool Connect = false;
  bool Enable = false;
};

}  // namespace tarn::models

template <>
struct tarn::json::Fields<tarn::models::NodeRequest> {
  using T = tarn::models::NodeRequest;
  static constexpr auto value = std::tuple(Field("host", &T::Host), Field("nodeType", &T::NodeType),
                                           Field("key", &T::Key), Field("enable", &T::Enable));
};
template <>
struct tarn::json::Fields<tarn::models::NodeIntegrateInfo> {
  using T = tarn::models::NodeIntegrateInfo;
  static constexpr auto value = std::tuple(
      Field("endpoint", &T::Endpoint), Field("connect", &T::Connect), Field("enable", &T::Enable));
};
