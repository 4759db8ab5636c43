#include "pkg/service/settings.h"

#include "tarn/build_config.h"

namespace tarn::service {

Settings Settings::BuiltIn() {
  return Settings{
      TARN_AGENT_HOST,    TARN_AGENT_PORT, TARN_AUTH_URL,    TARN_MODEL_URL,
      TARN_FILE_HOST_URL, TARN_FINAL_DIR,  TARN_SEALING_KEY, std::chrono::milliseconds(15000)};
}

std::string Settings::AgentUrl(std::string_view path) const {
  std::string url = "http://" + agent_host + ":" + agent_port;
  url += path;
  return url;
}

}  // namespace tarn::service
