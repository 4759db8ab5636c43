// The authentication service: checks an account name and the MD5 digest of its password
// against the sandbox's users and hands out tokens, which the model service then accepts.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <string>

#include "httplib_fwd.h"

namespace tarn::sandbox {

// Access tokens handed out so far; shared by the two services that issue and accept them.
class TokenBook {
 public:
  void Add(const std::string& token);
  bool Holds(const std::string& token) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> tokens_;
};

class AuthService {
 public:
  // users: account name -> plain password.
  AuthService(std::map<std::string, std::string> users, TokenBook& tokens);
  void Mount(httplib::Server& server);

 private:
  void Login(const httplib::Request& req, httplib::Response& res);

  std::map<std::string, std::string> digests_;  // account name -> MD5 hex of the password
  TokenBook& tokens_;
};

}  // namespace tarn::sandbox
