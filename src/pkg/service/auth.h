// The `auth` service: the account kept by the local agent, endpoint discovery and log-in.
#pragma once

#include <string>

#include "pkg/models/account.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace tarn::service {

struct Account {
  std::string account;   // unsealed
  std::string password;  // unsealed
  std::string server_address;
};

struct TokenInfo {
  std::string AccessToken;
  std::string RefreshToken;
};

// What a failed log-in tells its caller beyond its text.
struct LoginOutcome {
  // The service refused the credentials (an answer whose code is not 200): only a refusal may
  // cost the user the stored account.
  bool refused = false;
  // The request ended at a limit on its time or rate, which the text names: nothing was said
  // about the account.
  bool at_limit = false;
};

class AuthService {
 public:
  // `client` carries every request; it outlives the service.
  AuthService(Settings settings, http::Client& client);

  Result<Account> ReadAccount();
  Result<void> WriteAccount(const std::string& account, const std::string& password,
                            const std::string& server_address);
  Result<void> CleanAccount();
  // Never fails: falls back to the built-in pair.
  models::GranaryConf ReadEndpoint();
  // The same request through `client`, for a caller that bounds its time (completion).
  models::GranaryConf ReadEndpoint(http::Client& client);

  // `outcome`, when given, is filled in as for doLogin.
  Result<void> Login(const std::string& account, const std::string& password,
                     const std::string& server_address, LoginOutcome* outcome = nullptr);
  // The tokens for the account. The service is told `model_endpoint` as the server the tokens
  // are for; a server address the user gave is only ever stored. `outcome`, when given, tells
  // what kind of failure it was.
  Result<TokenInfo> doLogin(const std::string& account, const std::string& password,
                            const std::string& auth_endpoint, const std::string& model_endpoint,
                            LoginOutcome* outcome = nullptr);
  Result<TokenInfo> GetToken();

 private:
  Result<void> sendForStatus(const http::Request& request);

  Settings settings_;
  http::Client& client_;
};

}  // namespace tarn::service

template <>
struct tarn::json::Fields<tarn::service::TokenInfo> {
  static constexpr auto value =
      std::tuple(Field("access_token", &tarn::service::TokenInfo::AccessToken),
                 Field("refresh_token", &tarn::service::TokenInfo::RefreshToken));
};
