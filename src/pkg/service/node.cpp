#include "pkg/service/node.h"

#include <string_view>
#include <utility>

#include "pkg/service/json_sink.h"
#include "pkg/service/requests.h"
#include "pkg/utils/envelope.h"
#include "pkg/utils/errors.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace tarn::service {
namespace {

constexpr std::string_view kRemoteServerException = "remote server exception";

constexpr const char* kRegisterPath = "/api/v1/node/register";
constexpr const char* kRemovePath = "/api/v1/node/remove";
constexpr const char* kReconnectPath = "/api/v1/node/reconnect";
constexpr const char* kRefreshEnablePath = "/api/v1/node/refresh-enable";
constexpr const char* kListPath = "/api/v1/node/list";

using ListEnvelope = utils::Response<json::Each<models::NodeIntegrateInfo>>;

// The node's key travels in the body; the key header the agent expects always goes empty.
http::Request NodePost(const std::string& url, std::string body) {
  http::Request request = JsonPost(url, std::move(body));
  // The agent wants the key header present even though it is empty.
  request.headers.insert(request.headers.begin(), {"Velmokey", ""});
  return request;
}

}  // namespace

NodeService::NodeService(Settings settings, const http::Client& client)
    : settings_(std::move(settings)), limits_(client) {}

template <class P>
Result<utils::Response<P>> NodeService::SendRequest(const std::string& url, std::string body) {
  http::Client client(ClientOptions());
  auto response = client.Send(NodePost(url, std::move(body)));
  if (!response) return Fail(utils::RequestFailure(response.error(), utils::Wording::kAsSent));
  if (response->status != 200) return Fail(std::string(kRemoteServerException));
  return utils::DecodeResponse<P>(response->body);
}

template <class P>
Result<utils::Response<P>> NodeService::wsPost(std::string body, const std::string& path) {
  auto envelope = SendRequest<P>(settings_.AgentUrl(path), std::move(body));
  if (!envelope) return envelope;
  // An envelope without a code decodes as 0, which is a refusal like any other non-200 code.
  // The agent explains a refusal in `msg`, usually as the JSON text of a bilingual record.
  if (envelope->Code != 200) return Fail(utils::BilingualText(envelope->Msg));
  return envelope;
}

Result<void> NodeService::change(const std::string& path, const std::string& host,
                                 std::int64_t type, const std::string& key,
                                 const std::string& enable) {
  const models::NodeRequest request{host, type, key, enable};
  // The answer's data means nothing for a change: take it as any value so it cannot fail.
  auto envelope = wsPost<json::Any>(json::Encode(request), path);
  if (!envelope) return Fail(std::move(envelope.error()));
  return {};
}

Result<void> NodeService::Connect(const std::string& host, std::int64_t type,
                                  const std::string& key) {
  return change(kRegisterPath, host, type, key, "");
}

Result<void> NodeService::DelNode(const std::string& host, std::int64_t type,
                                  const std::string& key) {
  return change(kRemovePath, host, type, key, "");
}

Result<void> NodeService::ReconnectNode(const std::string& host, std::int64_t type,
                                        const std::string& key) {
  return change(kReconnectPath, host, type, key, "");
}

Result<void> NodeService::RefreshEnable(const std::string& host, std::int64_t type,
                                        const std::string& key, const std::string& enable) {
  return change(kRefreshEnablePath, host, type, key, enable);
}

// A client of its own per request, so a stalled agent costs that request its time-out and
// nothing else.
http::ClientOptions NodeService::ClientOptions() const {
  http::ClientOptions options = limits_.options();
  options.timeout = settings_.node_timeout;
  return options;
}

Result<void> NodeService::ShowList(const std::function<void(models::NodeIntegrateInfo&&)>& each) {
  ListEnvelope envelope;
  envelope.Data.value.each = each;
  JsonSink<ListEnvelope> sink(envelope);
  http::Client client(ClientOptions());
  http::Request request = NodePost(settings_.AgentUrl(kListPath), "");
  // Decoded as it arrives: the rows are all that is kept, never the answer's text as well.
  request.max_answer = client.options().answer_limit;
  auto status = client.Stream(request, sink);
  if (!status) {
    if (sink.stopped()) return Fail(sink.Finish().error());
    return Fail(utils::RequestFailure(status.error(), utils::Wording::kAsSent));
  }
  if (*status != 200) return Fail(std::string(kRemoteServerException));
  if (auto r = sink.Finish(); !r) return Fail(std::move(r.error()));
  if (envelope.Code != 200) return Fail(utils::BilingualText(envelope.Msg));
  if (envelope.Data.error) return Fail(std::move(*envelope.Data.error));
  return {};
}

Result<std::vector<models::NodeIntegrateInfo>> NodeService::ShowList() {
  std::vector<models::NodeIntegrateInfo> rows;
  auto listed =
      ShowList([&rows](models::NodeIntegrateInfo&& row) { rows.push_back(std::move(row)); });
  // A payload of the wrong shape gives its error and no rows at all, never the rows decoded
  // before the fault.
  if (!listed) return Fail(std::move(listed.error()));
  return rows;
}

}  // namespace tarn::service
