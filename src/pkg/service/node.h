// The `node` service: node integrations through the local agent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pkg/models/node.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"

namespace tarn::utils {
template <class P>
struct Response;
}  // namespace tarn::utils

namespace tarn::service {

class NodeService {
 public:
  // Each request gets a client of its own with the settings' node time-out.
  explicit NodeService(Settings settings);

  Result<void> Connect(const std::string& host, std::int64_t type, const std::string& key,
                       const std::string& enable);
  Result<void> DelNode(const std::string& host, std::int64_t type, const std::string& key,
                       const std::string& enable);
  Result<void> ReconnectNode(const std::string& host, std::int64_t type, const std::string& key,
                             const std::string& enable);
  Result<void> RefreshEnable(const std::string& host, std::int64_t type, const std::string& key,
                             const std::string& enable);
  Result<std::vector<models::NodeIntegrateInfo>> ShowList();

 private:
  // One POST with a client of its own; the envelope with `data` decoded as P.
  template <class P>
  Result<utils::Response<P>> SendRequest(const std::string& url, const std::string& key,
                                         std::string body);
  // SendRequest to the agent's path; a refusal becomes the error.
  template <class P>
  Result<utils::Response<P>> wsPost(std::string body, const std::string& path);
  Result<void> change(const std::string& path, const std::string& host, std::int64_t type,
                      const std::string& key, const std::string& enable);

  Settings settings_;
};

}  // namespace tarn::service
