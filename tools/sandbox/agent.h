// The local agent: keeps the account record as the client posted it, names the sandbox's own
// services as the endpoints, moves files into the final directory on request, and keeps a
// node-integration list in memory.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "httplib_fwd.h"

namespace tarn::sandbox {

struct AgentConfig {
  std::string auth_url;  // base URLs the endpoint answer names
  std::string model_url;
  std::string sealing_key;              // only to tell, in the log, whether a posted record unseals
  std::optional<std::string> node_key;  // when set, the only key a registration may carry
  std::string final_dir;                // a rename may only put files inside this directory
};

class LocalAgent {
 public:
  explicit LocalAgent(AgentConfig config);
  void Mount(httplib::Server& server);

 private:
  struct Node {
    std::string host;
    std::string key;
    std::int64_t type = 0;
    bool connect = false;
    bool enable = false;
  };

  void ReadAccount(httplib::Response& res);
  void WriteAccount(const httplib::Request& req, httplib::Response& res);
  void ClearAccount(httplib::Response& res);
  void Endpoints(httplib::Response& res);
  void Rename(const httplib::Request& req, httplib::Response& res);
  // One handler for the four changing node paths; `action` is the path's last word.
  void ChangeNode(const std::string& action, const httplib::Request& req, httplib::Response& res);
  void ListNodes(httplib::Response& res);

  Node* FindNode(const std::string& host);  // callers hold mu_

  const AgentConfig config_;
  std::mutex mu_;
  std::optional<std::string> account_;  // the record exactly as posted
  std::vector<Node> nodes_;             // in registration order
};

}  // namespace tarn::sandbox
