// `get` end to end in-process: the real command tree and services in the world of GetWorld
// (a stand-in agent, authentication service, model service and file host), writing into its
// temporary directory.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "pkg/service/transfer.h"
#include "pkg/utils/errors.h"
#include "support/fake_clock.h"
#include "support/faulty_disk.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/json_text.h"
#include "support/program.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

namespace service = tarn::service;
namespace stdfs = std::filesystem;

constexpr const char* kRenamePath = "/api/v1/gr/rename";

// The real disk, recording the renames and directory syncs made through it, in order, each
// sync with whether the agent had been asked to move the file by then.
class RecordingDisk : public FaultyDisk {
 public:
  std::function<bool()> moved;

  tarn::Result<void> Rename(const std::string& a, const std::string& b) override {
    Note("rename " + b);
    return FaultyDisk::Rename(a, b);
  }
  tarn::Result<void> SyncDir(const std::string& d) override {
    Note("sync " + d + (moved && moved() ? " after the move" : ""));
    return FaultyDisk::SyncDir(d);
  }
  // What came after the rename that put `target` in place.
  std::vector<std::string> After(const std::string& target) const {
    std::lock_guard lock(mu_);
    const auto at = std::find(calls_.begin(), calls_.end(), "rename " + target);
    if (at == calls_.end()) return {"no rename of " + target};
    return {at + 1, calls_.end()};
  }

 private:
  // Records are written on a thread of their own.
  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

std::size_t Count(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

// The process's HOME and working directory are moved into the world's directory for each test
// and put back after it.
class GetTransferTest : public GetWorld {
 protected:
  GetTransferTest() : GetWorld("tarn-get") {}

  void SetUp() override {
    home_ = root_ + "/home";
    final_ = root_ + "/final";
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    saved_cwd_ = stdfs::current_path();
    stdfs::current_path(root_);

    // The stand-in agent does not move anything: it notes what the staged file held when the
    // move was asked for.
    agent_.server().On("POST", kRenamePath, [this](const RecordedRequest& r) {
      const std::string src = r.body.substr(8, r.body.find("\",\"dst\"") - 8);
      held_at_move_ = ReadFile(src);
      return move_reply_;
    });
    p_ = MakeProgram(files_.url());
  }

  void TearDown() override {
    stdfs::current_path(saved_cwd_);
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  // A program of the world's settings, its files fetched from file_host.
  std::unique_ptr<Program> MakeProgram(const std::string& file_host) {
    service::Settings s = Settings();
    s.file_host_url = file_host;
    return std::make_unique<Program>(s);
  }

  std::string Banner(const std::string& dir) const {
    return "Downloading model from " + models_.url() + " to directory: " + dir + "\n\n";
  }

  std::vector<RecordedRequest> Moves() { return agent_.server().requests("POST", kRenamePath); }

  std::unique_ptr<Program> p_;
  std::string home_, final_;
  std::optional<std::string> saved_home_;
  stdfs::path saved_cwd_;
  std::string held_at_move_;
  Reply move_reply_{200, R"({"code":200,"msg":"success"})"};
};

TEST_F(GetTransferTest, DefaultLocationStagesUnderHomeAndAsksTheAgentToMove) {
  const std::int64_t size = (3 << 20) + 5;
  files_.Serve(kFilePath, {.size = size});
  ASSERT_EQ(p_->Run(Args()), 0) << p_->out.str();
  const std::string out = p_->out.str();
  EXPECT_TRUE(out.starts_with(Banner(final_))) << out;
  EXPECT_EQ(Count(out, "Downloading [model.zip] ... done! [3.15MB in "), 1u) << out;
  EXPECT_TRUE(out.ends_with("]\n\nDownload complete!\n")) << out;

  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].body, "{\"src\":" + JsonQuote(home_ + "/.cache/granary/model.zip") +
                               ",\"dst\":" + JsonQuote(final_ + "/model.zip") + "}");
  EXPECT_EQ(moves[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(held_at_move_ == FileHost::Content(size)) << "the staged file was incomplete";
  // Moved away: the staging directory keeps nothing, not even a temporary file.
  EXPECT_TRUE(Entries(home_ + "/.cache/granary").empty());

  const auto got = files_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, kFilePath);
  EXPECT_FALSE(got[0].HasHeader("Accept-Encoding"));
}

TEST_F(GetTransferTest, LocalDirectoryIsWrittenDirectlyWithoutAMove) {
  struct Case {
    std::string dir;     // as typed
    std::string banner;  // as shown
    std::string lands;   // where the file is
    bool chunked;
  };
  const Case cases[] = {
      {"./models/", "models", root_ + "/models", false},
      {root_ + "/abs/", root_ + "/abs/", root_ + "/abs", false},
      {"a/../b//c", "b/c", root_ + "/b/c", true},  // no declared length
  };
  for (const auto& c : cases) {
    const std::int64_t size = 700001;
    files_.Serve(kFilePath, {.size = size, .chunked = c.chunked});
    ASSERT_EQ(p_->Run(Args(c.dir)), 0) << c.dir << "\n" << p_->out.str();
    const std::string out = p_->out.str();
    EXPECT_TRUE(out.starts_with(Banner(c.banner))) << out;
    EXPECT_TRUE(out.find("Downloading [model.zip] ... done! [700.00KB in ") != std::string::npos)
        << out;
    EXPECT_TRUE(out.ends_with("\nDownload complete!\n")) << out;
    EXPECT_EQ(Entries(c.lands), std::vector<std::string>{"model.zip"}) << c.dir;
    EXPECT_TRUE(ReadFile(c.lands + "/model.zip") == FileHost::Content(size)) << c.dir;
  }
  EXPECT_TRUE(Moves().empty());
  EXPECT_FALSE(stdfs::exists(home_));
}

// The directories a download made are durable once the file is: each one's entry is synced in
// its parent after the file is in place, before the agent is asked to move it.
TEST_F(GetTransferTest, TheDirectoriesADownloadMadeAreSyncedInTheirParents) {
  const std::string staging = home_ + "/.cache/granary";
  stdfs::create_directories(root_ + "/there");
  struct Case {
    const char* what;
    std::string dir;    // -d, "" for the staging directory
    std::string lands;  // where the file is put in place
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a/b/c, none of them there",
       root_ + "/a/b/c",
       root_ + "/a/b/c",
       {"sync " + root_ + "/a/b/c", "sync " + root_, "sync " + root_ + "/a",
        "sync " + root_ + "/a/b"}},
      {"a directory that is there",
       root_ + "/there",
       root_ + "/there",
       {"sync " + root_ + "/there"}},
      {"the staging directory of a new home",
       "",
       staging,
       {"sync " + staging, "sync " + root_, "sync " + home_, "sync " + home_ + "/.cache"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    files_.Serve(kFilePath, {.size = 5000});
    RecordingDisk disk;
    disk.moved = [this] { return !Moves().empty(); };
    Program p(Settings(), {}, disk);
    ASSERT_EQ(p.Run(Args(c.dir)), 0) << p.out.str();
    EXPECT_EQ(disk.After(c.lands + "/model.zip"), c.after);
    EXPECT_EQ(Moves().size(), c.dir.empty() ? 1u : 0u);
  }
}

// One clock times the transfer, its tracker and the renderer that draws it: with a clock that
// stands still, the last line took no time and shows no speed. It stands before any real
// time, so that a line drawn at the real time would show one.
TEST_F(GetTransferTest, OneClockTimesTheTransferAndItsProgressLine) {
  files_.Serve(kFilePath, {.size = 700001});
  FakeClock clock(tarn::TimePoint{} + std::chrono::nanoseconds(1));
  Program p(Settings(), {}, fs::RealDisk(), clock);
  ASSERT_EQ(p.Run(Args(root_ + "/dl")), 0) << p.out.str();
  EXPECT_NE(p.out.str().find("Downloading [model.zip] ... done! [700.00KB in 0s]\n"),
            std::string::npos)
      << p.out.str();
}

TEST_F(GetTransferTest, WithoutHomeTheFileIsStagedHereAndNamedWhole) {
  ::unsetenv("HOME");
  files_.Serve(kFilePath, {.size = 1000});
  ASSERT_EQ(p_->Run(Args()), 0) << p_->out.str();
  const auto moves = Moves();
  ASSERT_EQ(moves.size(), 1u);
  EXPECT_EQ(moves[0].body, "{\"src\":" + JsonQuote(root_ + "/model.zip") +
                               ",\"dst\":" + JsonQuote(final_ + "/model.zip") + "}");
  EXPECT_TRUE(held_at_move_ == FileHost::Content(1000));
}

// Every failure of the file host shows its one line; the good file already in place stays
// as it was, nothing is left beside it, nothing is moved, and the command ends with status 1.
TEST_F(GetTransferTest, FileHostFaultsLeaveNothingBehind) {
  struct Case {
    std::string what;
    FileReply reply;
    bool refused;
    std::string line;
    bool tracker_fails;  // the tracker line was on screen and ends as "fail!"
  };
  const Case cases[] = {
      {"404", {.status = 404}, false, "Granary server is not found", false},
      {"500", {.status = 500}, false, "Granary server is internal server error", false},
      {"refused", {}, true, std::string(tarn::utils::kNetworkError), false},
      {"closed early",
       {.size = 1 << 20, .declared = 2 << 20},
       false,
       "Download failed. error:  unexpected EOF: the body ended after 1048576 of 2097152 bytes",
       true},
  };
  const std::string dir = root_ + "/dl";
  stdfs::create_directories(dir);
  for (bool staged : {false, true}) {
    for (const auto& c : cases) {
      std::ofstream(dir + "/model.zip") << "good";
      auto p = MakeProgram(c.refused ? FileHost::RefusingUrl() : files_.url());
      files_.Serve(kFilePath, c.reply);
      const int status = p->Run(staged ? Args() : Args(dir));
      const std::string out = p->out.str();
      EXPECT_EQ(status, 1) << c.what;
      EXPECT_TRUE(out.starts_with(Banner(staged ? final_ : dir))) << out;
      EXPECT_EQ(Count(out, c.line + "\n"), 1u) << c.what << "\n" << out;
      EXPECT_EQ(Count(out, "fail!"), c.tracker_fails ? 1u : 0u) << out;
      if (!c.tracker_fails) {
        EXPECT_EQ(out, Banner(staged ? final_ : dir) + c.line + "\n");
      }
      // The line stays: nothing after it goes back up over it.
      EXPECT_EQ(out.substr(out.find(c.line)).find("\x1b[A"), std::string::npos) << out;
      EXPECT_EQ(out.find("Download complete!"), std::string::npos) << out;
      EXPECT_EQ(ReadFile(dir + "/model.zip"), "good") << c.what;
      EXPECT_EQ(Entries(dir), std::vector<std::string>{"model.zip"}) << c.what;
      EXPECT_TRUE(Entries(home_ + "/.cache/granary").empty()) << c.what;
    }
  }
  EXPECT_TRUE(Moves().empty());
}

// A Body failure of the client (its own time-out on a stalled body, its floor under a trickle)
// reaches the line.
TEST_F(GetTransferTest, AStalledOrTricklingBodyFailsWithTheClientsReason) {
  using namespace std::chrono_literals;
  struct Case {
    const char* what;
    FileReply reply;
    tarn::http::ClientOptions options;
    std::string line;
    std::string finished;  // the start of the tracker's final line
  } cases[] = {
      {"stalled body",
       {.size = 1 << 20, .stall_after = 300000},
       {.timeout = 700ms},
       "Download failed. error:  timed out after 700 ms while reading the body",
       "Downloading [model.zip] ... fail! [300.00KB in "},
      // One byte every 300 ms once held a download for ever.
      {"trickle",
       {.size = 1 << 20, .piece = 1, .pause = 300ms},
       {.stall_limit = 1s},
       "Download failed. error:  less than 1 KiB/s for 1 s while reading the body",
       "Downloading [model.zip] ... fail! ["},
  };
  for (const auto& c : cases) {
    files_.Serve(kFilePath, c.reply);
    Program p(Settings(), c.options);
    const std::ostringstream& out = p.out;
    const std::string dir = root_ + "/dl";
    auto done = p.services().ps.Download(files_.url() + kFilePath, dir);
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().reported) << c.what;
    EXPECT_EQ(Count(out.str(), c.line + "\n"), 1u) << c.what << ": " << out.str();
    EXPECT_NE(out.str().find(c.finished), std::string::npos) << c.what << ": " << out.str();
    EXPECT_TRUE(Entries(dir).empty()) << c.what;
  }
}

TEST_F(GetTransferTest, DiskFaultsFailTheCopyAndKeepTheGoodFile) {
  struct Case {
    std::string what;
    std::int64_t space;
    bool fail_rename;
    std::string line_end;
  };
  const std::string dir = root_ + "/dl";
  // A refused rename (an immutable target) comes after every byte has arrived: its line goes
  // below the tracker's final line, which must not be the last word.
  const Case cases[] = {
      {"disk fills up", 300000, false, "write " + dir + "/model.zip: no space left on device"},
      {"rename refused", -1, true, "/model.zip: permission denied"},
  };
  stdfs::create_directories(dir);
  for (const auto& c : cases) {
    std::ofstream(dir + "/model.zip") << "good";
    files_.Serve(kFilePath, {.size = 1 << 20});
    FaultyDisk disk;
    disk.space = c.space;
    disk.fail_rename = c.fail_rename;
    Program p(Settings(), {}, disk);
    const std::ostringstream& out = p.out;
    auto done = p.services().ps.Download(files_.url() + kFilePath, dir);
    ASSERT_FALSE(done) << c.what;
    EXPECT_TRUE(done.error().reported);
    EXPECT_EQ(Count(out.str(), "Download failed. error:  "), 1u) << out.str();
    EXPECT_NE(out.str().find(c.line_end + "\n"), std::string::npos) << out.str();
    const std::size_t finished = out.str().find("Downloading [model.zip] ... ");
    const std::size_t line = out.str().find("Download failed. error:  ");
    if (c.fail_rename) {
      EXPECT_TRUE(out.str().ends_with(c.line_end + "\n")) << out.str();
      EXPECT_EQ(out.str().find("\x1b[A", line), std::string::npos) << out.str();
      EXPECT_LT(out.str().rfind(" ... done! [", line), line) << out.str();
    }
    EXPECT_NE(finished, std::string::npos) << out.str();
    EXPECT_EQ(ReadFile(dir + "/model.zip"), "good") << c.what;
    EXPECT_EQ(Entries(dir), std::vector<std::string>{"model.zip"}) << c.what;
  }
}

TEST_F(GetTransferTest, AFailedMoveIsTheCommandsErrorAndKeepsTheStagedFile) {
  struct Case {
    Reply reply;
    std::string line;
  };
  const Case cases[] = {
      {Reply{500, R"({"code":500})"}, "The download failed, please try again later"},
      {Reply{.fault = Reply::Fault::CloseWithoutAnswer}, std::string(tarn::utils::kNetworkError)},
  };
  for (const auto& c : cases) {
    move_reply_ = c.reply;
    files_.Serve(kFilePath, {.size = 5000});
    EXPECT_EQ(p_->Run(Args()), 1);
    const std::string out = p_->out.str();
    EXPECT_TRUE(out.ends_with("done! [5.00KB in " + out.substr(out.rfind(" in ") + 4)));
    EXPECT_TRUE(out.ends_with("]\n" + c.line + "\n")) << out;
    EXPECT_EQ(out.find("Download complete!"), std::string::npos);
    EXPECT_TRUE(ReadFile(home_ + "/.cache/granary/model.zip") == FileHost::Content(5000));
  }
}

TEST_F(GetTransferTest, AURLThatNamesNoFileIsRefusedBeforeAnyTransfer) {
  for (std::string path :
       {"/files/", "/files/granary_", "/files/.", "/files/..", "/x/my_granary_"}) {
    models_.DownloadPath(path);
    EXPECT_EQ(p_->Run(Args()), 1) << path;
    EXPECT_EQ(p_->out.str(),
              "The file URL \"" + files_.url() + path + "\" names no file to save\n");
  }
  EXPECT_TRUE(files_.requests().empty());
  EXPECT_TRUE(Moves().empty());
  EXPECT_FALSE(stdfs::exists(home_));
}

}  // namespace
}  // namespace tarn::testing
