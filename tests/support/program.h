// The four services of one run, pointed at stand-ins on loopback, and the command tree run on
// them in-process with captured output. Header-only: only tests that link the services use it.
#pragma once

#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/root/parts.h"
#include "cmd/root/root.h"
#include "pkg/service/auth.h"
#include "pkg/service/catalogue.h"
#include "pkg/service/node.h"
#include "pkg/service/settings.h"
#include "pkg/service/transfer.h"
#include "pkg/utils/crypto.h"
#include "platform/core/clock.h"
#include "platform/fs/disk.h"
#include "platform/http/client.h"
#include "support/agent.h"
#include "support/auth_service.h"
#include "support/json_text.h"
#include "tarn/build_config.h"

namespace tarn::testing {

// The built-in settings with the local agent moved to a stand-in's port.
inline service::Settings AgentAt(int port) {
  service::Settings settings = service::Settings::BuiltIn();
  settings.agent_host = "127.0.0.1";
  settings.agent_port = std::to_string(port);
  return settings;
}

// The program's parts as tarn builds them (cmd::Parts), on a client of their own with the
// given limits, downloads going through `disk` and timed by `clock`, and the transfer's display
// going into `out`.
struct Program {
  explicit Program(service::Settings settings, const http::ClientOptions& options = {},
                   fs::Disk& disk = fs::RealDisk(), tarn::Clock& clock = tarn::Clock::Real())
      : client(options),
        parts(std::move(settings), client, service::Display::Into(out), disk, clock) {}

  // Dispatches the words as `tarn` would; out and err hold this run's output only.
  int Run(const std::vector<std::string>& args, int in_fd = 0) {
    out.str("");
    err.str("");
    cmd::Io io{out, err, in_fd};
    return cmd::Execute(args, parts.services(), io);
  }

  cmd::Services& services() { return parts.services(); }

  http::Client client;  // a client of this program's own, as the real process has one
  std::ostringstream out, err;
  cmd::Parts parts;
};

// The record the local agent keeps for an account, sealed under key as the tool seals it.
inline std::string SealedAccountJson(std::string_view account, std::string_view password,
                                     const std::string& key, std::string_view server = "") {
  auto sealed_account = utils::AesEncryptCBC(std::string(account), key);
  auto sealed_password = utils::AesEncryptCBC(std::string(password), key);
  if (!sealed_account || !sealed_password) return "sealing failed";
  return "{\"account\":" + JsonQuote(*sealed_account) +
         ",\"password\":" + JsonQuote(*sealed_password) +
         ",\"server_address\":" + JsonQuote(server) + "}";
}

// alice, whose password is s3cret: her account sealed under `key` in the agent, and known to
// the log-in service, which answers her with `token`.
inline void StoreAlice(Agent& agent, AuthService& login, const std::string& key,
                       std::string token = "tok-1") {
  agent.Store(SealedAccountJson("alice", "s3cret", key));
  login.AddUser("alice", "33e1b232a4e6fa0028a6670753749a17", std::move(token));  // MD5 of s3cret
}

// The lines `login` prints after a failed log-in.
inline std::string LoginHelpBlock() {
  return std::string("Need help?\n") + "  \u2022 Register a new account:  " + TARN_AUTH_URL +
         "/register\n" + "  \u2022 Forgot or reset your password: " + TARN_AUTH_URL +
         "/password_reset\n" + "\n" +
         "Tip: If you're using a shared machine, ensure your environment variables are set "
         "correctly.\n";
}

}  // namespace tarn::testing
