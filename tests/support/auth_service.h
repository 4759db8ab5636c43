// The stand-in authentication service: the services' log-in (services::Login) on a stand-in
// server. It checks the account name and password digest against the users a test adds and
// answers as the service does; any answer can be scripted instead, and every request is
// recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/login.h"
#include "services/paths.h"
#include "support/stand_in.h"

namespace tarn::testing {

using services::kLoginPath;
using services::kRefusalText;

// The members of a JSON object whose values are all strings, decoded; nullopt for anything
// else. Read by the services' reader (tools/services), apart from the product's, so that tests
// do not check the product against itself.
std::optional<std::map<std::string, std::string>> ParseStringObject(std::string_view text);

class AuthService {
 public:
  AuthService();

  StandIn& server() { return server_; }
  std::string url() const { return server_.url(); }

  // Accepts account when the request's password is password_md5 (32 lower-case hex digits),
  // answering code 200 with these tokens.
  void AddUser(std::string account, std::string password_md5, std::string access_token = "at-1",
               std::string refresh_token = "rt-1");
  void RemoveUser(const std::string& account) { login_.RemoveUser(account); }

  // Answers every log-in with reply instead of checking credentials; Unscript undoes it.
  void Script(Reply reply);
  void Unscript();

  std::vector<RecordedRequest> Logins() const;

 private:
  Reply ServeLogin(const RecordedRequest& request);

  services::Login login_;
  mutable std::mutex mu_;
  std::optional<Reply> scripted_;
  StandIn server_;  // last: its threads go before what they serve
};

}  // namespace tarn::testing
