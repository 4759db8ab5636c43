// The program opens libcurl and libcrypto when a command needs them. Where one cannot be
// loaded, or is too old, such a command says so in one line, naming the library and what to
// install, ends with status 1, and neither prompts nor sends anything; the loader's own text
// never shows, and nothing crashes. Commands that need no library are untouched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tarn {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr const char* kInstallCurl =
    "install libcurl 7.68 or newer (Debian, Ubuntu: the package libcurl4)\n";

// Every command that makes a request; each gets as far as it would go without typing.
const std::vector<std::vector<std::string>> kNetworkCommands = {
    {"list"},
    {"list", "yolo"},
    {"login"},
    {"login", "-u", "alice", "-p", "secret"},
    {"get", "-m", "yolov6l", "-p", "fp16", "-c", "qcs8550", "-b", "qnn2.23"},
    {"node", "-l"},
    {"node", "-u", "10.0.0.5", "-k", "KEY"},
};

// tarn with LD_LIBRARY_PATH at `dir`, whose libcurl.so.4 the loader then finds first.
testing::ProcessResult TarnWith(const fs::path& dir, const std::vector<std::string>& args) {
  testing::ProcessOptions options;
  options.env = {"LD_LIBRARY_PATH=" + dir.string()};
  return testing::RunProcess(TARN_BINARY, args, options);
}

TEST(Libraries, AnUnusableOrTooOldLibcurlIsOneLineSayingWhatToInstall) {
  const testing::TempDir broken("tarn-libraries");
  std::ofstream(fs::path(broken.path()) / "libcurl.so.4") << "not a shared library";
  struct Case {
    const char* name;
    fs::path dir;
    std::string line;
  };
  for (const Case& c : {
           Case{"no library at all", broken.path(),
                std::string("cannot load libcurl.so.4: ") + kInstallCurl},
           Case{"libcurl 7.58", TARN_OLD_LIBCURL_DIR,
                std::string("libcurl.so.4 is libcurl 7.58.0, older than 7.68: ") + kInstallCurl},
       }) {
    for (const auto& args : kNetworkCommands) {
      SCOPED_TRACE(std::string(c.name) + ": tarn " + ::testing::PrintToString(args));
      const auto r = TarnWith(c.dir, args);
      EXPECT_EQ(r.out, c.line);
      // Nothing else: no prompt, no network text.
      EXPECT_THAT(r.err, IsEmpty());
      EXPECT_EQ(r.status, 1);
    }
  }
}

TEST(Libraries, CommandsThatNeedNoLibraryRunWithoutThem) {
  const testing::TempDir broken("tarn-libraries");
  std::ofstream(fs::path(broken.path()) / "libcurl.so.4") << "not a shared library";
  std::ofstream(fs::path(broken.path()) / "libcrypto.so.3") << "not a shared library";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"--version"}, {"completion", "bash"}, {"__complete", ""}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const auto r = TarnWith(broken.path(), args);
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("libcrypto")));
    EXPECT_THAT(r.out + r.err, ::testing::Not(IsEmpty()));
  }
}

}  // namespace
}  // namespace tarn
