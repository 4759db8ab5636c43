// The `node` service: node integrations through the local agent.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "pkg/models/node.h"
#include "pkg/service/settings.h"
#include "platform/core/result.h"

namespace tarn::service {

class NodeService {
 public:
  NodeService(Settings settings, std::ostream& out);

  Result<void> Connect(const std::string& host, std::int64_t type, const std::string& key,
                       const std::string& enable);
  Result<void> DelNode(const std::string& host, std::int64_t type, const std::string& key,
                       const std::string& enable);
  Result<void> ReconnectNode(const std::string& host, std::int64_t type, const std::string& key,
                             const std::string& enable);
  Result<void> RefreshEnable(const std::string& host, std::int64_t type, const std::string& key,
                             const std::string& enable);
  Result<std::vector<models::NodeIntegrateInfo>> ShowList();

  // Each request's overall time-out; 15 s unless a test shortens it.
  std::chrono::milliseconds timeout{15000};

 private:
  Settings settings_;
  std::ostream& out_;
};

}  // namespace tarn::service
