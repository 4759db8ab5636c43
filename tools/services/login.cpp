#include "services/login.h"

#include <utility>

#include "platform/text/ascii.h"
#include "services/json_text.h"
#include "services/paths.h"

namespace tarn::services {

void TokenBook::Add(const std::string& token) {
  std::lock_guard lock(mu_);
  tokens_.insert(token);
}

bool TokenBook::Holds(const std::string& token) const {
  std::lock_guard lock(mu_);
  return tokens_.contains(token);
}

void Login::Mount(Router& router) {
  router.On("POST", std::string(kLoginPath),
            [this](const RecordedRequest& req) { return LogIn(req); });
}

std::string Login::Fresh(std::string_view prefix) {
  std::string out(prefix);
  for (int i = 0; i < 4; ++i) text::AppendHex(out, static_cast<std::uint32_t>(bits_()), 8);
  return out;
}

// Refusals come with status 200 and the reason in "message": the client reads the reason only
// from an answer it takes as delivered, and never from "msg", which says something else here.
// A body that is no log-in request at all is an HTTP-level fault, which no client of the
// protocol commits.
Reply Login::LogIn(const RecordedRequest& req) {
  auto note = [&](const std::string& line) {
    if (log_) log_(line);
  };
  const auto body = ParseObject(req.body);
  const auto account = body ? StringMember(*body, "account") : std::nullopt;
  const auto digest = body ? StringMember(*body, "password") : std::nullopt;
  if (!account || !digest) {
    note("malformed log-in request");
    return Reply{
        .status = 400,
        .body = Envelope(400, {.message = Bilingual("请求格式错误", "Malformed log-in request")})};
  }
  std::string access, refresh;
  {
    std::lock_guard lock(mu_);
    const auto user = users_.find(*account);
    if (user == users_.end() || user->second.password_md5 != *digest) {
      note("refused " + *account);
      return Reply{.body = Envelope(401, {.msg = "unauthorized",
                                          .message = Bilingual("用户名或密码错误", kRefusalText)})};
    }
    access = user->second.access_token.empty() ? Fresh("at-") : user->second.access_token;
    refresh = user->second.refresh_token.empty() ? Fresh("rt-") : user->second.refresh_token;
  }
  tokens_.Add(access);
  note("logged in " + *account);
  return Reply{.body = Envelope(200, {.message = "success",
                                      .data = "{\"access_token\":" + JsonQuote(access) +
                                              ",\"refresh_token\":" + JsonQuote(refresh) + "}"})};
}

void Login::AddUser(std::string account, std::string password_md5, std::string access_token,
                    std::string refresh_token) {
  std::lock_guard lock(mu_);
  users_[std::move(account)] =
      User{std::move(password_md5), std::move(access_token), std::move(refresh_token)};
}

void Login::RemoveUser(const std::string& account) {
  std::lock_guard lock(mu_);
  users_.erase(account);
}

}  // namespace tarn::services
