// The node-integration paths of the stand-in local agent, and the JSON texts tests exchange
// with them. The texts are written out by hand (here and in tools/services), independently of
// the product's encoder, so a test that compares against them checks the encoder rather than
// repeating it.
#pragma once

#include "support/json_text.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/agent.h"
#include "services/paths.h"
#include "support/stand_in.h"

namespace tarn::testing {

using services::kNodeList;
using services::kNodePaths;
using services::kNodeReconnect;
using services::kNodeRefreshEnable;
using services::kNodeRegister;
using services::kNodeRemove;
using services::NodeRow;
using services::NodeRowsJson;

// {"en":..,"zh":..} as the agent writes a bilingual explanation into `msg`.
std::string LanguageJson(std::string_view en, std::string_view zh);

// The exact body the client must send for a changing request.
std::string NodeRequestJson(std::string_view host, std::int64_t type, std::string_view key,
                            std::string_view enable);

// Scripts all five node paths for POST: every change is accepted with code 200 and the list
// answers with `rows` under data. Later scripts for a single path replace these.
void ServeNodePaths(StandIn& agent, const std::vector<NodeRow>& rows = {});

// Requests the agent received on the node paths, in arrival order.
std::vector<RecordedRequest> NodeRequests(const StandIn& agent);

}  // namespace tarn::testing
