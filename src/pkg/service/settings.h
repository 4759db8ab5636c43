// The built-in values every service is built with. Tests build their own, pointed at
// stand-ins on loopback.
#pragma once

#include <string>

namespace tarn::service {

struct Settings {
  std::string agent_host;     // "127.0.0.1"
  std::string agent_port;     // "50511"
  std::string auth_url;       // default authentication base URL, no trailing slash
  std::string model_url;      // default model-service base URL, no trailing slash
  std::string file_host_url;  // file host base URL; never taken from the agent
  std::string final_dir;      // "/var/opt/granary_models"
  std::string sealing_key;    // shared with the local agent

  static Settings BuiltIn();
  // "http://host:port" + path
  std::string AgentUrl(const std::string& path) const;
};

}  // namespace tarn::service
