// The built-in values every service is built with. Tests build their own, pointed at
// stand-ins on loopback.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/transfer/options.h"

namespace tarn::service {

// Takes TARN_CONNECTIONS (a whole number from 1 to transfer::SplitOptions::kMaxConnections) into
// split.connections; anything else is kept as split.refused. nullptr: not set.
void TakeConnections(transfer::SplitOptions& split, const char* value);

struct Settings {
  std::string agent_host;     // "127.0.0.1"
  std::string agent_port;     // "50511"
  std::string auth_url;       // default authentication base URL, no trailing slash
  std::string model_url;      // default model-service base URL, no trailing slash
  std::string file_host_url;  // file host base URL; never taken from the agent
  std::string final_dir;      // "/var/opt/granary_models"
  std::string sealing_key;    // shared with the local agent
  // Overall time-out of each request to the agent's node endpoints, so a stalled agent cannot
  // hold a command forever.
  std::chrono::milliseconds node_timeout{15000};
  // How long a completion request (a key press) may take in all, the endpoint discovery
  // included, before it gives up and offers nothing.
  std::chrono::milliseconds completion_budget{2000};
  // Unpacked bytes of the catalogue answer read before the request fails. It is decoded as it
  // arrives, so this only ends an answer without end; real catalogues stay far below it.
  std::int64_t catalogue_limit = std::int64_t{1} << 30;
  // How a download is kept across runs and continued after its connection broke.
  transfer::ResumeOptions resume{};
  transfer::SplitOptions split{};

  static Settings BuiltIn();
  // "http://host:port" + path
  std::string AgentUrl(std::string_view path) const;
};

}  // namespace tarn::service
