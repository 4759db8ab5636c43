#include "auth.h"

#include <httplib.h>

#include <utility>

#include "wire.h"

namespace tarn::sandbox {
namespace {

constexpr std::string_view kAuth = "auth";

}  // namespace

void TokenBook::Add(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.insert(token);
}

bool TokenBook::Holds(const std::string& token) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(token);
}

AuthService::AuthService(std::map<std::string, std::string> users, TokenBook& tokens)
    : tokens_(tokens) {
  for (const auto& [name, password] : users) digests_[name] = Md5Hex(password);
}

void AuthService::Mount(httplib::Server& server) {
  server.Post("/api/v1/user/login",
              [this](const httplib::Request& req, httplib::Response& res) { Login(req, res); });
}

// Refusals come with status 200 and the reason in "message": the client reads the reason only
// from an answer it takes as delivered. A body that is no log-in request at all is an HTTP-level
// fault, which no client of the protocol commits.
void AuthService::Login(const httplib::Request& req, httplib::Response& res) {
  auto body = ParseObject(req.body);
  auto account = body ? StringMember(*body, "account") : std::nullopt;
  auto digest = body ? StringMember(*body, "password") : std::nullopt;
  if (!account || !digest) {
    SendJson(res, Envelope(400, "message", Bilingual("请求格式错误", "Malformed log-in request")),
             400);
    Log(kAuth, "malformed log-in request");
    return;
  }
  const auto user = digests_.find(*account);
  if (user == digests_.end() || user->second != *digest) {
    SendJson(res, Envelope(401, "message",
                           Bilingual("用户名或密码错误", "Incorrect username or password")));
    Log(kAuth, "refused " + *account);
    return;
  }
  const std::string access = "at-" + RandomHex(16);
  tokens_.Add(access);
  json::object answer = Envelope(200, "message", "success");
  answer["data"] = json::object{{"access_token", access}, {"refresh_token", "rt-" + RandomHex(16)}};
  SendJson(res, answer);
  Log(kAuth, "logged in " + *account);
}

}  // namespace tarn::sandbox
