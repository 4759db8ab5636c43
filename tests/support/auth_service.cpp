/*
 * Answers log-in POSTs with the scripted reply while one is set, and otherwise lets login_ check
 * the credentials; mu_ guards the script. It also decodes flat JSON objects of strings.
 */
#include "support/auth_service.h"

#include "services/json_text.h"

namespace tarn::testing {

std::optional<std::map<std::string, std::string>> ParseStringObject(std::string_view text) {
  const auto object = services::ParseObject(text);
  if (!object) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [key, json] : object->members) {
    auto value = services::JsonString(json);
    // One value that is not a string refuses the whole object: {"a":"x","b":1} gives nullopt, not
    // a map holding just a.
    if (!value) return std::nullopt;
    out[key] = std::move(*value);
  }
  return out;
}

AuthService::AuthService() {
  server_.On("POST", std::string(kLoginPath),
             [this](const RecordedRequest& request) { return ServeLogin(request); });
}

Reply AuthService::ServeLogin(const RecordedRequest& request) {
  {
    std::lock_guard lock(mu_);
    if (scripted_) return *scripted_;
  }
  return login_.LogIn(request);
}

void AuthService::AddUser(std::string account, std::string password_md5, std::string access_token,
                          std::string refresh_token) {
  login_.AddUser(std::move(account), std::move(password_md5), std::move(access_token),
                 std::move(refresh_token));
}

void AuthService::Script(Reply reply) {
  std::lock_guard lock(mu_);
  // Stays in force for every log-in until Unscript or another Script; users added meanwhile still
  // reach login_.
  scripted_ = std::move(reply);
}

void AuthService::Unscript() {
  std::lock_guard lock(mu_);
  scripted_.reset();
}

std::vector<RecordedRequest> AuthService::Logins() const {
  return server_.requests("POST", kLoginPath);
}

}  // namespace tarn::testing
