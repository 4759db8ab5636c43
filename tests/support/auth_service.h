// The stand-in authentication service: the log-in request over real HTTP on loopback. It
// checks the account name and password digest against the users a test adds and answers as
// the service does; any answer can be scripted instead, and every request is recorded.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in.h"

namespace tarn::testing {

inline constexpr std::string_view kLoginPath = "/api/v1/user/login";
// The English text of the refusal of unknown credentials.
inline constexpr std::string_view kRefusalText = "Incorrect username or password";

// The members of a JSON object whose values are all strings, decoded; nullopt for anything
// else. Written apart from the product's JSON reader so tests do not check it against itself.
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
  void RemoveUser(const std::string& account);

  // Answers every log-in with reply instead of checking credentials; Unscript undoes it.
  void Script(Reply reply);
  void Unscript();

  std::vector<RecordedRequest> Logins() const;

 private:
  struct User {
    std::string password_md5, access_token, refresh_token;
  };
  Reply ServeLogin(const RecordedRequest& request);

  StandIn server_;
  mutable std::mutex mu_;
  std::map<std::string, User> users_;
  std::optional<Reply> scripted_;
};

}  // namespace tarn::testing
