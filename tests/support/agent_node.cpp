#include "support/agent_node.h"

#include <algorithm>
#include <cstdio>

namespace tarn::testing {

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      // Written as the client's encoder writes them, so expected bodies compare byte for byte.
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string NodeEnvelope(std::int64_t code, std::string_view msg, std::string_view data) {
  std::string out = "{\"code\":" + std::to_string(code);
  if (!msg.empty()) out += ",\"msg\":" + JsonString(msg);
  if (!data.empty()) out += ",\"data\":" + std::string(data);
  return out + "}";
}

std::string LanguageJson(std::string_view en, std::string_view zh) {
  return "{\"en\":" + JsonString(en) + ",\"zh\":" + JsonString(zh) + "}";
}

std::string NodeRowsJson(const std::vector<NodeRow>& rows) {
  std::string out = "[";
  for (const auto& row : rows) {
    if (out.size() > 1) out += ',';
    out += "{\"endpoint\":" + JsonString(row.endpoint) +
           ",\"connect\":" + (row.connect ? "true" : "false") +
           ",\"enable\":" + (row.enable ? "true" : "false") + "}";
  }
  return out + "]";
}

std::string NodeRequestJson(std::string_view host, std::int64_t type, std::string_view key,
                            std::string_view enable) {
  return "{\"host\":" + JsonString(host) + ",\"nodeType\":" + std::to_string(type) +
         ",\"key\":" + JsonString(key) + ",\"enable\":" + JsonString(enable) + "}";
}

void ServeNodePaths(StandIn& agent, const std::vector<NodeRow>& rows) {
  for (std::string_view path : kNodePaths) {
    Reply reply;
    reply.body = path == kNodeList ? NodeEnvelope(200, "success", NodeRowsJson(rows))
                                   : NodeEnvelope(200, "success");
    agent.On("POST", std::string(path), reply);
  }
}

std::vector<RecordedRequest> NodeRequests(const StandIn& agent) {
  std::vector<RecordedRequest> out;
  for (auto& request : agent.requests()) {
    if (std::find(kNodePaths.begin(), kNodePaths.end(), request.path) != kNodePaths.end()) {
      out.push_back(std::move(request));
    }
  }
  return out;
}

}  // namespace tarn::testing
