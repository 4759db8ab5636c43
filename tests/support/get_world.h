// The world one `get` of yolov6l runs in, on loopback: the local agent serving the endpoints
// and keeping alice's sealed account, the log-in service that knows her, a model service whose
// catalogue holds the one variant asked for and the path of its file, a file host that serves
// nothing until a test scripts it, and a fresh directory for the home, the final directory and
// the downloads. A fixture to derive from, for tests that run `get` as a process (Env, Args)
// or in this one (Settings). Header-only: only tests that link the services use it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/service/settings.h"
#include "platform/fs/disk.h"
#include "support/agent.h"
#include "support/auth_service.h"
#include "support/file_host.h"
#include "support/model_service.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "tarn/build_config.h"

namespace tarn::testing {

class GetWorld : public ::testing::Test {
 protected:
  // Where the model service says the variant's file is, on the file host.
  static constexpr const char* kFilePath = "/files/granary_model.zip";

  // The temporary directory is named after `prefix`.
  explicit GetWorld(std::string_view prefix) : tmp_(prefix) {
    agent_.ServeEndpoints(login_.url(), models_.url());
    models_.Catalogue({{"yolov6l", {{"fp16", "Qualcomm QCS8550", "qnn2.23", 101}}}});
    models_.DownloadPath(kFilePath);
    StoreAlice(agent_, login_, TARN_SEALING_KEY);
  }

  // The words of `get` for that variant, with `-d dir` when a directory is named.
  static std::vector<std::string> Args(const std::string& dir = "") {
    std::vector<std::string> args = {"get", "-m",      "yolov6l", "-p",     "fp16",
                                     "-c",  "qcs8550", "-b",      "qnn2.23"};
    if (!dir.empty()) args.insert(args.end(), {"-d", dir});
    return args;
  }
  // The environment that points tarn_harness at this world.
  std::vector<std::string> Env() const {
    return {"TARN_TEST_AGENT_PORT=" + std::to_string(agent_.port()),
            "TARN_TEST_AUTH_URL=" + login_.url(),
            "TARN_TEST_MODEL_URL=" + models_.url(),
            "TARN_TEST_FILE_HOST_URL=" + files_.url(),
            "TARN_TEST_FINAL_DIR=" + root_ + "/final",
            "HOME=" + root_ + "/home"};
  }
  // The same for services built in this process.
  service::Settings Settings() const {
    service::Settings s = AgentAt(agent_.port());
    s.file_host_url = files_.url();
    s.final_dir = root_ + "/final";
    s.sealing_key = TARN_SEALING_KEY;
    return s;
  }
  // The same with pauses of milliseconds instead of seconds and a record every 256 KiB, for
  // tests that drive retries and resumes.
  service::Settings QuickSettings() const {
    using std::chrono::milliseconds;
    service::Settings s = Settings();
    s.resume.backoff = {milliseconds(1), milliseconds(2), milliseconds(4), milliseconds(8),
                        milliseconds(16)};
    s.resume.durable_every = 256 << 10;
    return s;
  }

  struct Outcome {
    int status;
    std::string out;  // the transfer's lines, and the error the command would print
  };
  // The variant's file fetched into `dir` in this process, through the services `get` runs
  // on, with `settings` and downloads going through `disk`.
  Outcome Download(const service::Settings& settings, const std::string& dir,
                   fs::Disk& disk = fs::RealDisk()) {
    Program p(settings, {}, disk);
    auto done = p.services().ps.Download(files_.url() + kFilePath, dir);
    // An error not yet shown is what the command would print.
    if (!done && !done.error().reported) p.out << done.error().text << "\n";
    return {done ? 0 : 1, p.out.str()};
  }

  Agent agent_;
  AuthService login_;
  ModelService models_;
  FileHost files_;
  TempDir tmp_;
  const std::string& root_ = tmp_.path();
};

}  // namespace tarn::testing
