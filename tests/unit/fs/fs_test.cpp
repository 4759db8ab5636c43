// Paths, directory creation and the atomically replaced file, on a real temporary directory
// and on a disk that fails on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/atomic_file.h"
#include "platform/fs/disk.h"
#include "platform/fs/path.h"
#include "support/faulty_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = tarn::fs;
namespace stdfs = std::filesystem;
using tarn::testing::FaultyDisk;

// Both functions are held to exact strings, and no file is created for them, so the results must
// follow from the text of the paths alone.
TEST(PathTest, CleanAndJoinAreLexical) {
  // A ".." removes the name before it. With no name left it stays in a relative path and vanishes
  // at the root: in "a/../../b" the first ".." cancels "a" and the second remains, giving "../b",
  // while "/../a" gives "/a". An empty path becomes ".", and "~" is an ordinary name.
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"//a//b/", "/a/b"},
      {"a/./b/.", "a/b"},
      {"a/b/../c", "a/c"},
      {"/../a", "/a"},
      {"/..", "/"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"a/../../b", "../b"},
      {"./models/", "models"},
      {"~/x/", "~/x"},
      {"a/b/..", "a"},
      {"..//..", "../.."},
      {"/tmp/x/", "/tmp/x"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(fs::Clean(in), want) << in;

  struct J {
    std::string a, b, want;
  };
  // A leading slash on the second part does not make it replace the first. The joined path comes
  // out cleaned, so "/x" and ".." give "/", but two empty parts stay empty where Clean would give
  // ".".
  const J joins[] = {
      {"/home/u", "/.cache/granary", "/home/u/.cache/granary"},
      {".", "model.zip", "model.zip"},
      {"/var/opt/granary_models", "a.zip", "/var/opt/granary_models/a.zip"},
      {"./models/", "a.zip", "models/a.zip"},
      {"", "a", "a"},
      {"a", "", "a"},
      {"", "", ""},
      {"/x", "..", "/"},
  };
  for (const auto& j : joins) EXPECT_EQ(fs::Join(j.a, j.b), j.want) << j.a << " + " << j.b;
}

class TempDir : public ::testing::Test {
 protected:
  std::vector<std::string> Entries() const { return tarn::testing::Entries(dir_); }
  static std::string Read(const std::string& path) { return tarn::testing::ReadFile(path); }
  static void WriteFile(const std::string& path, const std::string& text) {
    // The stream is a temporary destroyed at the end of this statement, so the text is flushed and
    // the file closed before a test reads it back.
    std::ofstream(path, std::ios::binary) << text;
  }

  tarn::testing::TempDir tmp_{"tarn-fs"};
  // Bound from tmp_, so it must stay declared after it: members are initialised in declaration
  // order.
  const std::string& dir_ = tmp_.path();
};

using MkdirAllTest = TempDir;

// It names the directories it made, top-down, and only those: their parents are what a caller
// syncs to make them durable.
TEST_F(MkdirAllTest, MakesMissingParentsAndAcceptsExistingOnes) {
  using Dirs = std::vector<std::string>;
  const std::string deep = dir_ + "/a/b/c";
  auto made = fs::MkdirAll(fs::RealDisk(), deep);
  ASSERT_TRUE(made) << made.error().text;
  EXPECT_EQ(*made, (Dirs{dir_ + "/a", dir_ + "/a/b", deep}));
  EXPECT_TRUE(stdfs::is_directory(deep));
  auto again = fs::MkdirAll(fs::RealDisk(), deep + "/");  // already there
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Dirs{});
  // "a" already exists and is not reported again. The new directories are named by their cleaned
  // paths, without the "." and the doubled slash.
  auto beside = fs::MkdirAll(fs::RealDisk(), dir_ + "/a/./x//y/");
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, (Dirs{dir_ + "/a/x", dir_ + "/a/x/y"}));

  WriteFile(dir_ + "/file", "x");
  // The error names the component that stands in the way, "/file", not the whole path asked for.
  auto blocked = fs::MkdirAll(fs::RealDisk(), dir_ + "/file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "mkdir " + dir_ + "/file: file exists");
}

// The atomically replaced file, under the fixed temporary name beside its target that the
// product gives it (a partial file's record).
class AtomicFileTest : public TempDir {
 protected:
  std::string Temp() const { return dir_ + "/.model.zip.tmp"; }
  // The temporary is always Temp(), whatever the target, so successive files in one test compete
  // for the same name.
  tarn::Result<std::unique_ptr<fs::AtomicFile>> Create(fs::Disk& disk, const std::string& target) {
    return fs::AtomicFile::Create(disk, target, Temp());
  }
};

TEST_F(AtomicFileTest, TargetChangesOnlyOnCommit) {
  const std::string target = dir_ + "/model.zip";
  WriteFile(target, "old and good");
  auto file = Create(fs::RealDisk(), target);
  ASSERT_TRUE(file) << file.error().text;
  const std::string temp = Temp();
  ASSERT_TRUE((*file)->Write("new "));
  ASSERT_TRUE((*file)->Write("bytes"));
  // Both writes can already be read under the temporary name while the target still has its old
  // text; only Commit may join the two.
  EXPECT_EQ(Read(target), "old and good");
  EXPECT_EQ(Read(temp), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
  // umask can be read only by setting it, so it is set to 0 and put back at once. With a mask of
  // 022 the file must have mode 0644, the same as one created in the ordinary way.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);

  ASSERT_TRUE((*file)->Commit());
  EXPECT_EQ(Read(target), "new bytes");
  EXPECT_EQ(Entries(), std::vector<std::string>{"model.zip"});
}

TEST_F(AtomicFileTest, AbortAndDestructorLeaveTheTargetAndNoTemporary) {
  const std::string target = dir_ + "/model.zip";
  WriteFile(target, "good");
  {
    auto file = Create(fs::RealDisk(), target);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write("partial"));
  }  // never committed
  auto file = Create(fs::RealDisk(), target);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("partial"));
  (*file)->Abort();
  // An aborted file must refuse to commit, or its partial bytes could still replace the target.
  EXPECT_FALSE((*file)->Commit());
  EXPECT_EQ(Read(target), "good");
  EXPECT_EQ(Entries(), std::vector<std::string>{"model.zip"});
}

TEST_F(AtomicFileTest, FailuresNameTheTargetAndRemoveTheTemporary) {
  const std::string target = dir_ + "/model.zip";
  WriteFile(target, "good");
  struct Case {
    const char* what;
    std::int64_t space;
    bool fail_rename, fail_sync;
    std::string error;
  };
  // Five bytes of space make the ten-byte write fail part way. In the other two cases the write
  // must succeed, so that the failure comes from Commit.
  const Case cases[] = {
      {"disk full mid-way", 5, false, false, "write " + target + ": no space left on device"},
      {"sync fails", -1, false, true, "sync " + target + ": input/output error"},
      {"rename fails", -1, true, false, "permission denied"},
  };
  for (const auto& c : cases) {
    // A fresh disk for each case keeps one fault from leaking into the next. Declared before the
    // file, it is also destroyed after it.
    FaultyDisk disk;
    disk.space = c.space;
    disk.fail_rename = c.fail_rename;
    disk.fail_sync = c.fail_sync;
    auto file = Create(disk, target);
    ASSERT_TRUE(file) << c.what;
    auto written = (*file)->Write("0123456789");
    // Commit is tried only after a successful write; otherwise the write's own error is the one
    // checked.
    auto result = written ? (*file)->Commit() : written;
    ASSERT_FALSE(result) << c.what;
    // Only the end of the message is compared, which lets the rename case leave out the text
    // before "permission denied".
    EXPECT_TRUE(result.error().text.ends_with(c.error)) << c.what << ": " << result.error().text;
    (*file)->Abort();  // what a caller does after a failed write; a no-op after a failed commit
    EXPECT_EQ(Read(target), "good") << c.what;
    EXPECT_EQ(Entries(), std::vector<std::string>{"model.zip"}) << c.what;
  }
}

TEST_F(AtomicFileTest, RefusesADirectoryAndAnUnwritablePlace) {
  stdfs::create_directory(dir_ + "/sub");
  // The temporary's place is writable here, so the refusal is due to the target itself and comes
  // at creation, before any bytes are written.
  auto dir = Create(fs::RealDisk(), dir_ + "/sub");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "open " + dir_ + "/sub: is a directory");
  // The helper would put the temporary in the existing directory. Called directly, both names lie
  // in a missing one, and the error names the temporary, not the target.
  auto missing = fs::AtomicFile::Create(fs::RealDisk(), dir_ + "/none/x", dir_ + "/none/.x.tmp");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir_ + "/none/.x.tmp: no such file or directory");
}

// Whatever is under the temporary name (a killed run's leftover, or a link planted there) is
// removed, never written through.
TEST_F(AtomicFileTest, WhatIsUnderTheTemporaryNameIsReplacedNotWrittenThrough) {
  const std::string target = dir_ + "/model.zip";
  WriteFile(dir_ + "/elsewhere", "not ours to change");
  struct Case {
    const char* what;
    bool link;
  };
  for (const Case c : {Case{"a leftover", false}, Case{"a link to another file", true}}) {
    if (c.link) {
      // symlink fails if the name is taken, so this pass relies on the first one's Commit having
      // cleared the temporary name.
      ASSERT_EQ(::symlink((dir_ + "/elsewhere").c_str(), Temp().c_str()), 0) << c.what;
    } else {
      WriteFile(Temp(), "a killed run's half");
    }
    auto file = Create(fs::RealDisk(), target);
    ASSERT_TRUE(file) << c.what << ": " << file.error().text;
    ASSERT_TRUE((*file)->Write("whole")) << c.what;
    ASSERT_TRUE((*file)->Commit()) << c.what;
    EXPECT_EQ(Read(target), "whole") << c.what;
    // Opening the temporary name through the link would have put the new bytes in this file.
    EXPECT_EQ(Read(dir_ + "/elsewhere"), "not ours to change") << c.what;
    EXPECT_EQ(Entries(), (std::vector<std::string>{"elsewhere", "model.zip"})) << c.what;
  }
}

}  // namespace
