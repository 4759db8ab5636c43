#include "pkg/service/catalogue.h"

#include <chrono>
#include <optional>
#include <utility>

#include "pkg/service/errors.h"
#include "pkg/service/json_sink.h"
#include "pkg/service/requests.h"
#include "pkg/utils/envelope.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "platform/text/printable.h"
#include "platform/text/quote.h"
#include "platform/text/unicode.h"

namespace tarn::service {
namespace {

constexpr const char* kListPath = "/api/v1/model/front-end/list";
constexpr const char* kDownloadPath = "/api/v1/performance-reference/download";
constexpr const char* kNotAvailable = "Models are not available yet, coming soon";
constexpr const char* kDownloadType = "code";

using PageEnvelope = utils::Response<models::ModelPageStream>;

using CatalogueSink = JsonSink<PageEnvelope>;

// A model of the requested name (`want_model`, already lower-cased) with variants to choose
// from: the only kind a download can select.
bool IsCandidate(const models::ModelInfo& info, const std::string& want_model) {
  return !info.PerformanceReferenceInfo.empty() && text::ToLower(info.ModelName) == want_model;
}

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

CatalogueService::CatalogueService(Settings settings, http::Client& client, AuthService& auth,
                                   TransferService& ps)
    : settings_(std::move(settings)), client_(client), auth_(auth), ps_(ps) {}

Result<CatalogueService::PageCounts> CatalogueService::listStream(
    http::Client& client, const std::string& model_endpoint, const std::string& filter,
    const std::function<void(models::ModelInfo&&)>& each) {
  http::Request request = JsonPost(
      model_endpoint + kListPath,
      json::Encode(models::GranaryListReq{.Index = 1, .Limit = 10000, .ModelName = filter}));
  // Decoded as it arrives, so memory stays flat; the cap only ends an answer without end.
  request.max_answer = settings_.catalogue_limit;

  PageEnvelope envelope;
  envelope.Data.value.Models.each = each;
  CatalogueSink sink(envelope);
  const auto sent = client.Stream(request, sink);
  if (!sent) {
    if (sink.stopped()) return Fail(sink.Finish().error());
    return Fail(RequestFailure(sent.error(), Wording::kNetworkHint, kModelListError));
  }
  if (*sent != 200) return Fail(MakeError(kModelListError));
  if (auto r = sink.Finish(); !r) return Fail(std::move(r.error()));
  // A refusal is not an empty catalogue: say why, in the service's words where it gives any.
  if (envelope.Code != 200) {
    std::string reason = utils::BilingualText(envelope.Message);
    if (reason.empty()) return Fail(MakeError(kModelListError));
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
  if (!left) return Fail(MakeError(kNetworkError));
  http::Client agent_client(*left);
  const std::string endpoint = auth_.ReadEndpoint(agent_client).ModelEndpoint;

  left = TimeLeft(client_, deadline);
  if (!left) return Fail(MakeError(kNetworkError));
  http::Client service_client(*left);
  auto counts = listStream(service_client, endpoint, filter, each);
  if (!counts) return Fail(std::move(counts.error()));
  return {};
}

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
  if (!sent) return Fail(RequestFailure(sent.error(), Wording::kNetworkHint));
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

Result<Selection> CatalogueService::downloadReq(const std::string& model,
                                                const std::string& precision,
                                                const std::string& chipset,
                                                const std::string& backend,
                                                const std::vector<models::ModelInfo>& models) {
  const std::string want_model = text::ToLower(model);
  const std::string want_precision = text::ToLower(precision);
  const std::string want_chipset = text::ToLower(chipset);
  const std::string want_backend = text::ToLower(backend);
  for (const auto& info : models) {
    if (!IsCandidate(info, want_model)) continue;
    for (const auto& variant : info.PerformanceReferenceInfo) {
      if (text::ToLower(variant.BackendName) == want_backend &&
          text::ToLower(variant.SocName).ends_with(want_chipset) &&
          text::ToLower(variant.PrecisionName) == want_precision) {
        return Selection{variant.PerformanceReferenceId, kDownloadType};
      }
    }
  }
  return Fail(MakeError(kModelNotFound));
}

Result<void> CatalogueService::Download(const std::string& model, const std::string& precision,
                                        const std::string& chipset, const std::string& backend,
                                        const std::string& local_dir) {
  if (model.empty()) return Fail("Error: Model name is empty");
  if (backend.empty()) return Fail("Error: Backend is empty");
  if (chipset.empty()) return Fail("Error: Chipset is empty");
  if (precision.empty()) return Fail("Error: Precision is empty");

  // Only models of the requested name can match, so only those are kept while the catalogue
  // streams in; the selection over them is the same as over the whole answer.
  const std::string want_model = text::ToLower(model);
  std::vector<models::ModelInfo> candidates;
  auto listed = ModelList(model, [&](models::ModelInfo&& info) {
    if (IsCandidate(info, want_model)) candidates.push_back(std::move(info));
  });
  if (!listed) return Fail(std::move(listed.error()));

  auto selection = downloadReq(model, precision, chipset, backend, candidates);
  if (!selection) return Fail(std::move(selection.error()));
  auto file_url = parseDownloadUrl(selection->id, selection->download_type);
  if (!file_url) return Fail(std::move(file_url.error()));
  return ps_.Download(*file_url, local_dir);
}

}  // namespace tarn::service
