// tarn exactly as installed, built-in settings and all, against granary-sandbox. Each test runs
// one scenario inside private network, mount and process namespaces: there the sandbox answers
// as the local agent on 127.0.0.1 at the built-in port, the built-in service hosts resolve to
// loopback (where nothing listens on the HTTPS port), and when the scenario ends, however it
// ends, every process started in it ends too.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "tarn/build_config.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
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

// The host part of a base URL such as https://host or http://host:port.
std::string HostOf(std::string_view url) {
  if (const auto scheme = url.find("://"); scheme != std::string_view::npos) {
    url.remove_prefix(scheme + 3);
  }
  return std::string(url.substr(0, url.find_first_of(":/")));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Prints the record the agent holds as name=value lines, its two sealed fields opened with the
// openssl command and the built-in key, so the check does not go through tarn's own code.
constexpr std::string_view kUnsealPy = R"py(
import json, subprocess, sys
key = sys.argv[1]
out = sys.stdout.buffer
answer = json.loads(sys.stdin.buffer.read())
if answer.get("code") != 200:
    out.write(b"code=%d\n" % answer.get("code"))
    sys.exit(0)
record = answer["data"]
out.write(("keys=" + ",".join(record) + "\n").encode())
for name in ("account", "password"):
    opened = subprocess.run(
        ["openssl", "enc", "-d", "-aes-128-cbc", "-K", key, "-iv", key, "-base64", "-A"],
        input=record[name].encode(), capture_output=True, check=True)
    out.write(name.encode() + b"=" + opened.stdout + b"\n")
out.write(("server_address=" + record["server_address"] + "\n").encode())
)py";

// The fixed part of every scenario script. Exit statuses 90 to 93 name a failure of the
// scenario itself rather than of a step.
constexpr std::string_view kScriptBody = R"sh(
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export HOME="$out/home"
mkdir -p "$HOME"
ip link set lo up || { echo "cannot bring up lo" >&2; exit 90; }
mount --bind "$out/hosts" /etc/hosts || { echo "cannot mount a private /etc/hosts" >&2; exit 92; }

sandbox_pid=
start_sandbox() {
  coproc SANDBOX { exec "$sandbox" "${sandbox_args[@]}" 2>>"$out/sandbox.log"; }
  sandbox_pid=$SANDBOX_PID
  local line component
  # The sandbox prints its four addresses once it serves.
  for component in agent auth model files; do
    read -r -t 30 line <&"${SANDBOX[0]}" || return 1
    echo "$line" >>"$out/sandbox.addresses"
  done
}
stop_sandbox() {
  [ -n "$sandbox_pid" ] || return 0
  kill -TERM "$sandbox_pid"
  wait "$sandbox_pid"
  local status=$?
  sandbox_pid=
  return $status
}
stored_account() {
  curl -sS --noproxy '*' "http://127.0.0.1:$agent_port/api/v1/gr/account" |
    python3 -c "$unseal_py" "$key_hex"
}
step() {
  local n=$1
  shift
  eval "$*" >"$out/$n.out" 2>"$out/$n.err" </dev/null
  echo $? >"$out/$n.status"
}
trap stop_sandbox EXIT
start_sandbox || { echo "granary-sandbox did not start" >&2; exit 91; }
auth_url=$(sed -n 's/^auth //p' "$out/sandbox.addresses")
model_url=$(sed -n 's/^model //p' "$out/sandbox.addresses")
)sh";

const std::vector<std::string> kNamespace = {"unshare", "--net",        "--mount",     "--pid",
                                             "--fork",  "--kill-child", "--mount-proc"};

// Why scenarios cannot run here, or nothing when they can.
std::optional<std::string> NamespaceUnavailable() {
  static const std::optional<std::string> reason = []() -> std::optional<std::string> {
    std::vector<std::string> args = kNamespace;
    args.insert(args.end(), {"sh", "-c", "ip link set lo up"});
    const auto r = testing::RunProcess("/usr/bin/env", args);
    if (r.status == 0) return std::nullopt;
    return "cannot create a private network namespace with a working lo: " + r.spawn_error + r.err;
  }();
  return reason;
}

// A scenario: granary-sandbox started with `sandbox_args`, then the steps in order, all in one
// set of fresh namespaces.
class Scenario {
 public:
  explicit Scenario(std::vector<std::string> sandbox_args) : args_(std::move(sandbox_args)) {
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
    if (dir_.empty()) return "cannot create a temporary directory";
    {
      std::ofstream hosts(dir_ / "hosts");
      hosts << "127.0.0.1 localhost\n::1 localhost\n127.0.0.1 " << HostOf(TARN_AUTH_URL) << " "
            << HostOf(TARN_MODEL_URL) << " " << HostOf(TARN_FILE_HOST_URL) << "\n";
    }
    std::ofstream script(dir_ / "scenario.sh");
    script << "set -u\n"
           << "out=" << Quote(dir_) << "\n"
           << "sandbox=" << Quote(TARN_SANDBOX) << "\n"
           << "tarn=" << Quote(TARN_BINARY) << "\n"
           << "sandbox_args=(" << Join(args_, "") << " )\n"
           << "agent_port=" << Quote(TARN_AGENT_PORT) << "\n"
           << "key_hex=" << Hex(TARN_SEALING_KEY) << "\n"
           << "unseal_py=" << Quote(std::string(kUnsealPy)) << "\n"
           << kScriptBody;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      script << "step " << i << " " << Quote(steps[i].command) << "\n";
    }
    // A sandbox that cannot stop cleanly is a failure of the scenario too.
    script << "stop_sandbox || { echo \"granary-sandbox ended with status $?\" >&2; exit 93; }\n";
    script.close();

    // The outer time limit only guards against a hang; killing unshare takes the whole
    // namespace down with it.
    std::vector<std::string> args = {"timeout", "-k", "5", "120"};
    args.insert(args.end(), kNamespace.begin(), kNamespace.end());
    args.insert(args.end(), {"bash", (dir_ / "scenario.sh").string()});
    const auto r = testing::RunProcess("/usr/bin/env", args);
    if (r.status != 0) {
      return "the scenario script ended with status " + std::to_string(r.status) + ":\n" + r.err +
             r.out;
    }
    outcomes.clear();
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const std::string n = std::to_string(i);
      Outcome o{ReadFile(dir_ / (n + ".out")), ReadFile(dir_ / (n + ".err"))};
      const std::string status = ReadFile(dir_ / (n + ".status"));
      if (!status.empty()) o.status = std::stoi(status);
      outcomes.push_back(std::move(o));
    }
    return std::nullopt;
  }

  std::string SandboxLog() const { return ReadFile(dir_ / "sandbox.log"); }

 private:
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
    if (auto why = NamespaceUnavailable()) GTEST_SKIP() << *why;
  }

  // Runs the steps in one scenario and checks each outcome.
  void Check(const std::vector<std::string>& sandbox_args, const std::vector<Expect>& table) {
    Scenario scenario(sandbox_args);
    std::vector<Step> steps;
    for (const Expect& e : table) steps.push_back(e.step);
    std::vector<Outcome> outcomes;
    if (auto failure = scenario.Run(steps, outcomes)) {
      FAIL() << *failure << "\nsandbox log:\n" << scenario.SandboxLog();
    }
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

// `get` has found the variant, obtained a token and the download reference, and started the
// transfer from the built-in file host, where nothing listens inside the namespace: the
// transfer shows why and the command ends with status 1.
Matcher<const std::string&> HandOff() {
  return AllOf(
      StartsWith("Downloading model from "),
      EndsWith(std::string(" to directory: ") + TARN_FINAL_DIR + "\n\n" + kNetwork + "\n"));
}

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

TEST_F(IsolatedCatalogue, GetSelectsTheVariantAndHandsItsFileToTheTransfer) {
  auto get = [](std::string model, std::string precision, std::string chipset,
                std::string backend) {
    return Tarn({"get", "-m", model, "-p", precision, "-c", chipset, "-b", backend});
  };
  const Step yolov6l = get("yolov6l", "fp16", "qcs8550", "qnn2.23");
  Check({"--user", "alice:secret"},
        {
            {yolov6l, Is("Invalid account, please login\n"), 1},
            {Tarn({"login", "-u", "alice", "-p", "secret"}), Is("Login successfully.\n")},
            {yolov6l, HandOff(), 1},
            // Case does not matter, and the chipset may be the end of the SoC name.
            {get("YOLOv6L", "FP16", "8550", "QNN2.23"), HandOff(), 1},
            {get("Qwen2.5-VL-3B-Instruct (392x392)", "W4A16", "Qualcomm QCS8550", "QNN2.36"),
             HandOff(), 1},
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
  Check({}, table);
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
