#include "pkg/service/auth.h"

#include <string_view>
#include <utility>

#include "pkg/service/requests.h"
#include "pkg/utils/crypto.h"
#include "pkg/utils/envelope.h"
#include "pkg/utils/errors.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace tarn::service {
namespace {

constexpr std::string_view kAccountPath = "/api/v1/gr/account";
constexpr std::string_view kEndpointPath = "/api/v1/gr/endpoint";
constexpr std::string_view kLoginPath = "/api/v1/user/login";

// Takes the status and leaves the body unread: for requests whose status alone says
// whether they worked, so a body that fails to arrive cannot turn success into failure.
class StatusOnly final : public http::BodySink {
 public:
  bool OnResponse(long, std::int64_t, const std::vector<http::Header>&) override { return false; }
  bool OnData(std::string_view) override { return false; }
};

}  // namespace

AuthService::AuthService(Settings settings, http::Client& client)
    : settings_(std::move(settings)), client_(client) {}

Result<void> AuthService::sendForStatus(const http::Request& request) {
  StatusOnly sink;
  auto status = client_.Stream(request, sink);
  if (!status) return Fail(utils::RequestFailure(status.error(), utils::Wording::kAsSent));
  if (*status != 200) return Fail(utils::AuthServerStatus(*status));
  return {};
}

Result<Account> AuthService::ReadAccount() {
  auto response = client_.Send(Get(settings_.AgentUrl(kAccountPath)));
  if (!response) return Fail(utils::RequestFailure(response.error(), utils::Wording::kAsSent));
  if (response->status != 200) return Fail(utils::AuthServerStatus(response->status));
  auto envelope = utils::DecodeResponse<models::LoginEnv>(response->body);
  if (!envelope) return Fail(envelope.error());
  if (envelope->Code != 200) return Fail(envelope->Msg);
  auto record = utils::TakePayload(std::move(*envelope));
  if (!record) return Fail(record.error());
  // An empty field cannot be a sealed text; unsealing refuses it, and anything else that
  // sealing cannot have produced, with an error rather than a guess.
  auto account = utils::AesDecryptCBC(record->Account, settings_.sealing_key);
  if (!account) return Fail(account.error());
  auto password = utils::AesDecryptCBC(record->Password, settings_.sealing_key);
  if (!password) return Fail(password.error());
  return Account{std::move(*account), std::move(*password), std::move(record->ServerAddress)};
}

Result<void> AuthService::WriteAccount(const std::string& account, const std::string& password,
                                       const std::string& server_address) {
  auto sealed_account = utils::AesEncryptCBC(account, settings_.sealing_key);
  if (!sealed_account) return Fail(sealed_account.error());
  auto sealed_password = utils::AesEncryptCBC(password, settings_.sealing_key);
  if (!sealed_password) return Fail(sealed_password.error());
  models::LoginEnv record{std::move(*sealed_account), std::move(*sealed_password), server_address};
  return sendForStatus(JsonPost(settings_.AgentUrl(kAccountPath), json::Encode(record)));
}

Result<void> AuthService::CleanAccount() {
  return sendForStatus(http::Request{"DELETE", settings_.AgentUrl(kAccountPath), {}, {}});
}

models::GranaryConf AuthService::ReadEndpoint() {
  return ReadEndpoint(client_);
}

models::GranaryConf AuthService::ReadEndpoint(http::Client& client) {
  // Always the pair: an answer is taken whole or not at all.
  models::GranaryConf defaults{settings_.auth_url, settings_.model_url};
  auto response = client.Send(Get(settings_.AgentUrl(kEndpointPath)));
  if (!response || response->status != 200) return defaults;
  auto envelope = utils::DecodeResponse<models::GranaryConf>(response->body);
  if (!envelope || envelope->Code != 200) return defaults;
  auto conf = utils::TakePayload(std::move(*envelope));
  if (!conf) return defaults;
  return std::move(*conf);
}

Result<TokenInfo> AuthService::doLogin(const std::string& account, const std::string& password,
                                       const std::string& auth_endpoint,
                                       const std::string& model_endpoint, LoginOutcome* outcome) {
  if (outcome) *outcome = LoginOutcome{};
  auto digest = utils::Md5Str(password);
  if (!digest) return Fail(digest.error());
  // The service is told the model endpoint the tokens are for, whatever server the account
  // was stored with.
  models::LoginEnv body{account, std::move(*digest), model_endpoint};
  auto response =
      client_.Send(JsonPost(auth_endpoint + std::string(kLoginPath), json::Encode(body)));
  if (!response) {
    Error error = utils::RequestFailure(response.error(), utils::Wording::kNetworkHint,
                                        utils::kInvalidAccount);
    if (outcome && response.error().kind == http::Failure::Kind::Body) {
      outcome->at_limit = utils::AtLimit(response.error());
    }
    return Fail(std::move(error));
  }
  if (response->status != 200) return Fail(utils::AuthServerStatus(response->status));
  auto envelope = utils::DecodeResponse<TokenInfo>(response->body);
  if (!envelope) return Fail(utils::MakeError(utils::kInvalidAccount));
  if (envelope->Code != 200) {
    if (outcome) outcome->refused = true;
    return Fail(utils::BilingualText(envelope->Message));
  }
  auto tokens = utils::TakePayload(std::move(*envelope));
  if (!tokens) return Fail(utils::MakeError(utils::kInvalidAccount));
  return std::move(*tokens);
}

Result<void> AuthService::Login(const std::string& account, const std::string& password,
                                const std::string& server_address, LoginOutcome* outcome) {
  models::GranaryConf endpoints = ReadEndpoint();
  auto tokens =
      doLogin(account, password, endpoints.AuthEndpoint, endpoints.ModelEndpoint, outcome);
  if (!tokens) return Fail(tokens.error());
  // Stored only once the service has accepted it; the plain password is sealed, never its
  // digest, so the agent can hand back what the user typed.
  return WriteAccount(account, password, server_address);
}

Result<TokenInfo> AuthService::GetToken() {
  auto stored = ReadAccount();
  if (!stored) return Fail(utils::MakeError(utils::kInvalidAccount));
  models::GranaryConf endpoints = ReadEndpoint();
  LoginOutcome outcome;
  auto tokens = doLogin(stored->account, stored->password, endpoints.AuthEndpoint,
                        endpoints.ModelEndpoint, &outcome);
  // Only a refusal proves the stored credentials stale. An outage, an error status or a
  // garbled answer says nothing about them, and clearing then would force every user to log
  // in again after any passing fault.
  if (!tokens && outcome.refused) (void)CleanAccount();
  return tokens;
}

}  // namespace tarn::service
