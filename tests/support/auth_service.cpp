#include "support/auth_service.h"

#include <cstdio>

#include "platform/text/unicode.h"
#include "support/json_text.h"

namespace tarn::testing {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void Blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
      ++i_;
  }
  bool Eat(char c) {
    Blanks();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    Blanks();
    return i_ == s_.size();
  }
  std::optional<std::string> String() {
    if (!Eat('"')) return std::nullopt;
    std::string out;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return std::nullopt;
      switch (char e = s_[i_++]) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            i_ += 2;
            auto low = Hex4();
            if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          text::AppendRune(out, static_cast<char32_t>(*cp));
          break;
        }
        default:
          return std::nullopt;
      }
    }
    return std::nullopt;
  }

 private:
  std::optional<unsigned> Hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

Reply Json(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::optional<std::map<std::string, std::string>> ParseStringObject(std::string_view text) {
  Scanner scan(text);
  std::map<std::string, std::string> out;
  if (!scan.Eat('{')) return std::nullopt;
  if (!scan.Eat('}')) {
    do {
      auto key = scan.String();
      if (!key || !scan.Eat(':')) return std::nullopt;
      auto value = scan.String();
      if (!value) return std::nullopt;
      out[*key] = std::move(*value);
    } while (scan.Eat(','));
    if (!scan.Eat('}')) return std::nullopt;
  }
  if (!scan.AtEnd()) return std::nullopt;
  return out;
}

AuthService::AuthService() {
  server_.On("POST", std::string(kLoginPath),
             [this](const RecordedRequest& request) { return ServeLogin(request); });
}

Reply AuthService::ServeLogin(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  if (scripted_) return *scripted_;
  auto body = ParseStringObject(request.body);
  if (!body) return Json(R"({"code":400,"message":"malformed request"})");
  auto user = users_.find((*body)["account"]);
  if (user == users_.end() || user->second.password_md5 != (*body)["password"]) {
    std::string reason = R"({"zh":"用户名或密码错误","en":)" + JsonQuote(kRefusalText) + "}";
    return Json(R"({"code":401,"msg":"unauthorized","message":)" + JsonQuote(reason) + "}");
  }
  return Json(R"({"code":200,"message":"","data":{"access_token":)" +
              JsonQuote(user->second.access_token) + R"(,"refresh_token":)" +
              JsonQuote(user->second.refresh_token) + "}}");
}

void AuthService::AddUser(std::string account, std::string password_md5, std::string access_token,
                          std::string refresh_token) {
  std::lock_guard lock(mu_);
  users_[std::move(account)] =
      User{std::move(password_md5), std::move(access_token), std::move(refresh_token)};
}

void AuthService::RemoveUser(const std::string& account) {
  std::lock_guard lock(mu_);
  users_.erase(account);
}

void AuthService::Script(Reply reply) {
  std::lock_guard lock(mu_);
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
