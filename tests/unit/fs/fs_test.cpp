// Paths, directory creation and the atomically replaced file, on a real temporary directory
// and on a disk that fails on demand.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

TEST(PathTest, CleanAndJoinAreLexical) {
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
    std::ofstream(path, std::ios::binary) << text;
  }

  tarn::testing::TempDir tmp_{"tarn-fs"};
  const std::string& dir_ = tmp_.path();
};

using MkdirAllTest = TempDir;

TEST_F(MkdirAllTest, MakesMissingParentsAndAcceptsExistingOnes) {
  const std::string deep = dir_ + "/a/b/c";
  ASSERT_TRUE(fs::MkdirAll(fs::RealDisk(), deep));
  EXPECT_TRUE(stdfs::is_directory(deep));
  EXPECT_TRUE(fs::MkdirAll(fs::RealDisk(), deep + "/"));  // already there

  WriteFile(dir_ + "/file", "x");
  auto blocked = fs::MkdirAll(fs::RealDisk(), dir_ + "/file/sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text, "mkdir " + dir_ + "/file: file exists");
}

using AtomicFileTest = TempDir;

TEST_F(AtomicFileTest, TargetChangesOnlyOnCommit) {
  const std::string target = dir_ + "/model.zip";
  WriteFile(target, "old and good");
  auto file = fs::AtomicFile::Create(fs::RealDisk(), target);
  ASSERT_TRUE(file) << file.error().text;
  const std::string temp = (*file)->temp_path();
  EXPECT_EQ(stdfs::path(temp).parent_path(), stdfs::path(dir_));
  ASSERT_TRUE((*file)->Write("new "));
  ASSERT_TRUE((*file)->Write("bytes"));
  EXPECT_EQ(Read(target), "old and good");
  EXPECT_EQ(Read(temp), "new bytes");
  struct stat st {};
  ASSERT_EQ(::stat(temp.c_str(), &st), 0);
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
    auto file = fs::AtomicFile::Create(fs::RealDisk(), target);
    ASSERT_TRUE(file);
    ASSERT_TRUE((*file)->Write("partial"));
  }  // never committed
  auto file = fs::AtomicFile::Create(fs::RealDisk(), target);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->Write("partial"));
  (*file)->Abort();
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
  const Case cases[] = {
      {"disk full mid-way", 5, false, false, "write " + target + ": no space left on device"},
      {"sync fails", -1, false, true, "sync " + target + ": input/output error"},
      {"rename fails", -1, true, false, "permission denied"},
  };
  for (const auto& c : cases) {
    FaultyDisk disk;
    disk.space = c.space;
    disk.fail_rename = c.fail_rename;
    disk.fail_sync = c.fail_sync;
    auto file = fs::AtomicFile::Create(disk, target);
    ASSERT_TRUE(file) << c.what;
    auto written = (*file)->Write("0123456789");
    auto result = written ? (*file)->Commit() : written;
    ASSERT_FALSE(result) << c.what;
    EXPECT_TRUE(result.error().text.ends_with(c.error)) << c.what << ": " << result.error().text;
    (*file)->Abort();  // what a caller does after a failed write; a no-op after a failed commit
    EXPECT_EQ(Read(target), "good") << c.what;
    EXPECT_EQ(Entries(), std::vector<std::string>{"model.zip"}) << c.what;
  }
}

TEST_F(AtomicFileTest, RefusesADirectoryAndAnUnwritablePlace) {
  stdfs::create_directory(dir_ + "/sub");
  auto dir = fs::AtomicFile::Create(fs::RealDisk(), dir_ + "/sub");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, "open " + dir_ + "/sub: is a directory");
  auto missing = fs::AtomicFile::Create(fs::RealDisk(), dir_ + "/none/x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "open " + dir_ + "/none/x: no such file or directory");
}

TEST_F(AtomicFileTest, WriteBackStartsEveryWindowAndSettlesTheOneBefore) {
  FaultyDisk disk;
  auto file = fs::AtomicFile::Create(disk, dir_ + "/f", {.write_back_every = 10});
  ASSERT_TRUE(file);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE((*file)->Write("12345"));  // 35 bytes
  using R = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(disk.started, (R{{0, 10}, {10, 10}, {20, 10}}));
  EXPECT_EQ(disk.settled, (R{{0, 10}, {10, 10}}));
  ASSERT_TRUE((*file)->Commit());
  EXPECT_EQ(stdfs::file_size(dir_ + "/f"), 35u);
}

}  // namespace
