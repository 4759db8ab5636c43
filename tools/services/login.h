// The authentication service: checks an account name and the MD5 digest of its password
// against the users it knows and hands out tokens, which the model service then accepts.
#pragma once

#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "services/router.h"

namespace tarn::services {

// The English text of the refusal of unknown credentials.
inline constexpr std::string_view kRefusalText = "Incorrect username or password";

// Access tokens handed out so far; shared by the service that issues them and the one that
// accepts them.
class TokenBook {
 public:
  void Add(const std::string& token);
  bool Holds(const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> tokens_;
};

class Login {
 public:
  explicit Login(Router::LogLine log = {}) : log_(std::move(log)) {}

  void Mount(Router& router);
  Reply LogIn(const RecordedRequest& req);

  // Accepts account when the request's password is password_md5 (32 lower-case hex digits),
  // answering with these tokens; an empty one is made afresh for every log-in.
  void AddUser(std::string account, std::string password_md5, std::string access_token = "",
               std::string refresh_token = "");
  void RemoveUser(const std::string& account);

  const TokenBook& tokens() const { return tokens_; }

 private:
  struct User {
    std::string password_md5, access_token, refresh_token;
  };
  std::string Fresh(std::string_view prefix);  // callers hold mu_

  Router::LogLine log_;
  TokenBook tokens_;
  std::mutex mu_;
  std::map<std::string, User> users_;
  std::mt19937_64 bits_{std::random_device{}()};  // tokens only have to differ
};

}  // namespace tarn::services
