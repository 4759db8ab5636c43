// tarn exactly as installed, built-in settings and all, against granary-sandbox. Each test runs
// one scenario inside private network, mount and process namespaces: there the sandbox answers
// as the local agent on 127.0.0.1 at the built-in port, the built-in service hosts resolve to
// loopback (where nothing listens on the HTTPS port), and when the scenario ends, however it
// ends, every process started in it ends too (tools/sandbox/run-isolated sets that up). The
// scenarios are run by tests/e2e/isolated/scenario.sh; the shell of their steps lives beside it.
//
// The tarn is the build's own, or the program TARN_ISOLATED_BINARY names, run in the userland
// (another release's tree) TARN_ISOLATED_USERLAND names when that is set: scripts/prove-portable
// runs these journeys with the archive's program in old and new Debian userlands. Its built-in
// settings must be this build's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/ascii.h"
#include "support/process.h"
#include "support/program.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "tarn/build_config.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using tarn::testing::LoginHelpBlock;
using tarn::testing::ReadFile;
using tarn::testing::TempDir;
using ::testing::AllOf;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::StartsWith;

std::string Quote(const std::string& word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// One step of a scenario: a command line of scenario.sh, `tarn` or one of its step functions
// with literal arguments.
struct Step {
  std::string command;
  std::string label;  // for failure messages
  // Run on the scenario's terminal instead of with its output collected (see RunOnTerminal).
  bool on_terminal = false;
};

// FUNCTION ARG..., each argument passed as it is.
Step Call(const std::string& function, const std::vector<std::string>& args = {}) {
  Step step{function, function};
  for (const std::string& a : args) {
    step.command += ' ' + Quote(a);
    step.label += ' ' + a;
  }
  return step;
}

Step Tarn(const std::vector<std::string>& args) {
  return Call("tarn", args);
}

// The step run in the background: what it prints is the output of this step, and a later
// kWaitBackground ends with its status.
Step Background(const Step& step) {
  return {"background " + step.command, step.label + " &"};
}
const Step kWaitBackground = Call("wait_background");

// The step with OUT/ at the start of a word standing for the scenario's directory, and that
// directory shown as OUT in what it prints.
Step AsOut(const Step& step) {
  return {"as_OUT " + step.command, step.label};
}

const Step kStopSandbox = Call("stop_sandbox");
// The agent's account record, unsealed.
const Step kStoredAccount = Call("stored_account");

struct Outcome {
  std::string out, err;
  int status = -1;
};

// The sandbox's certificates, made once for all scenarios: trusted/ by the CA that tarn is told
// to trust, untrusted/ by another one. Both name the built-in hosts and 127.0.0.1.
class Certificates {
 public:
  static const Certificates& Get() {
    static const Certificates certs;
    return certs;
  }
  fs::path dir() const { return dir_.path(); }
  const std::string& error() const { return error_; }

 private:
  Certificates() {
    for (const char* set : {"trusted", "untrusted"}) {
      const auto r = testing::RunProcess(TARN_MAKE_CERTS,
                                         {"--config", TARN_BUILD_CONFIG, (dir() / set).string()});
      if (r.status != 0) error_ += "make-certs failed: " + r.spawn_error + r.err;
    }
  }
  TempDir dir_{"tarn-isolated-certs"};
  std::string error_;
};

// The value of the environment variable `name`, or `otherwise` when it is unset or empty.
std::string FromEnvironment(const char* name, const std::string& otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

// Why scenarios cannot run here, or nothing when they can.
std::optional<std::string> NamespaceUnavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    const auto r = testing::RunProcess(TARN_RUN_ISOLATED, {"--check"});
    if (r.status == 0) return std::nullopt;
    return r.spawn_error + r.err;
  }();
  return reason;
}

// A scenario: granary-sandbox started with `sandbox_args`, then the steps in order, all in one
// set of fresh namespaces (tests/e2e/isolated/scenario.sh).
class Scenario {
 public:
  explicit Scenario(const std::vector<std::string>& sandbox_args) : args_(sandbox_args) {}

  // Runs the steps; the outcomes are in step order. An error text when the scenario itself
  // could not run.
  std::optional<std::string> Run(const std::vector<Step>& steps, std::vector<Outcome>& outcomes) {
    if (!Certificates::Get().error().empty()) return Certificates::Get().error();
    const auto r = testing::RunProcess("/usr/bin/env", Command({}, steps));
    if (r.status != 0) {
      return "the scenario script ended with status " + std::to_string(r.status) + ":\n" + r.err +
             r.out;
    }
    Collect(steps, outcomes);
    return std::nullopt;
  }

  // The same with the whole scenario on a pseudo-terminal, where steps marked `on_terminal` run
  // in the foreground as at a shell: `drive` types at it and reads it meanwhile. `screen` gets
  // everything shown.
  std::optional<std::string> RunOnTerminal(const std::vector<Step>& steps,
                                           const std::function<void(testing::PtyProcess&)>& drive,
                                           std::vector<Outcome>& outcomes, std::string& screen) {
    if (!Certificates::Get().error().empty()) return Certificates::Get().error();
    // --foreground keeps the namespace in the terminal's foreground group, where a program
    // may read from the terminal and switch its echo.
    testing::PtyProcess terminal("/usr/bin/env", Command({"--foreground"}, steps));
    drive(terminal);
    const auto exit = terminal.Wait(std::chrono::seconds(130));
    screen = terminal.Text();
    if (exit.code() != 0) {
      return "the scenario script ended with wait status " + std::to_string(exit.status) +
             (exit.hung ? " (hung)" : "") + ":\n" + screen;
    }
    Collect(steps, outcomes);
    return std::nullopt;
  }

  std::string SandboxLog() const { return ReadFile(dir() / "sandbox.log"); }
  fs::path dir() const { return dir_.path(); }

 private:
  // The words after /usr/bin/env: what scenario.sh needs, then the script in its namespaces
  // inside an outer time limit that only guards against a hang (killing what it starts takes
  // the whole namespace down).
  std::vector<std::string> Command(const std::vector<std::string>& timeout_options,
                                   const std::vector<Step>& steps) const {
    std::vector<std::string> args = {
        "TARN=" + FromEnvironment("TARN_ISOLATED_BINARY", TARN_BINARY),
        "TARN_USERLAND=" + FromEnvironment("TARN_ISOLATED_USERLAND", ""),
        std::string("SANDBOX=") + TARN_SANDBOX,
        "CERTS=" + Certificates::Get().dir().string(),
        "KEY_HEX=" + text::HexEncode(TARN_SEALING_KEY),
        "timeout"};
    args.insert(args.end(), timeout_options.begin(), timeout_options.end());
    args.insert(args.end(),
                {"-k", "5", "120", TARN_RUN_ISOLATED, "--config", TARN_BUILD_CONFIG, "--work",
                 dir().string(), "--certs", (Certificates::Get().dir() / "trusted").string(),
                 "bash", TARN_ISOLATED_DIR "/scenario.sh"});
    args.insert(args.end(), args_.begin(), args_.end());
    args.push_back("--");
    for (const Step& s : steps) args.push_back((s.on_terminal ? "on_terminal " : "") + s.command);
    return args;
  }

  void Collect(const std::vector<Step>& steps, std::vector<Outcome>& outcomes) const {
    outcomes.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string n = std::to_string(i);
      Outcome o{ReadFile(dir() / (n + ".out")), ReadFile(dir() / (n + ".err"))};
      const std::string status = ReadFile(dir() / (n + ".status"));
      if (!status.empty()) o.status = std::stoi(status);
      outcomes.push_back(std::move(o));
    }
  }

  std::vector<std::string> args_;
  // In /tmp, where a sandbox whose final directory is /tmp may move files into it.
  TempDir dir_{"tarn-isolated", "/tmp"};
};
// A step and what it must print and end with. Standard error stays empty unless said.
struct Expect {
  Step step;
  Matcher<const std::string&> out;
  int status = 0;
  Matcher<const std::string&> err = IsEmpty();
};

class IsolatedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = NamespaceUnavailable()) {
      // Where CI runs, a machine without namespaces must not pass these tests by skipping them.
      if (const char* ci = std::getenv("CI"); ci != nullptr && std::string_view(ci) == "true") {
        FAIL() << "CI=true and no private namespaces here: " << *why;
      }
      GTEST_SKIP() << *why;
    }
  }

  // Runs the steps in one scenario and checks each outcome. With `drive`, the scenario runs on
  // a pseudo-terminal (Scenario::RunOnTerminal), whose screen ends up in `screen`; what steps
  // on the terminal print is there rather than in their outcome.
  void Check(const std::vector<std::string>& sandbox_args, const std::vector<Expect>& table,
             const std::function<void(testing::PtyProcess&)>& drive = nullptr,
             std::string* screen = nullptr) {
    Scenario scenario(sandbox_args);
    std::vector<Step> steps;
    for (const Expect& e : table) steps.push_back(e.step);
    std::vector<Outcome> outcomes;
    std::string shown;
    const auto failure = drive ? scenario.RunOnTerminal(steps, drive, outcomes, shown)
                               : scenario.Run(steps, outcomes);
    if (screen != nullptr) *screen = shown;
    if (failure) FAIL() << *failure << "\nsandbox log:\n" << scenario.SandboxLog();
    for (std::size_t i = 0; i < table.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i) + ": " + table[i].step.label);
      EXPECT_THAT(outcomes[i].out, table[i].out);
      EXPECT_THAT(outcomes[i].err, table[i].err);
      EXPECT_EQ(outcomes[i].status, table[i].status);
    }
    if (HasFailure()) std::cerr << "sandbox log:\n" << scenario.SandboxLog();
  }
};

Matcher<const std::string&> Is(std::string text) {
  return ::testing::Eq(std::move(text));
}

constexpr const char* kNetwork = "Please check your network connection or configured domain name";

// What tarn prints when the agent refuses the connection to `path`.
Matcher<const std::string&> AgentRefused(const std::string& path) {
  return AllOf(
      StartsWith(std::string("Post \"http://127.0.0.1:") + TARN_AGENT_PORT + path + "\": "),
      HasSubstr("refused"), EndsWith("\n"));
}

std::string NodeTable(const std::vector<std::string>& rows, std::size_t width) {
  std::string border = "+";
  border.append(width + 2, '-');
  border += "+---------+--------+\n";
  std::string out = border;
  out += "| endpoint";
  out.append(width - 8, ' ');
  out += " | connect | enable |\n";
  out += border;
  for (const std::string& row : rows) {
    out += row;
    out += '\n';
  }
  return out + border;
}

using IsolatedNode = IsolatedTest;
using IsolatedLogin = IsolatedTest;
using IsolatedCatalogue = IsolatedTest;
using IsolatedFlows = IsolatedTest;
using IsolatedSandbox = IsolatedTest;
using IsolatedDownload = IsolatedTest;

const Step kGetYolo =
    Tarn({"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"});

Step GetYoloTo(const std::string& dir) {
  return Tarn({"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23", "-d", dir});
}

// What a download that worked prints, into the directory the banner shows as `shown`.
Matcher<const std::string&> Downloaded(const std::string& shown,
                                       const std::string& file = "yolov6l.zip") {
  return AllOf(StartsWith("Downloading model from " + std::string(TARN_MODEL_URL) +
                          " to directory: " + shown + "\n\n"),
               HasSubstr("Downloading [" + file + "] ... done! ["),
               EndsWith("]\n\nDownload complete!\n"));
}

// Prints the size of the file at `path` (absolute, or in the scenario's directory) when its
// bytes are those the sandbox serves for yolov6l.
Step SameAsServed(const std::string& path) {
  return Call("same_as_served", {path});
}
// What the final directory holds (through the private directory in its place), and what the
// staging directory holds.
const Step kFinalHolds = Call("final_holds");
const Step kStagingHolds = Call("staging_holds");

// A second sandbox as the built-in file host, its certificate from the `certs` set; the
// scenario's own sandbox then plays the services on free ports, which its agent names.
Step StartFileHost(const std::string& certs, const std::string& size, const std::string& rate) {
  return Call("start_file_host", {certs, size, rate});
}
const std::vector<std::string> kServicesOnFreePorts = {
    "--auth-port", "0", "--model-port", "0", "--auth-endpoint", "", "--model-endpoint", ""};

TEST_F(IsolatedNode, RegistersChangesAndListsIntegrationsThroughTheAgent) {
  Check({},
        {
            {Tarn({"node", "-l"}), Is("no information\n")},
            {Tarn({"node", "-u", "10.0.0.5:8800", "-k", "KEY"}), Is("register successfully.\n")},
            {Tarn({"node", "-u", "10.0.0.6", "-k", "KEY", "-t", "2"}),
             Is("register successfully.\n")},
            {Tarn({"node", "-l"}), Is(NodeTable({"| 10.0.0.5:8800 | true    | true   |",
                                                 "| 10.0.0.6      | true    | true   |"},
                                                13))},
            {Tarn({"node", "-n", "-u", "10.0.0.6"}), IsEmpty()},
            {Tarn({"node", "-l"}), Is(NodeTable({"| 10.0.0.5:8800 | true    | true   |",
                                                 "| 10.0.0.6      | true    | false  |"},
                                                13))},
            // enable wins over disable, and over list and delete given with it.
            {Tarn({"node", "-e", "-n", "-l", "-d", "-u", "10.0.0.6", "-k", "KEY"}), IsEmpty()},
            {Tarn({"node", "-r", "-u", "10.0.0.6"}), IsEmpty()},
            {Tarn({"node", "-d", "-u", "10.0.0.5:8800"}), IsEmpty()},
            {Tarn({"node", "-l"}), Is(NodeTable({"| 10.0.0.6 | true    | true   |"}, 8))},
            {Tarn({"node", "-d", "-u", "10.0.0.6"}), IsEmpty()},
            {Tarn({"node", "-l"}), Is("no information\n")},
        });
}

TEST_F(IsolatedNode, AgentRefusalsPrintTheirEnglishTextAndChangeNothing) {
  Check(
      {"--node-key", "GOODKEY"},
      {
          {Tarn({"node", "-u", "10.0.0.5:8800", "-k", "BADKEY"}), Is("Invalid velmo key\n"), 1},
          {Tarn({"node", "-u", "10.0.0.5:8800", "-k", "GOODKEY"}), Is("register successfully.\n")},
          {Tarn({"node", "-d", "-u", "10.0.0.5:8800", "-k", "BADKEY"}), Is("Invalid velmo key\n"),
           1},
          {Tarn({"node", "-d", "-u", "10.0.0.9"}), Is("Node not found: 10.0.0.9\n"), 1},
          {Tarn({"node", "-r", "-u", "10.0.0.9"}), Is("Node not found: 10.0.0.9\n"), 1},
          {Tarn({"node", "-n", "-u", "10.0.0.9"}), Is("Node not found: 10.0.0.9\n"), 1},
          // Checked by tarn itself: nothing reaches the agent.
          {Tarn({"node", "-u", "10.0.0.7"}), Is("key is required\n"), 1},
          {Tarn({"node", "-k", "GOODKEY"}), Is("host is required\n"), 1},
          {Tarn({"node", "-l"}), Is(NodeTable({"| 10.0.0.5:8800 | true    | true   |"}, 13))},
      });
}

TEST_F(IsolatedLogin, AcceptedLoginLeavesTheAccountSealedWithTheBuiltInKey) {
  // The second account has bytes JSON escapes (&, <, >) and characters beyond ASCII.
  Check({"--user", "alice:secret", "--user", "bob:s3cr&t <ü> é"},
        {
            {kStoredAccount, Is("code=404\n")},
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {kStoredAccount, Is("keys=account,password,server_address\naccount=alice\n"
                                "password=secret\nserver_address=\n")},
            {Tarn({"login", "-u", "bob", "-p", "s3cr&t <ü> é"}), Is("Login successfully.\n")},
            {kStoredAccount, Is("keys=account,password,server_address\naccount=bob\n"
                                "password=s3cr&t <ü> é\nserver_address=\n")},
        });
}

TEST_F(IsolatedLogin, RefusedLoginPrintsTheReasonAndHelpAndKeepsTheStoredAccount) {
  const std::string refused = "Incorrect username or password\n\n" + LoginHelpBlock();
  Check({"--user", "alice:secret"},
        {
            {Tarn({"login", "-u", "alice", "-p", "wrong"}), Is(refused), 1},
            {Tarn({"login", "-u", "mallory", "-p", "secret"}), Is(refused), 1},
            {Tarn({"login", "-u", "Alice", "-p", "secret"}), Is(refused), 1},
            {kStoredAccount, Is("code=404\n")},
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {Tarn({"login", "-u", "alice", "-p", "wrong"}), Is(refused), 1},
            {kStoredAccount, Is("keys=account,password,server_address\naccount=alice\n"
                                "password=secret\nserver_address=\n")},
        });
}

TEST_F(IsolatedLogin, PromptsAtTheTerminalWithoutEchoingThePassword) {
  std::string screen;
  Check(
      {"--user", "alice:s3cret"},
      {
          {Step{Tarn({"login"}).command, "tarn login, typed at the terminal", true}, IsEmpty()},
          {kStoredAccount, Is("keys=account,password,server_address\naccount=alice\n"
                              "password=s3cret\nserver_address=\n")},
      },
      [](testing::PtyProcess& terminal) {
        ASSERT_TRUE(terminal.WaitFor("Enter your username: "));
        terminal.Type("alice\r");
        ASSERT_TRUE(terminal.WaitFor("Enter your password: "));
        ASSERT_TRUE(terminal.AwaitEchoOff());
        terminal.Type("s3cret\r");
      },
      &screen);
  EXPECT_EQ(screen, "Enter your username: alice\nEnter your password: \n\nLogin successfully.\n");
}

TEST_F(IsolatedLogin, AStoredAccountTheServiceNoLongerTakesIsClearedOnce) {
  const Step get = Tarn({"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"});
  Check({"--user", "alice:secret"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            // The agent's record survives a restart of the sandbox only by being posted back.
            {Call("keep_account"), IsEmpty()},
            // The password changes at the service while the agent still holds the old one.
            {Call("restart_sandbox", {"--user", "alice:changed"}), IsEmpty()},
            {Call("restore_account"), Is(R"({"code":200,"msg":"success"})")},
            {get, Is("Incorrect username or password\n"), 1},
            {kStoredAccount, Is("code=404\n")},
            {get, Is("Invalid account, please login\n"), 1},
            {Tarn({"login", "-u", "alice", "-p", "changed"}), Is("Login successfully.\n")},
            {kStoredAccount, Is("keys=account,password,server_address\naccount=alice\n"
                                "password=changed\nserver_address=\n")},
        });
}

TEST_F(IsolatedCatalogue, ListPrintsTheVariantsInAlignedColumns) {
  const std::string everything =
      "Model                             Precision  Chipset           Backend\n"
      "-----                             ---------  -------           -------\n"
      "yolov6l                           fp16       Qualcomm QCS8550  qnn2.23\n"
      "yolov6l                           int8       Qualcomm QCS6490  qnn2.23\n"
      "yolov8n                           fp16       Qualcomm QCS8550  qnn2.36\n"
      "yolov8n                           w8a16      Qualcomm QCS6490  snpe2.23\n"
      "resnet50                          int8       Rockchip RK3588   rknn2.1\n"
      "whisper_small                     fp16       Qualcomm QCS8550  qnn2.36\n"
      "Qwen2.5-VL-3B-Instruct (392x392)  w4a16      Qualcomm QCS8550  qnn2.36\n";
  const std::string yolo =
      "Model    Precision  Chipset           Backend\n"
      "-----    ---------  -------           -------\n"
      "yolov6l  fp16       Qualcomm QCS8550  qnn2.23\n"
      "yolov6l  int8       Qualcomm QCS6490  qnn2.23\n"
      "yolov8n  fp16       Qualcomm QCS8550  qnn2.36\n"
      "yolov8n  w8a16      Qualcomm QCS6490  snpe2.23\n";
  const std::string headings_only =
      "Model  Precision  Chipset  Backend\n"
      "-----  ---------  -------  -------\n";
  Check({}, {
                {Tarn({"list"}), Is(everything)},
                {Tarn({"list", "yolo"}), Is(yolo)},
                // The service matches without regard to case; only the first word filters.
                {Tarn({"list", "YOLO", "nano"}), Is(yolo)},
                // A model still in development has no variants and so no row.
                {Tarn({"list", "sam2"}), Is(headings_only)},
                {Tarn({"list", "no-such-model"}), Is(headings_only)},
            });
}

TEST_F(IsolatedCatalogue, ListServesACatalogueFileWithWideNames) {
  // A whole service answer in a file, as --catalogue takes one, cut down to what matters:
  // column widths count characters, not bytes.
  const fs::path file = fs::path(::testing::TempDir()) / "isolated_catalogue.json";
  {
    std::ofstream out(file);
    out << R"({"code":200,"message":"success","data":{"pages":1,"total":2,"models":[)"
        << R"({"model_name":"目标检测-v1","performance_reference_info":[)"
        << R"({"precision_name":"int8","soc_name":"Rockchip RK3588","backend_name":"rknn2.1",)"
        << R"("performance_reference_id":1}]},)"
        << R"({"model_name":"tiny","performance_reference_info":[)"
        << R"({"precision_name":"fp16","soc_name":"QCS8550","backend_name":"qnn2.23",)"
        << R"("performance_reference_id":2}]}]}})";
  }
  Check({"--catalogue", file.string()},
        {
            {Tarn({"list"}), Is("Model    Precision  Chipset          Backend\n"
                                "-----    ---------  -------          -------\n"
                                "目标检测-v1  int8       Rockchip RK3588  rknn2.1\n"
                                "tiny     fp16       QCS8550          qnn2.23\n")},
        });
  fs::remove(file);
}

TEST_F(IsolatedCatalogue, GetSelectsTheVariantAndDownloadsItsFile) {
  auto get = [](std::string model, std::string precision, std::string chipset,
                std::string backend) {
    return Tarn({"get", "-m", model, "-p", precision, "-c", chipset, "-b", backend});
  };
  const Step yolov6l = get("yolov6l", "fp16", "qcs8550", "qnn2.23");
  Check({"--user", "alice:secret"},
        {
            {yolov6l, Is("Invalid account, please login\n"), 1},
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {yolov6l, Downloaded(TARN_FINAL_DIR)},
            // Case does not matter, and the chipset may be the end of the SoC name.
            {get("YOLOv6L", "FP16", "8550", "QNN2.23"), Downloaded(TARN_FINAL_DIR)},
            {get("Qwen2.5-VL-3B-Instruct (392x392)", "W4A16", "Qualcomm QCS8550", "QNN2.36"),
             Downloaded(TARN_FINAL_DIR, "Qwen2.5-VL-3B-Instruct__392x392_.zip")},
            {get("nope", "fp16", "qcs8550", "qnn2.23"), Is("Model not found\n"), 1},
            // The model name must match whole, though the service filtered by a part of it.
            {get("yolov6", "fp16", "qcs8550", "qnn2.23"), Is("Model not found\n"), 1},
            // Each part of the variant exists, but not together.
            {get("yolov6l", "int8", "qcs8550", "qnn2.23"), Is("Model not found\n"), 1},
            {get("yolov6l", "fp16", "qualcomm", "qnn2.23"), Is("Model not found\n"), 1},
            {get("sam2_tiny", "fp16", "qcs8550", "qnn2.23"), Is("Model not found\n"), 1},
        });
}

TEST_F(IsolatedFlows, WithoutTheAgentEveryCommandFailsWithStatus1) {
  Check({"--user", "alice:secret"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {kStopSandbox, IsEmpty()},
            {Tarn({"node", "-l"}), AgentRefused("/api/v1/node/list"), 1},
            {Tarn({"node", "-u", "10.0.0.5:8800", "-k", "KEY"}),
             AgentRefused("/api/v1/node/register"), 1},
            // Without an endpoint answer tarn turns to the built-in services, which this
            // namespace cannot reach.
            {Tarn({"list"}), Is(std::string(kNetwork) + "\n"), 1},
            {Tarn({"login", "-u", "alice", "-p", "secret"}),
             Is(std::string(kNetwork) + "\n\n" + LoginHelpBlock()), 1},
            // The catalogue comes before the account, so it is the built-in service that fails.
            {Tarn({"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"}),
             Is(std::string(kNetwork) + "\n"), 1},
        });
}

TEST_F(IsolatedFlows, CompletionOffersTheTreeAndTheCatalogue) {
  const std::string done = "Completion ended with directive: ShellCompDirectiveNoFileComp\n";
  const std::string values =
      "Completion ended with directive: ShellCompDirectiveNoFileComp, "
      "ShellCompDirectiveKeepOrder\n";
  Check({},
        {
            {Tarn({"__complete", ""}),
             Is("completion\tGenerate the autocompletion script for the specified shell\n"
                "get\tDownload models from the Granary\n"
                "help\tHelp about any command\n"
                "list\tList available models in Granary\n"
                "login\tLogin to Granary using your account\n"
                "node\tVelmo model management node operation\n:4\n"),
             0, Is(done)},
            {Tarn({"__complete", "lo"}), Is("login\tLogin to Granary using your account\n:4\n"), 0,
             Is(done)},
            {Tarn({"__complete", "node", "--re"}), Is("--reconnect\treconnect Pelta or Brix\n:4\n"),
             0, Is(done)},
            {Tarn({"__complete", "get", "--local"}),
             Is(std::string("--local-dir\t(optional) custom directory to save downloaded files. "
                            "Default: ") +
                TARN_FINAL_DIR + "\n:4\n"),
             0, Is(done)},
            // Commands and flags come from the tree alone: nothing was asked of anyone yet.
            {Call("requests_logged"), Is("0\n"), 1},
            // Flag values come from the catalogue, over HTTPS from the built-in model service.
            {Tarn({"__complete", "get", "-m", ""}),
             Is("yolov6l\nyolov8n\nresnet50\nwhisper_small\nQwen2.5-VL-3B-Instruct (392x392)\n"
                "sam2_tiny\n:36\n"),
             0, Is(values)},
            // yolov6l comes in fp16 for the QCS8550 and int8 for the QCS6490, both on qnn2.23.
            {Tarn({"__complete", "get", "-m", "yolov6l", "-p", ""}), Is("fp16\nint8\n:36\n"), 0,
             Is(values)},
            {Tarn({"__complete", "get", "-m", "yolov6l", "-c", "8550", "-b", ""}),
             Is("qnn2.23\n:36\n"), 0, Is(values)},
        });
}

TEST_F(IsolatedSandbox, HostsFilesOnlyForHeldTokensAndMovesFilesForReal) {
  // Scenario directories live in /tmp, so that is the final directory the move below needs.
  // The refusals of a move are the table of tests/unit/services/move_test.cpp; a refusal tarn
  // meets is IsolatedDownload.AMoveTheAgentRefusesFailsTheGetAndKeepsTheStagedFile.
  Check({"--file-size", "100000", "--final-dir", "/tmp"},
        {
            {Call("download_reference"), HasSubstr(R"(\"en\":\"Invalid or expired token\")")},
            {Call("download_reference", {"at-forged"}), HasSubstr(R"("code":401)")},
            {Call("download_reference", {"demo-login"}),
             Is(R"({"code":200,"message":"success","data":"/files/granary_yolov6l.zip"})")},
            // The same bytes every time, at the size asked for.
            {Call("served_alike"), Is("100000\n")},
            // A range that starts and ends inside a word holds the bytes the whole file has there.
            {Call("served_range_alike"), Is("4087\n")},
            {Call("file_status", {"granary_nope.zip"}), Is("404")},
            {Call("agent_moves_file"), Is("{\"code\":200,\"msg\":\"success\"}\nmodel\n")},
        });
}

TEST_F(IsolatedSandbox, MalformedAndOversizedRequestsGetAReasonedClientError) {
  // The answer's status and reason; the sandbox goes on serving afterwards.
  auto refused = [](int status, const std::string& why) {
    return AllOf(StartsWith("{\"code\":" + std::to_string(status) + ","), HasSubstr(why),
                 EndsWith("}\n" + std::to_string(status) + "\n"));
  };
  auto send = [](const std::vector<std::string>& how) { return Call("send", how); };
  Check({},
        {
            {send({"agent", "/api/v1/gr/rename", "{\"src\":"}),
             refused(400, "the body is not a JSON object")},
            {send({"agent", "/api/v1/gr/account", "[]"}),
             refused(400, "the body is not a JSON object")},
            {send({"agent", "/api/v1/node/register", "{\"host\":1}"}),
             refused(400, "a node request needs host, nodeType, key and enable")},
            {send({"model", "/api/v1/model/front-end/list", "nope"}),
             refused(400, "Malformed list request")},
            {send({"auth", "/api/v1/user/login", "{\"account\":7}"}),
             refused(400, "Malformed log-in request")},
            {send({"agent", "/api/v1/no/such/path"}),
             refused(404, "Not Found: GET /api/v1/no/such/path")},
            {send({"model", "/files/granary_no_such_model.zip"}),
             refused(404, "Not Found: GET /files/granary_no_such_model.zip")},
            {Call("send_large", {"agent", "/api/v1/gr/rename"}), refused(413, "Content Too Large")},
            {Call("send_large", {"auth", "/api/v1/user/login", "chunked"}),
             refused(413, "Content Too Large")},
            {Tarn({"node", "-l"}), Is("no information\n")},
            {Tarn({"list", "resnet"}), HasSubstr("resnet50")},
        });
}

TEST_F(IsolatedDownload, GetToTheDefaultLocationHasTheAgentMoveTheFileIn) {
  const Step login = Tarn({"login", "-u", "alice", "-p", "secret"});
  const std::string final_file = std::string(TARN_FINAL_DIR) + "/yolov6l.zip";
  Check({"--user", "alice:secret", "--file-size", "3000017"},
        {
            {login, Is("Login successfully.\n")},
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            {SameAsServed(final_file), Is("3000017\n")},
            // The private directory in the final directory's place holds it; the staging
            // directory is empty again.
            {kFinalHolds, Is("yolov6l.zip\n")},
            {kStagingHolds, IsEmpty()},
            // Again: the file is replaced whole.
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            {SameAsServed(final_file), Is("3000017\n")},
            {kFinalHolds, Is("yolov6l.zip\n")},
            {kStagingHolds, IsEmpty()},
        });
}

TEST_F(IsolatedDownload, GetWithALocalDirectoryWritesThereAndMovesNothing) {
  // Steps run in the scenario's directory, which as_OUT names OUT.
  Check({"--user", "alice:secret", "--file-size", "1000003"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            // A relative directory is shown cleaned; an absolute one exactly as typed.
            {GetYoloTo("./models//"), Downloaded("models")},
            {SameAsServed("models/yolov6l.zip"), Is("1000003\n")},
            {AsOut(GetYoloTo("OUT/abs/")), Downloaded("OUT/abs/")},
            {SameAsServed("abs/yolov6l.zip"), Is("1000003\n")},
            // Nothing was staged and nothing asked of the agent's move.
            {Call("nothing_staged_or_moved"), Is("0\n"), 1},
        });
}

TEST_F(IsolatedDownload, AMoveTheAgentRefusesFailsTheGetAndKeepsTheStagedFile) {
  // The agent moves files only into /elsewhere, not into the built-in final directory.
  Check({"--user", "alice:secret", "--file-size", "1000003", "--final-dir", "/elsewhere"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {kGetYolo,
             AllOf(StartsWith("Downloading model from " + std::string(TARN_MODEL_URL) +
                              " to directory: " + TARN_FINAL_DIR + "\n\n"),
                   HasSubstr("Downloading [yolov6l.zip] ... done! ["),
                   EndsWith("]\nThe download failed, please try again later\n")),
             1},
            {Call("moves_refused"),
             Is(std::string("agent: rename refused: Destination is outside /elsewhere: ") +
                TARN_FINAL_DIR + "/yolov6l.zip\n")},
            {kFinalHolds, IsEmpty()},
            {kStagingHolds, Is("yolov6l.zip\n")},
            {SameAsServed("home/.cache/granary/yolov6l.zip"), Is("1000003\n")},
        });
}

TEST_F(IsolatedDownload, AgentGoneBeforeTheMoveLeavesTheFinalDirectoryAlone) {
  std::vector<std::string> args = kServicesOnFreePorts;
  args.insert(args.end(), {"--user", "alice:secret"});
  Check(args,
        {
            {StartFileHost("trusted", "8000000", "4000000"), IsEmpty()},
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            // In the background: what it prints becomes this step's output.
            {Background(kGetYolo),
             AllOf(HasSubstr("Downloading [yolov6l.zip] ..."),
                   EndsWith(std::string(kNetwork) + "\n")),
             0},
            // The agent (with the services) goes once bytes arrive in the staging directory;
            // the file host stays.
            {Call("stop_sandbox_once_staged"), IsEmpty()},
            {kWaitBackground, IsEmpty(), 1},
            // The final directory is untouched; the whole file waits in the staging directory.
            {kFinalHolds, IsEmpty()},
            {kStagingHolds, Is("yolov6l.zip\n")},
            {Call("same_as_served", {"home/.cache/granary/yolov6l.zip", "file_host"}),
             Is("8000000\n")},
        });
}

// The statuses the file host answered file requests with, in order; how many were a part (206).
const Step kFileAnswers = Call("file_answers");
const Step kFileParts = Call("file_parts");

Matcher<const std::string&> CountOfAtLeast(int least) {
  return ::testing::ResultOf(
      "the count", [](const std::string& out) { return std::atoi(out.c_str()); },
      ::testing::Ge(least));
}

TEST_F(IsolatedDownload, AConnectionBrokenOffIsResumedWhereItStopped) {
  // The file host's first answer breaks off at a third of the file; the next request of the
  // same run asks for the rest, with the validator of the first.
  const std::string final_file = std::string(TARN_FINAL_DIR) + "/yolov6l.zip";
  Check({"--user", "alice:secret", "--file-size", "3000017", "--file-fault", "drop-at=1000000"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            {kFileAnswers, Is("200\n206\n")},
            {SameAsServed(final_file), Is("3000017\n")},
        });
}

TEST_F(IsolatedDownload, AnInterruptedGetIsResumedByTheNextOne) {
  // The file comes slowly enough to be interrupted; the next get asks only for what is missing.
  const std::string final_file = std::string(TARN_FINAL_DIR) + "/yolov6l.zip";
  const std::vector<std::string> get = {"get", "-m",      "yolov6l", "-p",     "fp16",
                                        "-c",  "qcs8550", "-b",      "qnn2.23"};
  Check({"--user", "alice:secret", "--file-size", "4000000", "--file-pace", "1000000"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {Call("background_tarn", get),
             StartsWith("Downloading model from " + std::string(TARN_MODEL_URL) +
                        " to directory: " + TARN_FINAL_DIR + "\n\n")},
            // SIGTERM once the partial file's record is written: tarn keeps what arrived.
            {Call("stop_get_once_recorded"), IsEmpty()},
            {kWaitBackground, IsEmpty(), 128 + SIGTERM},
            {kStagingHolds, Is(".yolov6l.zip.tarn-partial\n.yolov6l.zip.tarn-partial.meta\n")},
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            {kFileAnswers, Is("200\n206\n")},
            {SameAsServed(final_file), Is("4000000\n")},
            {kStagingHolds, IsEmpty()},
        });
}

TEST_F(IsolatedDownload, ABigFileComesOverSeveralConnectionsAtOnce) {
  // 64 MiB or more from a host that serves ranges with a strong validator: eight connections.
  const std::string final_file = std::string(TARN_FINAL_DIR) + "/yolov6l.zip";
  Check({"--user", "alice:secret", "--file-size", "70000000"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            // The first request is for the whole file and keeps its start; each of the seven
            // others asks for a part, and one done early takes over half of another's.
            {kFileParts, CountOfAtLeast(7)},
            {SameAsServed(final_file), Is("70000000\n")},
        });
}

TEST_F(IsolatedDownload, AFileHostWithAnUntrustedCertificateIsRefused) {
  std::vector<std::string> args = kServicesOnFreePorts;
  args.insert(args.end(), {"--user", "alice:secret"});
  Check(args, {
                  {StartFileHost("untrusted", "1000000", "0"), IsEmpty()},
                  {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
                  // The banner names the model endpoint the agent gave; the transfer then fails.
                  {kGetYolo,
                   AllOf(StartsWith("Downloading model from https://127.0.0.1:"),
                         EndsWith(std::string(" to directory: ") + TARN_FINAL_DIR + "\n\n" +
                                  kNetwork + "\n")),
                   1},
                  // Nothing is left behind, staged or final.
                  {Call("files_left"), IsEmpty()},
                  // The file host saw the handshake fail, not a request.
                  {Call("file_host_requests"), Is("0\n"), 1},
              });
}

// The file host fills whole words at a time; its own check compares that with the byte-at-a-time
// definition at starts and lengths a range request can ask for.
TEST(IsolatedSandboxFiles, GeneratedBytesMatchTheirDefinition) {
  const auto r = testing::RunProcess(TARN_SANDBOX, {"--self-test"});
  EXPECT_EQ(r.status, 0) << r.spawn_error << r.err;
  EXPECT_EQ(r.out, "self-test passed\n");
}

}  // namespace
}  // namespace tarn
