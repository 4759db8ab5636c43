// tarn exactly as installed, built-in settings and all, against granary-sandbox. Each test runs
// one scenario inside private network, mount and process namespaces: there the sandbox answers
// as the local agent on 127.0.0.1 at the built-in port, the built-in service hosts resolve to
// loopback (where nothing listens on the HTTPS port), and when the scenario ends, however it
// ends, every process started in it ends too (tools/sandbox/run-isolated sets that up). The
// shell every scenario shares is tests/e2e/isolated/scenario.sh.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"
#include "tarn/build_config.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using tarn::testing::ReadFile;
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

std::string Join(const std::vector<std::string>& words, const std::string& quoted_first) {
  std::string out = quoted_first;
  for (const std::string& w : words) {
    out += ' ';
    out += Quote(w);
  }
  return out;
}

// One command of a scenario, as the namespace's shell runs it.
struct Step {
  std::string command;
  std::string label;  // for failure messages
  // Run on the scenario's terminal instead of with its output collected (see RunOnTerminal).
  bool on_terminal = false;
};

Step Tarn(const std::vector<std::string>& args) {
  std::string label = "tarn";
  for (const std::string& a : args) {
    label += ' ';
    label += a;
  }
  return {Join(args, "\"$tarn\""), label};
}

// Functions of the scenario script (below) usable as steps.
const Step kStopSandbox{"stop_sandbox", "stop the sandbox"};
const Step kStoredAccount{"stored_account", "the agent's account record, unsealed"};

Step Shell(std::string command) {
  std::string label = command;
  return {std::move(command), std::move(label)};
}

struct Outcome {
  std::string out, err;
  int status = -1;
};

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

// The sandbox's certificates, made once for all scenarios: trusted/ by the CA that tarn is told
// to trust, untrusted/ by another one. Both name the built-in hosts and 127.0.0.1.
class Certificates {
 public:
  static const Certificates& Get() {
    static const Certificates certs;
    return certs;
  }
  ~Certificates() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  Certificates() {
    char dir[] = "/tmp/tarn-isolated-certs-XXXXXX";
    if (::mkdtemp(dir) == nullptr) {
      error_ = "cannot create a directory for the certificates";
      return;
    }
    dir_ = dir;
    for (const char* set : {"trusted", "untrusted"}) {
      const auto r = testing::RunProcess(TARN_MAKE_CERTS,
                                         {"--config", TARN_BUILD_CONFIG, (dir_ / set).string()});
      if (r.status != 0) error_ += "make-certs failed: " + r.spawn_error + r.err;
    }
  }
  fs::path dir_;
  std::string error_;
};

// The port a base URL names, or its scheme's own.
std::string PortOf(std::string_view url) {
  const auto scheme = url.find("://");
  const std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  const auto colon = rest.find(':');
  if (colon != std::string_view::npos) {
    return std::string(rest.substr(colon + 1, rest.find('/', colon) - colon - 1));
  }
  return url.starts_with("http://") ? "80" : "443";
}

// How every scenario's sandbox starts, before the scenario's own arguments (which, coming
// later, win): the services on the built-in ports and, for HTTPS, with a certificate from the
// trusted CA; the agent names the built-in endpoints, as the real one does.
std::vector<std::string> BuiltInSandboxArgs() {
  std::vector<std::string> args = {"--auth-port",          PortOf(TARN_AUTH_URL), "--model-port",
                                   PortOf(TARN_MODEL_URL), "--auth-endpoint",     TARN_AUTH_URL,
                                   "--model-endpoint",     TARN_MODEL_URL};
  if (std::string_view(TARN_MODEL_URL).starts_with("https://")) {
    const fs::path trusted = Certificates::Get().dir() / "trusted";
    args.insert(args.end(), {"--tls-cert", (trusted / "server.pem").string(), "--tls-key",
                             (trusted / "server.key").string()});
  }
  return args;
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

// The command line that runs a scenario's script in its namespaces, inside an outer time limit
// that only guards against a hang: killing what it starts takes the whole namespace down.
std::vector<std::string> IsolatedCommand(const std::vector<std::string>& timeout_options,
                                         const fs::path& work, const fs::path& script) {
  std::vector<std::string> args = {"timeout"};
  args.insert(args.end(), timeout_options.begin(), timeout_options.end());
  args.insert(
      args.end(),
      {"-k", "5", "120", TARN_RUN_ISOLATED, "--config", TARN_BUILD_CONFIG, "--work", work.string(),
       "--certs", (Certificates::Get().dir() / "trusted").string(), "bash", script.string()});
  return args;
}

// A scenario: granary-sandbox started with `sandbox_args`, then the steps in order, all in one
// set of fresh namespaces.
class Scenario {
 public:
  explicit Scenario(const std::vector<std::string>& sandbox_args) : args_(BuiltInSandboxArgs()) {
    args_.insert(args_.end(), sandbox_args.begin(), sandbox_args.end());
    char dir[] = "/tmp/tarn-isolated-XXXXXX";
    if (::mkdtemp(dir) != nullptr) dir_ = dir;
  }
  ~Scenario() {
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Runs the steps; the outcomes are in step order. An error text when the scenario itself
  // could not run.
  std::optional<std::string> Run(const std::vector<Step>& steps, std::vector<Outcome>& outcomes) {
    if (auto failed = Write(steps)) return failed;
    const auto r =
        testing::RunProcess("/usr/bin/env", IsolatedCommand({}, dir_, dir_ / "scenario.sh"));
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
    if (auto failed = Write(steps)) return failed;
    // --foreground keeps the namespace in the terminal's foreground group, where a program
    // may read from the terminal and switch its echo.
    testing::PtyProcess terminal("/usr/bin/env",
                                 IsolatedCommand({"--foreground"}, dir_, dir_ / "scenario.sh"));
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

  std::string SandboxLog() const { return ReadFile(dir_ / "sandbox.log"); }
  const fs::path& dir() const { return dir_; }

 private:
  std::optional<std::string> Write(const std::vector<Step>& steps) {
    if (dir_.empty()) return "cannot create a temporary directory";
    if (!Certificates::Get().error().empty()) return Certificates::Get().error();
    std::ofstream script(dir_ / "scenario.sh");
    script << "set -u\n"
           << "out=" << Quote(dir_) << "\n"
           << "sandbox=" << Quote(TARN_SANDBOX) << "\n"
           << "tarn=" << Quote(TARN_BINARY) << "\n"
           << "sandbox_args=(" << Join(args_, "") << " )\n"
           << "agent_port=" << Quote(TARN_AGENT_PORT) << "\n"
           << "certs=" << Quote(Certificates::Get().dir()) << "\n"
           << "key_hex=" << Hex(TARN_SEALING_KEY) << "\n"
           << "unseal_py=" << Quote(TARN_ISOLATED_DIR "/unseal.py") << "\n"
           << "source " << Quote(TARN_ISOLATED_DIR "/scenario.sh") << "\n";
    for (std::size_t i = 0; i < steps.size(); ++i) {
      script << (steps[i].on_terminal ? "terminal_step " : "step ") << i << " "
             << Quote(steps[i].command) << "\n";
    }
    // A sandbox that cannot stop cleanly is a failure of the scenario too.
    script << "stop_sandbox || { echo \"granary-sandbox ended with status $?\" >&2; exit 93; }\n";
    script.close();
    return std::nullopt;
  }

  void Collect(const std::vector<Step>& steps, std::vector<Outcome>& outcomes) const {
    outcomes.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string n = std::to_string(i);
      Outcome o{ReadFile(dir_ / (n + ".out")), ReadFile(dir_ / (n + ".err"))};
      const std::string status = ReadFile(dir_ / (n + ".status"));
      if (!status.empty()) o.status = std::stoi(status);
      outcomes.push_back(std::move(o));
    }
  }

  std::vector<std::string> args_;
  fs::path dir_;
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

std::string HelpBlock() {
  return std::string("Need help?\n") + "  \u2022 Register a new account:  " + TARN_AUTH_URL +
         "/register\n" + "  \u2022 Forgot or reset your password: " + TARN_AUTH_URL +
         "/password_reset\n\n" +
         "Tip: If you're using a shared machine, ensure your environment variables are set "
         "correctly.\n";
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
  Step get = Tarn({"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23", "-d"});
  get.command += " " + dir;
  get.label += " " + dir;
  return get;
}

// What a download that worked prints, into the directory the banner shows as `shown`.
Matcher<const std::string&> Downloaded(const std::string& shown,
                                       const std::string& file = "yolov6l.zip") {
  return AllOf(StartsWith("Downloading model from " + std::string(TARN_MODEL_URL) +
                          " to directory: " + shown + "\n\n"),
               HasSubstr("Downloading [" + file + "] ... done! ["),
               EndsWith("]\n\nDownload complete!\n"));
}

// Prints the size of the file at `path` (a shell word) when its bytes are those the file host
// at `host` (a shell word) serves for yolov6l.
Step SameAsServed(const std::string& path, const std::string& host = R"sh("$model_url")sh") {
  return Shell("curl -sS " + host + "/files/granary_yolov6l.zip | cmp - " + path +
               " && stat -c %s " + path);
}

// A second sandbox as the built-in file host, its certificate from the `certs` set; the
// scenario's own sandbox then plays the services on free ports, which its agent names.
Step StartFileHost(const std::string& certs, const std::string& size, const std::string& rate) {
  return Shell("start_file_host --auth-port 0 --model-port " + PortOf(TARN_FILE_HOST_URL) +
               " --tls-cert \"$certs/" + certs + "/server.pem\" --tls-key \"$certs/" + certs +
               "/server.key\" --file-size " + size + " --file-rate " + rate);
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
  const std::string refused = "Incorrect username or password\n\n" + HelpBlock();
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
          {Step{"\"$tarn\" login", "tarn login, typed at the terminal", true}, IsEmpty()},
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
  // The agent's record survives a restart of the sandbox only by being posted back as it was.
  const std::string keep =
      R"sh(curl -sS "http://127.0.0.1:$agent_port/api/v1/gr/account" >"$out/kept")sh";
  const std::string restore =
      R"sh(python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1]))["data"]))' )sh"
      R"sh("$out/kept" | curl -sS -X POST -H 'Content-Type: application/json' --data-binary @- )sh"
      R"sh("http://127.0.0.1:$agent_port/api/v1/gr/account")sh";
  Check({"--user", "alice:secret"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {Shell(keep), IsEmpty()},
            // The password changes at the service while the agent still holds the old one.
            {Shell("stop_sandbox && sandbox_args+=(--user alice:changed) && start_sandbox && " +
                   restore),
             Is(R"({"code":200,"msg":"success"})")},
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
  // A whole service answer as bench/gen_catalogue.py writes one, cut down to what matters:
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
             Is(std::string(kNetwork) + "\n\n" + HelpBlock()), 1},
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
            {Shell(R"sh(grep -c -E '^(agent|auth|model|services|files): ' "$out/sandbox.log")sh"),
             Is("0\n"), 1},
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
  // demo:demo is the account the sandbox accepts when none is named; the digest is MD5("demo").
  const std::string token =
      R"sh($(curl -sS -X POST "$auth_url/api/v1/user/login" )sh"
      R"sh(-d '{"account":"demo","password":"fe01ce2a7fbac8fafaed7c982a04e229","server_address":""}' )sh"
      R"sh(| sed 's/.*"access_token":"\([^"]*\)".*/\1/'))sh";
  const std::string reference =
      R"sh(curl -sS -X POST "$model_url/api/v1/performance-reference/download" )sh"
      R"sh(-d '{"id":10101,"download_type":"code"}')sh";
  const std::string file = R"sh("$model_url/files/granary_yolov6l.zip")sh";
  // Scenario directories live in /tmp, so that is the final directory the rename below needs.
  Check(
      {"--file-size", "100000", "--final-dir", "/tmp"},
      {
          {Shell(reference), HasSubstr(R"(\"en\":\"Invalid or expired token\")")},
          {Shell(reference + " -H 'Authorization: Bearer at-forged'"), HasSubstr(R"("code":401)")},
          {Shell(reference + " -H \"Authorization: Bearer " + token + "\""),
           Is(R"({"code":200,"message":"success","data":"/files/granary_yolov6l.zip"})")},
          // The same bytes every time, at the size asked for.
          {Shell("curl -sS " + file + " -o \"$out/a\" && curl -sS " + file +
                 " -o \"$out/b\" && cmp \"$out/a\" \"$out/b\" && stat -c %s \"$out/a\""),
           Is("100000\n")},
          // A range that starts and ends inside a word holds the bytes the whole file has there.
          {Shell("curl -sS -H 'Range: bytes=13-4099' " + file +
                 " -o \"$out/r\" && tail -c +14 \"$out/a\" | head -c 4087 | cmp - \"$out/r\" && "
                 "stat -c %s \"$out/r\""),
           Is("4087\n")},
          {Shell(
               R"sh(curl -s -o /dev/null -w '%{http_code}' "$model_url/files/granary_nope.zip")sh"),
           Is("404")},
          {Shell(R"sh(mkdir -p "$out/staging" && echo model >"$out/staging/m.zip" && )sh"
                 R"sh(curl -sS -X POST "http://127.0.0.1:$agent_port/api/v1/gr/rename" )sh"
                 R"sh(-d "{\"src\":\"$out/staging/m.zip\",\"dst\":\"$out/final/sub/m.zip\"}" && )sh"
                 R"sh(echo && cat "$out/final/sub/m.zip" && ! test -e "$out/staging/m.zip")sh"),
           Is("{\"code\":200,\"msg\":\"success\"}\nmodel\n")},
      });
}

TEST_F(IsolatedSandbox, RenameRefusesDestinationsOutsideTheFinalDirectory) {
  // Each step tries one destination, then shows that the source stayed and nothing was written.
  // The scenario directory reads as OUT, so the expected answers can name it.
  auto rename = [](const std::string& dst) {
    return Shell(R"sh({ mkdir -p "$out/staging" && echo model >"$out/staging/m.zip" && )sh"
                 R"sh(curl -sS -w '\n%{http_code}\n' -X POST )sh"
                 R"sh("http://127.0.0.1:$agent_port/api/v1/gr/rename" )sh"
                 R"sh(-d "{\"src\":\"$out/staging/m.zip\",\"dst\":\")sh" +
                 dst + R"sh(\"}" && test -e "$out/staging/m.zip" && ! test -e ")sh" + dst +
                 R"sh(" && echo kept; } | sed "s#$out#OUT#g")sh");
  };
  auto refused = [](std::string dst) {
    dst.replace(0, std::string("$out").size(), "OUT");
    return AllOf(StartsWith("{\"code\":403,"),
                 HasSubstr("Destination is outside OUT/final: " + dst + "\\\"}"),
                 EndsWith("}\n403\nkept\n"));
  };
  const std::vector<std::string> outside = {
      "$out/elsewhere/m.zip",
      // Climbs out through "..", though it starts inside.
      "$out/final/sub/../../elsewhere/m.zip",
      // Shares the final directory's name as a prefix, but is a sibling of it.
      "$out/finally/m.zip",
      // The final directory itself is no file inside it.
      "$out/final",
  };
  std::vector<Expect> table = {
      {Shell(R"sh(stop_sandbox && sandbox_args+=(--final-dir "$out/final") && start_sandbox)sh"),
       IsEmpty()},
  };
  for (const std::string& dst : outside) table.push_back({rename(dst), refused(dst)});
  // A link inside the final directory that leads out of it.
  table.push_back({Shell(R"sh(mkdir -p "$out/final" "$out/elsewhere" && )sh"
                         R"sh(ln -s "$out/elsewhere" "$out/final/door")sh"),
                   IsEmpty()});
  table.push_back({rename("$out/final/door/m.zip"),
                   AllOf(StartsWith("{\"code\":403,"),
                         HasSubstr("Destination is outside OUT/final: OUT/final/door/m.zip "
                                   "(a symbolic link leads out)"),
                         EndsWith("}\n403\nkept\n"))});
  Check({}, table);
}

TEST_F(IsolatedSandbox, RenameRefusesSourcesThatAreNoPlainFile) {
  // Each step offers one source; the answer, then whether the source is still what it was.
  auto rename = [](const std::string& src) {
    return Shell(R"sh({ curl -sS -w '\n%{http_code}\n' -X POST )sh"
                 R"sh("http://127.0.0.1:$agent_port/api/v1/gr/rename" )sh"
                 R"sh(-d "{\"src\":\")sh" +
                 src + R"sh(\",\"dst\":\"$out/final/m.zip\"}" && )sh" +
                 R"sh(! test -e "$out/final/m.zip" && ls -F "$out/staging" | tr '\n' ' '; } )sh" +
                 R"sh(| sed "s#$out#OUT#g")sh");
  };
  auto refused = [](int status, const std::string& why) {
    return AllOf(StartsWith("{\"code\":" + std::to_string(status) + ","), HasSubstr(why),
                 EndsWith("}\n" + std::to_string(status) + "\ndir/ link.zip@ m.zip "));
  };
  Check({},
        {
            {Shell(R"sh(stop_sandbox && sandbox_args+=(--final-dir "$out/final") && )sh"
                   R"sh(start_sandbox && mkdir -p "$out/staging/dir" && )sh"
                   R"sh(echo model >"$out/staging/m.zip" && )sh"
                   R"sh(ln -s "$out/staging/m.zip" "$out/staging/link.zip")sh"),
             IsEmpty()},
            {rename("$out/staging/none.zip"), refused(404, "No such file: OUT/staging/none.zip")},
            {rename("$out/staging/dir"), refused(400, "Source is a directory: OUT/staging/dir")},
            {rename("$out/staging/link.zip"),
             refused(400, "Source is a symbolic link: OUT/staging/link.zip")},
            {rename("staging/m.zip"), refused(400, "Source must be an absolute path")},
        });
}

TEST_F(IsolatedSandbox, MalformedAndOversizedRequestsGetAReasonedClientError) {
  // The answer's status and reason; the sandbox goes on serving afterwards.
  auto send = [](const std::string& how) {
    return Shell("curl -sS -w '\\n%{http_code}\\n' " + how);
  };
  const std::string agent = "\"http://127.0.0.1:$agent_port";
  auto refused = [](int status, const std::string& why) {
    return AllOf(StartsWith("{\"code\":" + std::to_string(status) + ","), HasSubstr(why),
                 EndsWith("}\n" + std::to_string(status) + "\n"));
  };
  const std::string big = "head -c 2000000 /dev/zero | ";
  Check({}, {
                {send("-X POST " + agent + "/api/v1/gr/rename\" -d '{\"src\":'"),
                 refused(400, "the body is not a JSON object")},
                {send("-X POST " + agent + "/api/v1/gr/account\" -d '[]'"),
                 refused(400, "the body is not a JSON object")},
                {send("-X POST " + agent + "/api/v1/node/register\" -d '{\"host\":1}'"),
                 refused(400, "a node request needs host, nodeType, key and enable")},
                {send("-X POST \"$model_url/api/v1/model/front-end/list\" -d 'nope'"),
                 refused(400, "Malformed list request")},
                {send("-X POST \"$auth_url/api/v1/user/login\" -d '{\"account\":7}'"),
                 refused(400, "Malformed log-in request")},
                {send(agent + "/api/v1/no/such/path\""),
                 refused(404, "Not Found: GET /api/v1/no/such/path")},
                {send("\"$model_url/files/granary_no_such_model.zip\""),
                 refused(404, "Not Found: GET /files/granary_no_such_model.zip")},
                {Shell(big + "curl -sS -w '\\n%{http_code}\\n' -X POST " + agent +
                       "/api/v1/gr/rename\" --data-binary @-"),
                 refused(413, "Content Too Large")},
                {Shell(big + "curl -sS -w '\\n%{http_code}\\n' -H 'Transfer-Encoding: chunked' " +
                       "-X POST \"$auth_url/api/v1/user/login\" --data-binary @-"),
                 refused(413, "Content Too Large")},
                {Tarn({"node", "-l"}), Is("no information\n")},
                {Tarn({"list", "resnet"}), HasSubstr("resnet50")},
            });
}

TEST_F(IsolatedDownload, GetToTheDefaultLocationHasTheAgentMoveTheFileIn) {
  const Step login = Tarn({"login", "-u", "alice", "-p", "secret"});
  Check({"--user", "alice:secret", "--file-size", "3000017"},
        {
            {login, Is("Login successfully.\n")},
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            {SameAsServed(R"sh("$final_dir/yolov6l.zip")sh"), Is("3000017\n")},
            // The private directory in the final directory's place holds it; the staging
            // directory is empty again.
            {Shell(R"sh(ls -A "$out/granary/final")sh"), Is("yolov6l.zip\n")},
            {Shell(R"sh(ls -A "$HOME/.cache/granary")sh"), IsEmpty()},
            // Again: the file is replaced whole.
            {kGetYolo, Downloaded(TARN_FINAL_DIR)},
            {SameAsServed(R"sh("$final_dir/yolov6l.zip")sh"), Is("3000017\n")},
            {Shell(R"sh(ls -A "$out/granary/final" && ls -A "$HOME/.cache/granary")sh"),
             Is("yolov6l.zip\n")},
        });
}

TEST_F(IsolatedDownload, GetWithALocalDirectoryWritesThereAndMovesNothing) {
  Check({"--user", "alice:secret", "--file-size", "1000003"},
        {
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            // A relative directory is shown cleaned; an absolute one exactly as typed.
            {Shell(R"sh(cd "$out" && )sh" + GetYoloTo("./models//").command), Downloaded("models")},
            {SameAsServed(R"sh("$out/models/yolov6l.zip")sh"), Is("1000003\n")},
            {Shell("( set -o pipefail; " + GetYoloTo(R"sh("$out/abs/")sh").command +
                   R"sh( | sed "s#$out#OUT#g" ))sh"),
             Downloaded("OUT/abs/")},
            {SameAsServed(R"sh("$out/abs/yolov6l.zip")sh"), Is("1000003\n")},
            // Nothing was staged and nothing asked of the agent's move.
            {Shell(R"sh(test ! -e "$HOME/.cache/granary" && ls -A "$out/granary/final" && )sh"
                   R"sh(grep -c /api/v1/gr/rename "$out/sandbox.log")sh"),
             Is("0\n"), 1},
        });
}

TEST_F(IsolatedDownload, AgentGoneBeforeTheMoveLeavesTheFinalDirectoryAlone) {
  std::vector<std::string> args = kServicesOnFreePorts;
  args.insert(args.end(), {"--user", "alice:secret"});
  Check(
      args,
      {
          {StartFileHost("trusted", "8000000", "4000000"), IsEmpty()},
          {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
          // In the background: what it prints becomes this step's output.
          {Shell(kGetYolo.command + " & get_pid=$!"),
           AllOf(HasSubstr("Downloading [yolov6l.zip] ..."),
                 EndsWith(std::string(kNetwork) + "\n")),
           0},
          // The agent (with the services) goes once bytes arrive in the staging directory;
          // the file host stays.
          {Shell(
               R"sh(for i in $(seq 1200); do )sh"
               R"sh([ -n "$(find "$HOME/.cache/granary" -type f -size +0c 2>/dev/null)" ] && break; )sh"
               R"sh(sleep 0.05; done; stop_sandbox)sh"),
           IsEmpty()},
          {Shell("wait $get_pid"), IsEmpty(), 1},
          // The final directory is untouched; the whole file waits in the staging directory.
          {Shell(R"sh(ls -A "$out/granary/final")sh"), IsEmpty()},
          {Shell(R"sh(ls -A "$HOME/.cache/granary")sh"), Is("yolov6l.zip\n")},
          {SameAsServed(R"sh("$HOME/.cache/granary/yolov6l.zip")sh",
                        R"sh("$(sed -n 's/^model //p' "$out/file_host.addresses")")sh"),
           Is("8000000\n")},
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
                  {Shell(R"sh(find "$HOME/.cache" "$out/granary/final" -type f)sh"), IsEmpty()},
                  // The file host saw the handshake fail, not a request.
                  {Shell(R"sh(grep -c 'GET /files/' "$out/file_host.log")sh"), Is("0\n"), 1},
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
