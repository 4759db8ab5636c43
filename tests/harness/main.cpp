// tarn_harness: the real command tree and services, pointed at stand-ins named in the
// environment, so end-to-end tests run every command without the built-in addresses.
//
//   TARN_TEST_AGENT_PORT     port of the local agent on 127.0.0.1
//   TARN_TEST_AUTH_URL       default authentication base URL
//   TARN_TEST_MODEL_URL      default model-service base URL
//   TARN_TEST_FILE_HOST_URL  file host base URL
//   TARN_TEST_FINAL_DIR      final directory of downloads
//   TARN_TEST_SEALING_KEY    key shared with the stand-in agent
//   TARN_TEST_CATALOGUE_LIMIT  bytes of the catalogue answer read before the request fails
//   TARN_TEST_NODE_TIMEOUT_MS  overall time-out of each node request
//   TARN_TEST_COMPLETION_BUDGET_MS  time a completion request may take in all
//
// A variable that is unset keeps the built-in value. Everything else (standard streams,
// standard input's descriptor, exit status) is as in tarn itself, through the same entry,
// which builds the same parts (cmd::Parts).
#include <chrono>
#include <cstdlib>
#include <string>

#include "cmd/root/root.h"
#include "pkg/service/settings.h"

namespace {

void Override(const char* name, std::string& setting) {
  if (const char* value = std::getenv(name)) setting = value;
}

tarn::service::Settings TestSettings() {
  tarn::service::Settings settings = tarn::service::Settings::BuiltIn();
  Override("TARN_TEST_AGENT_PORT", settings.agent_port);
  Override("TARN_TEST_AUTH_URL", settings.auth_url);
  Override("TARN_TEST_MODEL_URL", settings.model_url);
  Override("TARN_TEST_FILE_HOST_URL", settings.file_host_url);
  Override("TARN_TEST_FINAL_DIR", settings.final_dir);
  Override("TARN_TEST_SEALING_KEY", settings.sealing_key);
  if (const char* limit = std::getenv("TARN_TEST_CATALOGUE_LIMIT")) {
    settings.catalogue_limit = std::strtoll(limit, nullptr, 10);
  }
  if (const char* ms = std::getenv("TARN_TEST_NODE_TIMEOUT_MS")) {
    settings.node_timeout = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
  if (const char* ms = std::getenv("TARN_TEST_COMPLETION_BUDGET_MS")) {
    settings.completion_budget = std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
  }
  return settings;
}

}  // namespace

int main(int argc, char** argv) {
  return tarn::cmd::Execute(argc, argv, TestSettings());
}
