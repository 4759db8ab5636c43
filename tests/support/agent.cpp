#include "support/agent.h"

#include <cstdio>

#include "support/json_text.h"

namespace tarn::testing {
namespace {

Reply Json(std::string body) {
  Reply reply;
  reply.body = std::move(body);
  return reply;
}

}  // namespace

std::string EndpointsBody(std::string_view auth, std::string_view model) {
  return R"({"code":200,"msg":"success","data":{"auth_endpoint":)" + JsonQuote(auth) +
         R"(,"model_endpoint":)" + JsonQuote(model) + "}}";
}

Agent::Agent() {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    server_.On(method, std::string(kAccountPath),
               [this](const RecordedRequest& request) { return ServeAccount(request); });
  }
}

Reply Agent::ServeAccount(const RecordedRequest& request) {
  std::lock_guard lock(mu_);
  if (auto it = scripted_.find(request.method); it != scripted_.end()) return it->second;
  if (request.method == "POST") {
    stored_ = request.body;
    return Json(R"({"code":200,"msg":"success"})");
  }
  if (request.method == "DELETE") {
    stored_.reset();
    return Json(R"({"code":200,"msg":"success"})");
  }
  if (!stored_) return Json(std::string(kNoAccountBody));
  return Json(R"({"code":200,"msg":"success","data":)" + *stored_ + "}");
}

std::optional<std::string> Agent::Stored() const {
  std::lock_guard lock(mu_);
  return stored_;
}

void Agent::Store(std::string record) {
  std::lock_guard lock(mu_);
  stored_ = std::move(record);
}

void Agent::Clear() {
  std::lock_guard lock(mu_);
  stored_.reset();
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
  ScriptEndpoint(Json(EndpointsBody(auth, model)));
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
