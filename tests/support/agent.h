// The stand-in local agent: the services' account store and endpoint answer
// (services::LocalAgent) on a stand-in server.
//
// The store keeps the record a client writes, byte for byte, and hands it back in an envelope
// on the next read, so a test sees exactly what the client sealed and the client reads back
// what it wrote. Any answer can be replaced by a scripted one to show a fault; other paths
// (rename, node requests) are scripted on server().
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "services/agent.h"
#include "services/paths.h"
#include "support/stand_in.h"

namespace tarn::testing {

using services::kAccountPath;
using services::kEndpointPath;
using services::kNoAccountBody;

// {"code":200,"msg":"success","data":{"auth_endpoint":..,"model_endpoint":..}}.
inline std::string EndpointsBody(std::string_view auth, std::string_view model) {
  return services::EndpointsJson(auth, model);
}

class Agent {
 public:
  // Starts with an empty store and no endpoint answer (the endpoint path answers 404).
  Agent();

  StandIn& server() { return server_; }
  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  // The record last written (the POST body as received); nullopt when none is held.
  std::optional<std::string> Stored() const { return agent_.Stored(); }
  // Holds record (raw JSON text) as if a client had written it.
  void Store(std::string record) { agent_.Store(std::move(record)); }
  void Clear() { agent_.Clear(); }

  // Answers requests with this method on the account path with reply instead of serving
  // them from the store (which is then left as it is). Unscript returns to the store.
  void ScriptAccount(std::string method, Reply reply);
  void UnscriptAccount(std::string method);

  // Code 200 with both endpoints, as the agent names configured services.
  void ServeEndpoints(std::string_view auth, std::string_view model);
  // Any answer on the endpoint path.
  void ScriptEndpoint(Reply reply);

  std::vector<RecordedRequest> AccountRequests() const;
  std::vector<RecordedRequest> AccountRequests(std::string_view method) const;

 private:
  Reply ServeAccount(const RecordedRequest& request);

  services::LocalAgent agent_;
  mutable std::mutex mu_;
  std::map<std::string, Reply> scripted_;
  StandIn server_;  // last: its threads go before what they serve
};

}  // namespace tarn::testing
