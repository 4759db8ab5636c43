/*
 * Answers two POST requests of the model service: a page of the catalogue, and the file path of
 * one variant. Mount hooks both handlers into a router; each parses the JSON body, asks the
 * catalogue and wraps the result in an envelope. Only the download path demands a token, which the
 * shared token book must hold.
 */
#include "services/models.h"

#include <utility>

#include "services/json_text.h"
#include "services/paths.h"

namespace tarn::services {
namespace {

// The prefix match is exact, case and blank included: "Bearer abc" gives "abc", while "bearer abc"
// gives an empty string, which DownloadReference treats as no token.
std::string Bearer(const RecordedRequest& req) {
  const std::string value = req.Header("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  return value.starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string();
}

// A body that is no request of the service at all: an HTTP-level fault.
Reply Malformed(std::string_view what) {
  return Reply{.status = 400, .body = Envelope(400, {.message = Bilingual("请求格式错误", what)})};
}

}  // namespace

Models::Models(const Catalogue& catalogue, const TokenBook& tokens, Router::LogLine log)
    : catalogue_(catalogue), tokens_(tokens), log_(std::move(log)) {}

// The handlers capture this, so the object must outlive the router's use of them.
void Models::Mount(Router& router) {
  router.On("POST", std::string(kCataloguePath),
            [this](const RecordedRequest& req) { return List(req); });
  router.On("POST", std::string(kDownloadRefPath),
            [this](const RecordedRequest& req) { return DownloadReference(req); });
}

void Models::Note(const std::string& line) const {
  if (log_) log_(line);
}

Reply Models::List(const RecordedRequest& req) const {
  const auto body = ParseObject(req.body);
  if (!body) {
    Note("malformed list request");
    return Malformed("Malformed list request");
  }
  const std::string filter = StringMember(*body, "model_name").value_or("");
  // An absent index or limit falls back to page 1 with 10 entries.
  const std::string page = catalogue_.Page(filter, IntMember(*body, "index").value_or(1),
                                           IntMember(*body, "limit").value_or(10));
  Note("listed models matching \"" + filter + "\"");
  return Reply{.body = Envelope(200, {.message = "success", .data = page})};
}

Reply Models::DownloadReference(const RecordedRequest& req) const {
  // Checked before the body is parsed, so a caller without a valid token gets 401 even for a
  // malformed body.
  if (const std::string token = Bearer(req); token.empty() || !tokens_.Holds(token)) {
    Note("download reference refused: no valid token");
    return Reply{.status = 401,
                 .body = Envelope(
                     401, {.message = Bilingual("令牌无效或已过期", "Invalid or expired token")})};
  }
  const auto body = ParseObject(req.body);
  // An unparsable body and a missing id both end as nullopt, hence in the same 400.
  const auto id = body ? IntMember(*body, "id") : std::nullopt;
  if (!id) {
    Note("malformed download request");
    return Malformed("Malformed download request");
  }
  const auto model = catalogue_.ModelOfVariant(*id);
  if (!model) {
    Note("download reference for unknown variant " + std::to_string(*id));
    // The status stays at its default 200; just the envelope carries the 404, unlike in Malformed.
    return Reply{
        .body = Envelope(404, {.message = Bilingual("模型版本不存在", "No such model variant")})};
  }
  const std::string path = "/files/" + FileName(*model);
  Note("download reference " + std::to_string(*id) + " -> " + path);
  return Reply{.body = Envelope(200, {.message = "success", .data = JsonQuote(path)})};
}

}  // namespace tarn::services
