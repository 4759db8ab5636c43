// The completion scripts loaded into real shells, which call the built binary for candidates.
// Each shell runs in a scratch directory holding one subdirectory and one file, so file and
// directory completion show whether the directive bits were honoured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using testing::ProcessOptions;
using testing::ProcessResult;
using testing::RunProcess;

bool Installed(const std::string& shell) {
  return access(shell.c_str(), X_OK) == 0;
}

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "onlydir");
    std::ofstream(dir_ / "afile") << "x";
    const std::string bin_dir = fs::path(TARN_BINARY).parent_path().string();
    options_.cwd = dir_.string();
    options_.env = {"PATH=" + bin_dir + ":/usr/bin:/bin", "HOME=" + dir_.string()};
  }

  // Writes the program's script for `shell` to `file` in the scratch directory.
  std::string Script(const std::string& shell, const std::string& file) {
    const ProcessResult r = RunProcess(TARN_BINARY, {"completion", shell});
    EXPECT_EQ(r.status, 0);
    std::ofstream(dir_ / file) << r.out;
    return (dir_ / file).string();
  }

  ProcessResult Shell(const std::string& shell, const std::vector<std::string>& args) {
    return RunProcess(shell, args, options_);
  }

  const testing::TempDir tmp_{"tarn-completion"};
  const fs::path dir_ = tmp_.path();
  ProcessOptions options_;
};

// What bash puts in COMPREPLY for a line, the cursor at its end, as a TAB would.
constexpr const char* kBashDriver = R"(
source "$1"
line=$2
COMP_LINE=$line COMP_POINT=${#line} COMP_TYPE=${3:-9}
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=('')
[[ $line == *= ]] && { COMP_WORDS[-1]=${COMP_WORDS[-1]%=}; COMP_WORDS+=('='); }
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
registered=$(complete -p tarn) || exit 3
fn=${registered#*-F }
fn=${fn%% *}
COMPREPLY=()
"$fn" tarn "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
)";

TEST_F(ShellCompletion, BashOffersWhatTheProgramAnswers) {
  if (!Installed("/bin/bash")) GTEST_SKIP() << "bash is not installed";
  const std::string script = Script("bash", "tarn.bash");
  struct Case {
    std::string line;
    std::string candidates;
  } const cases[] = {
      {"tarn g", "get\n"},
      {"tarn ", "completion\nget\nhelp\nlist\nlogin\nnode\n"},
      {"tarn get --", "--backend\n--chipset\n--help\n--local-dir\n--model\n--precision\n"},
      {"tarn get -m yolo --m", "\n"},  // already given
      {"tarn get -d ", "onlydir\n"},   // directories only
      {"tarn get --local-dir=", "onlydir\n"},
      {"tarn node -t ", "\n"},  // no file names
      {"tarn help completion b", "bash\n"},
      {"tarn foo ", "\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult r =
        Shell("/bin/bash", {"--norc", "--noprofile", "-c", kBashDriver, "driver", script, c.line});
    EXPECT_EQ(r.status, 0) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, c.candidates) << c.line;
  }
  // Listing (a second TAB) shows the descriptions beside several candidates.
  const ProcessResult listed = Shell(
      "/bin/bash", {"--norc", "--noprofile", "-c", kBashDriver, "driver", script, "tarn l", "63"});
  EXPECT_EQ(listed.out,
            "list   (List available models in Granary)\n"
            "login  (Login to Granary using your account)\n");
}

TEST_F(ShellCompletion, FishOffersCandidatesWithDescriptions) {
  if (!Installed("/usr/bin/fish")) GTEST_SKIP() << "fish is not installed";
  const std::string script = Script("fish", "tarn.fish");
  struct Case {
    std::string line;
    std::string candidates;
  } const cases[] = {
      {"tarn g", "get\tDownload models from the Granary\n"},
      {"tarn help completion p", "powershell\tGenerate the autocompletion script for powershell\n"},
      {"tarn get --pre",
       "--precision\t(required) model precision. Use 'tarn list' to check available precision "
       "(case-insensitive)\n"},
      {"tarn get -d o", "onlydir/\n"},
      {"tarn get --local-dir=o", "--local-dir=onlydir/\n"},
      {"tarn node -t ", ""},
      {"tarn list -- ", ""},
  };
  for (const Case& c : cases) {
    const ProcessResult r =
        Shell("/usr/bin/fish",
              {"--no-config", "-c", "source $argv[1]; complete -C$argv[2]", script, c.line});
    EXPECT_EQ(r.status, 0) << c.line << "\n" << r.err;
    EXPECT_EQ(r.out, c.candidates) << c.line;
  }
  // Without descriptions the script asks the program for bare candidates.
  const ProcessResult bare_script =
      RunProcess(TARN_BINARY, {"completion", "fish", "--no-descriptions"});
  std::ofstream(dir_ / "bare.fish") << bare_script.out;
  const ProcessResult bare = Shell(
      "/usr/bin/fish",
      {"--no-config", "-c", "source $argv[1]; complete -C'tarn g'", (dir_ / "bare.fish").string()});
  EXPECT_EQ(bare.out, "get\n");
}

// zsh completes only inside its line editor, so the driver runs an interactive zsh on a
// pseudo-terminal (zpty), types the line and a key bound to complete-word, and records the
// edited line. The wait is for the record to appear, bounded so a broken script cannot hang.
constexpr const char* kZshDriver = R"(
zmodload zsh/zpty || exit 3
zpty z zsh -f -i
zpty -w z "fpath=($1 \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "__probe() { zle complete-word; print -r -- \"[\$BUFFER]\" > $3; }; zle -N __probe; bindkey '^X' __probe"
zpty -w -n z "$2"$'\x18'
for i in {1..300}; do [[ -s $3 ]] && break; sleep 0.1; done
zpty -d z
cat $3
)";

TEST_F(ShellCompletion, ZshCompletesInItsLineEditor) {
  if (!Installed("/usr/bin/zsh")) GTEST_SKIP() << "zsh is not installed";
  fs::create_directory(dir_ / ".functions");  // hidden: not a candidate itself
  const std::string script = Script("zsh", ".functions/_tarn");
  struct Case {
    std::string line;
    std::string edited;
  } const cases[] = {
      {"tarn g", "[tarn get ]\n"},
      {"tarn get --loc", "[tarn get --local-dir ]\n"},
      {"tarn get -d ", "[tarn get -d onlydir/]\n"},
      {"tarn get --local-dir=o", "[tarn get --local-dir=onlydir/]\n"},
      {"tarn node -t ", "[tarn node -t ]\n"},
      {"tarn help completion f", "[tarn help completion fish ]\n"},
      {"tarn completion bash --no", "[tarn completion bash --no-descriptions ]\n"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string record = (dir_ / (".record" + std::to_string(n++))).string();
    const ProcessResult r = Shell("/usr/bin/zsh", {"-f", "-c", kZshDriver, "driver",
                                                   (dir_ / ".functions").string(), c.line, record});
    EXPECT_EQ(r.out, c.edited) << c.line << "\n" << r.err;
  }
}

TEST_F(ShellCompletion, PowershellScriptCallsTheProgram) {
  // powershell cannot be installed here; check the script's contract with the program.
  const ProcessResult r = RunProcess(TARN_BINARY, {"completion", "powershell"});
  EXPECT_NE(r.out.find("Register-ArgumentCompleter -CommandName 'tarn' -Native"),
            std::string::npos);
  EXPECT_NE(r.out.find("& $program __complete @arguments"), std::string::npos);
  const ProcessResult bare =
      RunProcess(TARN_BINARY, {"completion", "powershell", "--no-descriptions"});
  EXPECT_NE(bare.out.find("& $program __completeNoDesc @arguments"), std::string::npos);
}

}  // namespace
}  // namespace tarn
