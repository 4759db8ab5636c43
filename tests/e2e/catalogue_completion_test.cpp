// Catalogue values completed by real bash, zsh and fish on a pseudo-terminal, as a user
// presses TAB: the completion scripts call the program (the test front door, named tarn on
// PATH) against a stand-in agent and model service, or against the sandbox.
//
// What a completion put on the line is read back by running the line with printf '<%s>\n' in
// front of it, so each word the shell would pass shows on a line of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/agent.h"
#include "support/model_service.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::ModelRow;
using testing::PtyOptions;
using testing::PtyProcess;
using testing::Reply;

const std::vector<ModelRow> kCatalogue = {
    {"yolov6l",
     {{"fp16", "Qualcomm QCS8550", "qnn2.23", 1}, {"int8", "Qualcomm QCS6490", "qnn2.23", 2}}},
    {"yolov8n", {{"int8", "Rockchip RK3588", "rknn2.1", 3}}},
    {"Qwen2.5-VL-3B-Instruct (392x392)", {{"w4a16", "Qualcomm QCS8550", "QNN2.36", 4}}},
    {"it's \"quoted\"", {{"fp 16", "Vendor's \"X\"", "be\"1", 5}}},
};

struct Shell {
  std::string name;
  std::string path;
  std::vector<std::string> args;
  std::string load;  // the command that loads tarn's completion
};

const Shell kShells[] = {
    {"bash", "/bin/bash", {"--norc", "--noprofile", "-i"}, "source ./tarn.bash"},
    {"zsh",
     "/usr/bin/zsh",
     {"-f", "-i"},
     "fpath=($PWD/.functions $fpath); autoload -Uz compinit; compinit -u -D"},
    {"fish", "/usr/bin/fish", {"--no-config", "-i"}, "source ./tarn.fish"},
};

// What a line of terminal output leaves visible: the text after its last carriage return,
// without escape sequences (colours, title, bracketed-paste mode).
std::string Visible(const std::string& line) {
  const std::size_t cr = line.rfind('\r');
  const std::string text = cr == std::string::npos ? line : line.substr(cr + 1);
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\x1b') {
      out += text[i];
      continue;
    }
    if (i + 1 >= text.size()) break;
    const char kind = text[++i];
    if (kind == '[') {  // CSI: parameters up to a final letter
      while (++i < text.size() && !(text[i] >= '@' && text[i] <= '~')) {
      }
    } else if (kind == ']') {  // OSC: up to BEL or ESC backslash
      while (++i < text.size() && text[i] != '\a' && text[i] != '\x1b') {
      }
      if (i < text.size() && text[i] == '\x1b') ++i;
    } else if (kind == '(' || kind == ')') {
      ++i;  // character set selection
    }
  }
  return out;
}

// An interactive shell on a pseudo-terminal, driven key by key.
class Session {
 public:
  Session(const Shell& shell, const fs::path& dir, const std::vector<std::string>& env) {
    PtyOptions options;
    options.columns = 200;
    options.env = env;
    options.unset = {"PROMPT_COMMAND", "EDITOR", "VISUAL", "ENV", "BASH_ENV", "ZDOTDIR"};
    // The shells take no directory to start in; a plain sh changes into it first.
    std::vector<std::string> args{"-c", "cd \"$0\" && exec \"$@\"", dir.string(), shell.path};
    args.insert(args.end(), shell.args.begin(), shell.args.end());
    pty_ = std::make_unique<PtyProcess>("/bin/sh", args, options);
    Run(shell.load);
  }

  // Runs a command line and waits until it has finished; gives what the terminal showed from
  // `from` on (by default, from now).
  std::string Run(const std::string& command, std::size_t from = std::string::npos) {
    if (from == std::string::npos) from = pty_->Text().size();
    // The marker as typed differs from the marker printed, so only the output matches.
    const std::string n = std::to_string(++marks_);
    pty_->Type(command + "; echo end-\"" + n + "\"\r");
    if (!pty_->WaitFor("end-" + n + "\r\n")) return "(no end mark) " + pty_->Text().substr(from);
    const std::string text = pty_->Text();
    const std::size_t at = text.find("end-" + n + "\n", from);
    return text.substr(from, at == std::string::npos ? std::string::npos : at - from);
  }

  // Types `line` and TAB, then runs the completed line with printf in front; gives the words.
  std::string Complete(const std::string& line) {
    const std::size_t from = pty_->Text().size();
    pty_->Type(line + "\t");
    pty_->Type("\x01printf '<%s>\\n' \r");
    const std::string out = Run("true", from);
    std::string words;
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string line = Visible(out.substr(start, end - start));
      if (line.size() >= 2 && line.front() == '<' && line.back() == '>') words += line + " ";
    }
    return words;
  }

  // Types `line` and TABs; true when every value came up on the screen (a list, a menu or
  // the line itself). The line is dropped afterwards.
  bool Shows(const std::string& line, const std::vector<std::string>& values) {
    const std::size_t from = pty_->Text().size();
    // bash lists only at a TAB that changed nothing; the first may insert a common prefix.
    pty_->Type(line);
    for (int i = 0; i < 3; ++i) {
      pty_->Type("\t");
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    bool all = true;
    for (const auto& v : values) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (pty_->Text().find(v, from) == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      all = all && pty_->Text().find(v, from) != std::string::npos;
    }
    pty_->Type("\x03");
    Run("true");
    return all;
  }

  std::string Screen() const { return pty_->Text(); }

 private:
  std::unique_ptr<PtyProcess> pty_;
  int marks_ = 0;
};

class CatalogueShells : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "bin");
    fs::create_symlink(TARN_HARNESS, dir_ / "bin" / "tarn");
    // Offered only if file names were wrongly allowed.
    std::ofstream(dir_ / "yonder.txt") << "x";
    fs::create_directory(dir_ / ".functions");
    WriteScript("bash", dir_ / "tarn.bash");
    WriteScript("fish", dir_ / "tarn.fish");
    WriteScript("zsh", dir_ / ".functions" / "_tarn");
    agent_.ServeEndpoints("http://127.0.0.1:1", models_.url());
    models_.Catalogue(kCatalogue);
  }

  void WriteScript(const std::string& shell, const fs::path& file) {
    const auto r = testing::RunProcess(TARN_HARNESS, {"completion", shell});
    ASSERT_EQ(r.status, 0);
    std::ofstream(file) << r.out;
  }

  std::vector<std::string> Env(int agent_port) const {
    return {"PATH=" + (dir_ / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir_.string(),
            "TERM=xterm", "PS1=$ ", "TARN_TEST_AGENT_PORT=" + std::to_string(agent_port)};
  }

  const testing::TempDir tmp_{"tarn-values"};
  const fs::path dir_ = tmp_.path();
  testing::ModelService models_;
  testing::Agent agent_;
};

TEST_F(CatalogueShells, ValuesReachTheLineAsOneWord) {
  struct Case {
    std::string line;
    std::string words;
  } const cases[] = {
      {"tarn get -m qw", "<tarn> <get> <-m> <Qwen2.5-VL-3B-Instruct (392x392)> "},
      {"tarn get -m \"Qw", "<tarn> <get> <-m> <Qwen2.5-VL-3B-Instruct (392x392)> "},
      {"tarn get -m YOLOV8", "<tarn> <get> <-m> <yolov8n> "},
      {"tarn list it", "<tarn> <list> <it's \"quoted\"> "},
      // Values narrowed by earlier words that themselves carry quoting.
      {"tarn get -m it\\'s\\ \\\"quoted\\\" -c V",
       "<tarn> <get> <-m> <it's \"quoted\"> <-c> <Vendor's \"X\"> "},
      {"tarn get -m 'qwen2.5-vl-3b-instruct (392x392)' -b q",
       "<tarn> <get> <-m> <qwen2.5-vl-3b-instruct (392x392)> <-b> <QNN2.36> "},
      {"tarn get -m yolov6l -p int8 -c qualcomm",
       "<tarn> <get> <-m> <yolov6l> <-p> <int8> <-c> <Qualcomm QCS6490> "},
      {"tarn get -m yolov6l -p fp16 -c qcs",
       "<tarn> <get> <-m> <yolov6l> <-p> <fp16> <-c> <QCS8550> "},
  };
  for (const Shell& shell : kShells) {
    if (access(shell.path.c_str(), X_OK) != 0) continue;
    Session s(shell, dir_, Env(agent_.port()));
    for (const Case& c : cases) {
      EXPECT_EQ(s.Complete(c.line), c.words) << shell.name << ": " << c.line << "\n" << s.Screen();
    }
  }
}

TEST_F(CatalogueShells, AFailureLeavesTheLineAndTheScreenAlone) {
  models_.Catalogue(Reply{.body = "<html>busy</html>", .content_type = "text/html"});
  for (const Shell& shell : kShells) {
    if (access(shell.path.c_str(), X_OK) != 0) continue;
    Session s(shell, dir_, Env(agent_.port()));
    EXPECT_EQ(s.Complete("tarn get -m yo"), "<tarn> <get> <-m> <yo> ") << shell.name;
    EXPECT_EQ(s.Complete("tarn get -m yolov6l -p "), "<tarn> <get> <-m> <yolov6l> <-p> ")
        << shell.name;
    const std::string screen = s.Screen();
    EXPECT_EQ(screen.find("Unable"), std::string::npos) << shell.name << "\n" << screen;
    EXPECT_EQ(screen.find("Completion ended"), std::string::npos) << shell.name << "\n" << screen;
  }
}

// The sandbox as the demo runs it, with its own built-in catalogue.
TEST(CatalogueShellsWithSandbox, CompleteModelsAndPrecisionsFromItsCatalogue) {
  PtyProcess sandbox(TARN_SANDBOX, {"--agent-port", "0", "--quiet"});
  ASSERT_TRUE(sandbox.WaitFor("files http://")) << sandbox.Text();
  const std::string text = sandbox.Text();
  const std::size_t at = text.find("agent http://127.0.0.1:");
  ASSERT_NE(at, std::string::npos) << text;
  const int port = std::stoi(text.substr(at + std::string("agent http://127.0.0.1:").size()));

  const testing::TempDir tmp("tarn-sandbox-values");
  const fs::path dir = tmp.path();
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / ".functions");
  fs::create_symlink(TARN_HARNESS, dir / "bin" / "tarn");
  for (const auto& [shell, file] : {std::pair<std::string, fs::path>{"bash", "tarn.bash"},
                                    {"fish", "tarn.fish"},
                                    {"zsh", ".functions/_tarn"}}) {
    std::ofstream(dir / file) << testing::RunProcess(TARN_HARNESS, {"completion", shell}).out;
  }
  const std::vector<std::string> env = {"PATH=" + (dir / "bin").string() + ":/usr/bin:/bin",
                                        "HOME=" + dir.string(), "TERM=xterm", "PS1=$ ",
                                        "TARN_TEST_AGENT_PORT=" + std::to_string(port)};
  for (const Shell& shell : kShells) {
    if (access(shell.path.c_str(), X_OK) != 0) continue;
    Session s(shell, dir, env);
    EXPECT_TRUE(s.Shows("tarn get -m yo", {"yolov6l", "yolov8n"})) << shell.name << s.Screen();
    EXPECT_TRUE(s.Shows("tarn get -m yolov6l -p ", {"fp16", "int8"})) << shell.name << s.Screen();
    EXPECT_EQ(s.Complete("tarn get -m yolov6"), "<tarn> <get> <-m> <yolov6l> ") << shell.name;
  }
}

}  // namespace
}  // namespace tarn
