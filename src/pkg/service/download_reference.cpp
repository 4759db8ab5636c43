// The download reference of `gr`: the file URL the model service names for a variant.
#include <utility>

#include "pkg/service/catalogue.h"
#include "pkg/service/requests.h"
#include "pkg/utils/envelope.h"
#include "pkg/utils/errors.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/printable.h"
#include "platform/text/quote.h"

namespace tarn::service {
namespace {

constexpr const char* kDownloadPath = "/api/v1/performance-reference/download";
constexpr const char* kNotAvailable = "Models are not available yet, coming soon";

}  // namespace

Result<std::string> CatalogueService::parseDownloadUrl(std::int64_t id,
                                                       const std::string& download_type) {
  const models::GranaryConf conf = auth_.ReadEndpoint();
  http::Request request =
      Post(conf.ModelEndpoint + kDownloadPath,
           json::Encode(models::ModelDownloadReq{.Id = id, .DownloadType = download_type}));

  auto token = auth_.GetToken();
  if (!token) return Fail(std::move(token.error()));
  // The only header of ours: this request goes without a content type.
  request.headers.push_back({"Authorization", "Bearer " + token->AccessToken});

  auto sent = client_.Send(request, /*read_any_status=*/true);
  if (!sent) return Fail(utils::RequestFailure(sent.error(), utils::Wording::kNetworkHint));
  auto envelope = utils::DecodeResponse<json::Any>(sent->body);
  if (!envelope) return Fail(std::move(envelope.error()));
  if (envelope->Code != 200) return Fail(utils::BilingualText(envelope->Message));
  const json::Any& data = envelope->Data.value;
  // An absent or null `data` is no string either.
  if (data.kind != json::Any::Kind::String || data.string.empty()) {
    return Fail(kNotAvailable);
  }
  const std::string& path = data.string;
  // The path is glued to the file host's base URL: it must stay a path on that host. One that
  // does not start the path ("@other.example/x"), or that holds a blank or a control
  // character, could name another host or add to the request; nothing is sent then.
  std::string url = settings_.file_host_url + path;
  if (path.front() != '/' || path.find(' ') != std::string::npos || text::NeedsEscape(path)) {
    return Fail("Invalid download path from the model service: " + text::Quote(path));
  }
  if (auto same = http::SameOrigin(settings_.file_host_url, url); !same) {
    return Fail("Invalid download path from the model service: " + same.error().text);
  }
  return url;
}

}  // namespace tarn::service
