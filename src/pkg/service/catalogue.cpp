// The catalogue listing of `gr`: the catalogue request, streamed and decoded as it arrives.
#include "pkg/service/catalogue.h"

#include <chrono>
#include <optional>
#include <utility>

#include "pkg/service/json_sink.h"
#include "pkg/service/requests.h"
#include "pkg/utils/envelope.h"
#include "pkg/utils/errors.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace tarn::service {
namespace {

constexpr const char* kListPath = "/api/v1/model/front-end/list";

using PageEnvelope = utils::Response<models::ModelPageStream>;

using CatalogueSink = JsonSink<PageEnvelope>;

// The limits of `limits` with the time left before `deadline` as the overall time-out; nothing
// once it has passed, since a time-out of zero would mean none at all.
std::optional<http::ClientOptions> TimeLeft(const http::Client& limits,
                                            std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return std::nullopt;
  http::ClientOptions options = limits.options();
  options.timeout = left;
  return options;
}

}  // namespace

CatalogueService::CatalogueService(Settings settings, http::Client& client, AuthService& auth)
    : settings_(std::move(settings)), client_(client), auth_(auth) {}

Result<CatalogueService::PageCounts> CatalogueService::listStream(
    http::Client& client, const std::string& model_endpoint, const std::string& filter,
    const std::function<void(models::ModelInfo&&)>& each) {
  http::Request request = JsonPost(
      model_endpoint + kListPath,
      json::Encode(models::GranaryListReq{.Index = 1, .Limit = 10000, .ModelName = filter}));
  // Decoded as it arrives, so memory stays flat; the cap only ends an answer without end.
  request.max_answer = settings_.catalogue_limit;
  // Tens of MB on a slow link take their time: a floor on the rate, no ceiling.
  request.pace = http::Pace::kBulk;

  PageEnvelope envelope;
  envelope.Data.value.Models.each = each;
  CatalogueSink sink(envelope);
  const auto sent = client.Stream(request, sink);
  if (!sent) {
    if (sink.stopped()) return Fail(sink.Finish().error());
    Error error =
        utils::RequestFailure(sent.error(), utils::Wording::kNetworkHint, utils::kModelListError);
    // A catalogue that ended at a limit is still one not retrieved: both are said.
    if (utils::AtLimit(sent.error()) && sent.error().kind == http::Failure::Kind::Body) {
      error.text = std::string(utils::kModelListError) + ": " + error.text;
    }
    return Fail(std::move(error));
  }
  if (*sent != 200) return Fail(utils::MakeError(utils::kModelListError));
  if (auto r = sink.Finish(); !r) return Fail(std::move(r.error()));
  // A refusal is not an empty catalogue: say why, in the service's words where it gives any.
  if (envelope.Code != 200) {
    std::string reason = utils::BilingualText(envelope.Message);
    if (reason.empty()) return Fail(utils::MakeError(utils::kModelListError));
    return Fail(std::move(reason));
  }
  if (envelope.Data.error) return Fail(*envelope.Data.error);
  return PageCounts{envelope.Data.value.Pages, envelope.Data.value.Total};
}

Result<CatalogueService::PageCounts> CatalogueService::ModelList(
    const std::string& filter, const std::function<void(models::ModelInfo&&)>& each) {
  return listStream(client_, auth_.ReadEndpoint().ModelEndpoint, filter, each);
}

Result<void> CatalogueService::ModelList(const std::string& filter,
                                         const std::function<void(models::ModelInfo&&)>& each,
                                         std::chrono::steady_clock::time_point deadline) {
  // The shared client has no overall time-out and keeps none per request: each request here
  // gets a client of its own instead.
  auto left = TimeLeft(client_, deadline);
  if (!left) return Fail(utils::MakeError(utils::kNetworkError));
  http::Client agent_client(*left);
  const std::string endpoint = auth_.ReadEndpoint(agent_client).ModelEndpoint;

  left = TimeLeft(client_, deadline);
  if (!left) return Fail(utils::MakeError(utils::kNetworkError));
  http::Client service_client(*left);
  auto counts = listStream(service_client, endpoint, filter, each);
  if (!counts) return Fail(std::move(counts.error()));
  return {};
}

}  // namespace tarn::service
