// tarn-gen-docs OUT-DIR DATE
// Writes tarn's completion scripts (tarn.bash, _tarn, tarn.fish) and manual page (tarn.1) into
// OUT-DIR. It runs on the build machine, also when tarn itself is built for another one.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "tarn/build_config.h"
#include "tools/gen-docs/docs.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& content) {
  // Written beside the target and renamed, so an interrupted build never leaves a truncated
  // file that looks up to date.
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out) {
      std::cerr << "tarn-gen-docs: cannot write " << tmp.string() << '\n';
      return false;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::cerr << "tarn-gen-docs: cannot rename " << tmp.string() << ": " << ec.message() << '\n';
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: tarn-gen-docs OUT-DIR DATE\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);

  const struct {
    const char* shell;
    const char* file;
  } scripts[] = {{"bash", "tarn.bash"}, {"zsh", "_tarn"}, {"fish", "tarn.fish"}};
  for (const auto& s : scripts) {
    const std::string script = tarn::docs::CompletionScript(s.shell);
    if (script.empty()) {
      std::cerr << "tarn-gen-docs: no " << s.shell << " completion script\n";
      return 1;
    }
    if (!Write(dir / s.file, script)) return 1;
  }

  tarn::cmd::FlagValues flags;
  const auto root = tarn::docs::UserTree(flags);
  const tarn::docs::PageFacts facts{
      .date = argv[2],
      .final_dir = TARN_FINAL_DIR,
      .agent = std::string(TARN_AGENT_HOST) + ":" + TARN_AGENT_PORT,
  };
  return Write(dir / "tarn.1", tarn::docs::ManPage(*root, facts)) ? 0 : 1;
}
