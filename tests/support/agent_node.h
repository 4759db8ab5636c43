// The node-integration paths of the stand-in local agent, and the JSON texts tests exchange
// with them. The texts are written out here by hand, independently of the product's encoder,
// so a test that compares against them checks the encoder rather than repeating it.
#pragma once

#include "support/json_text.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in.h"

namespace tarn::testing {

inline constexpr std::string_view kNodeRegister = "/api/v1/node/register";
inline constexpr std::string_view kNodeRemove = "/api/v1/node/remove";
inline constexpr std::string_view kNodeReconnect = "/api/v1/node/reconnect";
inline constexpr std::string_view kNodeRefreshEnable = "/api/v1/node/refresh-enable";
inline constexpr std::string_view kNodeList = "/api/v1/node/list";
inline constexpr std::array<std::string_view, 5> kNodePaths = {
    kNodeRegister, kNodeRemove, kNodeReconnect, kNodeRefreshEnable, kNodeList};

struct NodeRow {
  std::string endpoint;
  bool connect = false;
  bool enable = false;
};

// {"en":..,"zh":..} as the agent writes a bilingual explanation into `msg`.
std::string LanguageJson(std::string_view en, std::string_view zh);

// The rows as the agent lists them: [{"endpoint":..,"connect":..,"enable":..},...].
std::string NodeRowsJson(const std::vector<NodeRow>& rows);

// The exact body the client must send for a changing request.
std::string NodeRequestJson(std::string_view host, std::int64_t type, std::string_view key,
                            std::string_view enable);

// Scripts all five node paths for POST: every change is accepted with code 200 and the list
// answers with `rows` under data. Later scripts for a single path replace these.
void ServeNodePaths(StandIn& agent, const std::vector<NodeRow>& rows = {});

// Requests the agent received on the node paths, in arrival order.
std::vector<RecordedRequest> NodeRequests(const StandIn& agent);

}  // namespace tarn::testing
