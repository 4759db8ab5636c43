/*
 * Sends GET, POST and DELETE on the account path through one handler, which prefers a reply
 * scripted for the method and otherwise asks the store in agent_. The endpoint path gets its
 * answer separately, from whichever of ServeEndpoints and ScriptEndpoint registered last. mu_
 * guards the scripts, which a test may change while the server is answering.
 */
#include "support/agent.h"

namespace tarn::testing {

Agent::Agent() {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    server_.On(method, std::string(kAccountPath),
               [this](const RecordedRequest& request) { return ServeAccount(request); });
  }
}

Reply Agent::ServeAccount(const RecordedRequest& request) {
  {
    // Held just for the lookup and the copy of the reply; the store is asked after mu_ is
    // released.
    std::lock_guard lock(mu_);
    if (auto it = scripted_.find(request.method); it != scripted_.end()) return it->second;
  }
  return agent_.Account(request);
}

void Agent::ScriptAccount(std::string method, Reply reply) {
  std::lock_guard lock(mu_);
  scripted_[std::move(method)] = std::move(reply);
}

void Agent::UnscriptAccount(std::string method) {
  std::lock_guard lock(mu_);
  scripted_.erase(method);
}

void Agent::ServeEndpoints(std::string_view auth, std::string_view model) {
  agent_.SetEndpoints(std::string(auth), std::string(model));
  server_.On("GET", std::string(kEndpointPath),
             [this](const RecordedRequest& request) { return agent_.Endpoints(request); });
}

void Agent::ScriptEndpoint(Reply reply) {
  server_.On("GET", std::string(kEndpointPath), std::move(reply));
}

std::vector<RecordedRequest> Agent::AccountRequests() const {
  std::vector<RecordedRequest> out;
  for (auto& request : server_.requests()) {
    if (request.path == kAccountPath) out.push_back(std::move(request));
  }
  return out;
}

std::vector<RecordedRequest> Agent::AccountRequests(std::string_view method) const {
  return server_.requests(method, kAccountPath);
}

}  // namespace tarn::testing
