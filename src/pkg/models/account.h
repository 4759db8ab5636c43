// The account record kept by the local agent and the endpoint pair it names.
#pragma once

#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace tarn::models {

// The meaning of the fields depends on the request. In the agent's record Account and Password are
// sealed text; in the login body the account is plain, the password is an MD5 digest and
// ServerAddress carries the model endpoint.
struct LoginEnv {
  std::string Account;
  std::string Password;
  std::string ServerAddress;
};

// ReadEndpoint fills both from the agent's answer or both from the settings, so the pair never
// mixes the two sources.
struct GranaryConf {
  std::string AuthEndpoint;
  std::string ModelEndpoint;
};

}  // namespace tarn::models

template <>
struct tarn::json::Fields<tarn::models::LoginEnv> {
  using T = tarn::models::LoginEnv;
  static constexpr auto value =
      std::tuple(Field("account", &T::Account), Field("password", &T::Password),
                 Field("server_address", &T::ServerAddress));
};
template <>
struct tarn::json::Fields<tarn::models::GranaryConf> {
  using T = tarn::models::GranaryConf;
  static constexpr auto value = std::tuple(Field("auth_endpoint", &T::AuthEndpoint, kOmitEmpty),
                                           Field("model_endpoint", &T::ModelEndpoint, kOmitEmpty));
};
