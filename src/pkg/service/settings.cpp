/*
 * Fills the settings from build-time macros, checks a connection count given as text, and builds
 * the agent's URLs from its host and port.
 */
#include "pkg/service/settings.h"

#include "platform/text/ascii.h"
#include "platform/text/quote.h"

#include "tarn/build_config.h"

namespace tarn::service {

Settings Settings::BuiltIn() {
  // Fields not named here keep their declared defaults, such as 15000 ms for node_timeout.
  return Settings{.agent_host = TARN_AGENT_HOST,
                  .agent_port = TARN_AGENT_PORT,
                  .auth_url = TARN_AUTH_URL,
                  .model_url = TARN_MODEL_URL,
                  .file_host_url = TARN_FILE_HOST_URL,
                  .final_dir = TARN_FINAL_DIR,
                  .sealing_key = TARN_SEALING_KEY};
}

void TakeConnections(transfer::SplitOptions& split, const char* value) {
  if (value == nullptr) return;
  const auto n = text::PlainDecimal(value);
  // The range is checked before the cast, so nothing is cut off; "0" is refused and leaves
  // split.connections as it was.
  if (n && *n >= 1 && *n <= transfer::SplitOptions::kMaxConnections) {
    split.connections = static_cast<int>(*n);
    // A good value withdraws an earlier refusal.
    split.refused.clear();
    return;
  }
  split.refused = "TARN_CONNECTIONS must be a whole number from 1 to " +
                  std::to_string(transfer::SplitOptions::kMaxConnections) + ", not " +
                  text::Quote(value);
}

std::string Settings::AgentUrl(std::string_view path) const {
  // `path` is appended as it stands, so it must bring its own leading slash.
  std::string url = "http://" + agent_host + ":" + agent_port;
  url += path;
  return url;
}

}  // namespace tarn::service
