// The `node` service: node integrations through the local agent.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pkg/models/node.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"
#include "platform/http/client.h"

namespace tarn::utils {
template <class P>
struct Response;
}  // namespace tarn::utils

namespace tarn::service {

class NodeService {
 public:
  // Each request gets a client of its own, with the limits of `client` (on stalls and sizes)
  // and the settings' node time-out: the program's client has no overall time-out, and a
  // stalled agent must cost one request its time-out and nothing else.
  NodeService(Settings settings, const http::Client& client);

  // Register, remove and reconnect send the empty enable string; only RefreshEnable has one.
  Result<void> Connect(const std::string& host, std::int64_t type, const std::string& key);
  Result<void> DelNode(const std::string& host, std::int64_t type, const std::string& key);
  Result<void> ReconnectNode(const std::string& host, std::int64_t type, const std::string& key);
  Result<void> RefreshEnable(const std::string& host, std::int64_t type, const std::string& key,
                             const std::string& enable);
  Result<std::vector<models::NodeIntegrateInfo>> ShowList();
  // The same list, handing each row to `each` as soon as it is decoded. Rows handed out
  // before a failure are to be discarded by the caller.
  Result<void> ShowList(const std::function<void(models::NodeIntegrateInfo&&)>& each);

 private:
  http::ClientOptions ClientOptions() const;
  // One POST with a client of its own; the envelope with `data` decoded as P.
  template <class P>
  Result<utils::Response<P>> SendRequest(const std::string& url, std::string body);
  // SendRequest to the agent's path; a refusal becomes the error.
  template <class P>
  Result<utils::Response<P>> wsPost(std::string body, const std::string& path);
  Result<void> change(const std::string& path, const std::string& host, std::int64_t type,
                      const std::string& key, const std::string& enable);

  Settings settings_;
  const http::Client& limits_;
};

}  // namespace tarn::service
