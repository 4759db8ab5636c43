#include "support/agent_node.h"

#include <algorithm>
#include <cstdio>

namespace tarn::testing {

std::string LanguageJson(std::string_view en, std::string_view zh) {
  return "{\"en\":" + JsonQuote(en) + ",\"zh\":" + JsonQuote(zh) + "}";
}

std::string NodeRequestJson(std::string_view host, std::int64_t type, std::string_view key,
                            std::string_view enable) {
  // nodeType goes out as a bare number but enable as a quoted string: 1 and true give "nodeType":1
  // and "enable":"true".
  return "{\"host\":" + JsonQuote(host) + ",\"nodeType\":" + std::to_string(type) +
         ",\"key\":" + JsonQuote(key) + ",\"enable\":" + JsonQuote(enable) + "}";
}

void ServeNodePaths(StandIn& agent, const std::vector<NodeRow>& rows) {
  for (std::string_view path : kNodePaths) {
    Reply reply;
    reply.body = path == kNodeList ? Envelope(200, {.msg = "success", .data = NodeRowsJson(rows)})
                                   : Envelope(200, {.msg = "success"});
    agent.On("POST", std::string(path), reply);
  }
}

std::vector<RecordedRequest> NodeRequests(const StandIn& agent) {
  std::vector<RecordedRequest> out;
  for (auto& request : agent.requests()) {
    // Matches on the path alone, so a node request sent with an unexpected method is returned too.
    if (std::find(kNodePaths.begin(), kNodePaths.end(), request.path) != kNodePaths.end()) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

}  // namespace tarn::testing
