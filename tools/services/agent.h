// The local agent: keeps the account record exactly as a client posted it and hands it back
// on the next read, names the services as the endpoints, moves files into the final directory
// on request, and keeps a node-integration list in memory. granary-sandbox serves all of it;
// the tests' Agent serves the account and the endpoints and scripts the rest.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/router.h"

namespace tarn::services {

// The envelope the agent answers a read with when it holds no account.
inline constexpr std::string_view kNoAccountBody = R"({"code":404,"msg":"account not found"})";

// {"code":200,"msg":"success","data":{"auth_endpoint":..,"model_endpoint":..}}.
std::string EndpointsJson(std::string_view auth, std::string_view model);

struct NodeRow {
  std::string endpoint;
  bool connect = false;
  bool enable = false;
};

// The rows as the agent lists them: [{"endpoint":..,"connect":..,"enable":..},...].
std::string NodeRowsJson(const std::vector<NodeRow>& rows);

struct AgentConfig {
  std::string auth_url{};  // base URLs the endpoint answer names
  std::string model_url{};
  std::optional<std::string> node_key{};  // when set, the only key a registration may carry
  std::string final_dir{};                // a rename may only put files inside this directory
  // The key a client seals the account record with; when set, a stored account is unsealed
  // (with tarn's own unsealing, pkg/utils) only to say in the log whose it is.
  std::string sealing_key{};
  Router::LogLine log{};  // what the agent did, a line each
};

class LocalAgent {
 public:
  explicit LocalAgent(AgentConfig config = {});

  // Every path of the agent.
  void Mount(Router& router);

  // The handlers, for whoever mounts some of them.
  Reply Account(const RecordedRequest& req);  // GET reads, POST stores, DELETE clears
  Reply Endpoints(const RecordedRequest& req);
  Reply Rename(const RecordedRequest& req);
  Reply Node(const RecordedRequest& req);  // the four changing node paths and the list

  // The record held (the last POST body as received); nullopt when none.
  std::optional<std::string> Stored() const;
  // Holds record (raw JSON text, not checked) as if a client had written it.
  void Store(std::string record);
  void Clear();
  void SetEndpoints(std::string auth_url, std::string model_url);

 private:
  struct NodeEntry {
    std::string host;
    std::string key;
    std::int64_t type = 0;
    bool connect = false;
    bool enable = false;
  };

  Reply WriteAccount(const RecordedRequest& req);
  Reply ChangeNode(const std::string& action, const RecordedRequest& req);
  Reply ListNodes();
  NodeEntry* FindNode(const std::string& host);  // callers hold mu_
  Reply Refuse(std::int64_t code, std::string_view zh, const std::string& en);
  Reply BadRequest(const std::string& what);
  void Note(const std::string& line) const;

  AgentConfig config_;
  mutable std::mutex mu_;
  std::optional<std::string> account_;  // the record exactly as posted
  std::vector<NodeEntry> nodes_;        // in registration order
};

}  // namespace tarn::services
