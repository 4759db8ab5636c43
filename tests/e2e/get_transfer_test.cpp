// `get` as a user runs it: the harness binary as a child on a pseudo-terminal or with its
// output redirected, against stand-ins on loopback; Ctrl-C mid-way, a narrow terminal, and a
// disk that fills up.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/file_host.h"
#include "support/get_world.h"
#include "support/process.h"
#include "support/pty.h"
#include "support/temp_dir.h"

namespace {

namespace stdfs = std::filesystem;
using tarn::testing::FileHost;
using tarn::testing::FileReply;
using tarn::testing::Entries;

// Lines of what was shown, each with the cursor-up-and-erase sequences in front removed.
std::vector<std::string> ShownLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (line.starts_with("\x1b[A\x1b[K")) line.erase(0, 6);
    lines.push_back(line);
  }
  return lines;
}

class GetProcessTest : public tarn::testing::GetWorld {
 protected:
  GetProcessTest() : GetWorld("tarn-get-e2e") {}
};

// A trickle keeps the transfer going for a while: about 2 MiB at 64 KiB per 50 ms.
const FileReply kTrickle{
    .size = 2 << 20, .piece = 64 << 10, .pause = std::chrono::milliseconds(50)};

TEST_F(GetProcessTest, CtrlCMidWayRemovesThePartialFileAndEndsAsInterrupted) {
  files_.Serve(kFilePath, kTrickle);
  const std::string dir = root_ + "/dl";
  tarn::testing::PtyProcess p(TARN_HARNESS, Args(dir), {.env = Env()});
  ASSERT_TRUE(p.WaitFor("Downloading [model.zip] ...")) << p.Text();
  ASSERT_EQ(Entries(dir).size(), 1u);  // the temporary file, while it fills
  p.Type("\x03");
  const auto exit = p.Wait();
  EXPECT_EQ(exit.signal(), SIGINT) << p.Text();
  EXPECT_TRUE(Entries(dir).empty()) << Entries(dir)[0];
  EXPECT_TRUE(p.Text().ends_with("\n")) << p.Text();
  EXPECT_EQ(p.Text().find("Download complete!"), std::string::npos);
  EXPECT_TRUE(agent_.server().requests("POST", "/api/v1/gr/rename").empty());
}

TEST_F(GetProcessTest, TermDuringTheStagedDownloadMovesNothing) {
  files_.Serve(kFilePath, kTrickle);
  auto env = Env();
  tarn::testing::PtyProcess p(TARN_HARNESS, Args(), {.env = env});
  ASSERT_TRUE(p.WaitFor("Downloading [model.zip] ...")) << p.Text();
  ::kill(p.pid(), SIGTERM);
  EXPECT_EQ(p.Wait().signal(), SIGTERM);
  EXPECT_TRUE(Entries(root_ + "/home/.cache/granary").empty());
  EXPECT_TRUE(agent_.server().requests("POST", "/api/v1/gr/rename").empty());
}

TEST_F(GetProcessTest, ANarrowTerminalCutsEveryTrackerLine) {
  files_.Serve(kFilePath,
               {.size = 1 << 20, .piece = 128 << 10, .pause = std::chrono::milliseconds(100)});
  tarn::testing::PtyProcess p(TARN_HARNESS, Args(root_ + "/dl"), {.env = Env(), .columns = 40});
  const auto exit = p.Wait();
  ASSERT_EQ(exit.code(), 0) << p.Text();
  int trackers = 0;
  for (const auto& line : ShownLines(p.Text())) {
    if (!line.starts_with("Downloading [")) continue;
    ++trackers;
    EXPECT_EQ(line.size(), 40u) << line;
  }
  EXPECT_GE(trackers, 2) << p.Text();  // at least one live line and the finished one
}

TEST_F(GetProcessTest, RedirectedOutputIsNotCutAndKeepsTheEscapes) {
  files_.Serve(kFilePath,
               {.size = 1 << 20, .piece = 128 << 10, .pause = std::chrono::milliseconds(100)});
  const auto r = tarn::testing::RunProcess(TARN_HARNESS, Args(root_ + "/dl"), {.env = Env()});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("\x1b[A\x1b[K"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Downloading [model.zip] ... done! [1.05MB in "), std::string::npos);
  for (const auto& line : ShownLines(r.out)) {
    if (line.starts_with("Downloading [model.zip] ... ") && line.find('%') != std::string::npos) {
      EXPECT_GT(line.size(), 80u) << line;  // the whole line, with bar and figures
    }
  }
  EXPECT_TRUE(r.out.ends_with("\nDownload complete!\n")) << r.out;
}

// A small tmpfs in a private mount namespace fills up mid-way.
TEST_F(GetProcessTest, ADiskThatFillsUpFailsTheDownloadAndLeavesNothing) {
  if (tarn::testing::RunProcess("/usr/bin/unshare", {"--mount", "true"}).status != 0) {
    GTEST_SKIP() << "no private mount namespace here";
  }
  files_.Serve(kFilePath, {.size = 4 << 20});
  const std::string dir = root_ + "/small";
  stdfs::create_directories(dir);
  std::string cmd = "mount -t tmpfs -o size=1m tmpfs " + dir + " || exit 99; \"$0\"";
  for (const auto& a : Args(dir)) cmd += " '" + a + "'";
  cmd += "; echo \"status=$?\"; ls -A " + dir;
  const auto r = tarn::testing::RunProcess(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "/bin/sh", "-c", cmd, TARN_HARNESS}, {.env = Env()});
  ASSERT_NE(r.status, 99) << r.out << r.err;
  EXPECT_NE(r.out.find("\nDownload failed. error:  write " + dir +
                       "/model.zip: no space left on device\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("fail!"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("status=1\n")) << r.out;  // and `ls -A` listed nothing
  EXPECT_EQ(r.out.find("Download complete!"), std::string::npos);
}

}  // namespace
