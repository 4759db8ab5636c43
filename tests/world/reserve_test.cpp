// A split download into a small ext4 file system that cannot hold the file: the run says so in
// one line, and afterwards the file system has exactly the free space it had, whether the check
// of the free space refused first or the file system itself failed part-way through the
// reservation. The image is mounted in a mount namespace of this test process alone, so that
// nothing outlives it; that needs root (as in CI).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/faulty_disk.h"
#include "support/file_host.h"
#include "support/get_world.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace tarn::testing {
namespace {

namespace stdfs = std::filesystem;

constexpr std::int64_t kImage = 64 << 20;
constexpr std::int64_t kFile = 200 << 20;

std::int64_t Free(const std::string& dir) {
  struct statvfs st {};
  if (::statvfs(dir.c_str(), &st) != 0) return -1;
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

class ReserveTest : public GetWorld {
 protected:
  ReserveTest() : GetWorld("tarn-reserve") {}

  void SetUp() override {
    const bool ci = std::getenv("CI") && std::string(std::getenv("CI")) == "true";
    // The mounts from here on are this process's own, and go with it.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      if (ci) FAIL() << "cannot make a mount namespace of its own (needs root)";
      GTEST_SKIP() << "no mount namespace of its own here (needs root)";
    }
    const std::string image = root_ + "/small.img";
    dir_ = root_ + "/small";
    stdfs::create_directories(dir_);
    stdfs::resize_file(WriteEmpty(image), kImage);
    const auto made = RunProcess("/sbin/mkfs.ext4", {"-q", "-F", image});
    ASSERT_EQ(made.status, 0) << made.out << made.err;
    const auto mounted = RunProcess("/bin/mount", {"-o", "loop", image, dir_});
    if (mounted.status != 0) {
      if (ci) FAIL() << "cannot mount an ext4 image: " << mounted.err;
      GTEST_SKIP() << "cannot mount an ext4 image here: " << mounted.err;
    }
    mounted_ = true;
  }

  void TearDown() override {
    if (mounted_) (void)::umount2(dir_.c_str(), MNT_DETACH);
  }

  static std::string WriteEmpty(const std::string& path) {
    WriteFile(path, "");
    return path;
  }

  service::Settings Settings() const {
    service::Settings s = QuickSettings();
    s.split.connections = 4;
    s.split.threshold = 4 << 20;
    s.split.min_piece = 512 << 10;
    return s;
  }

  std::string dir_;
  bool mounted_ = false;
};

TEST_F(ReserveTest, AFileThatCannotFitLeavesTheFreeSpaceAsItWas) {
  struct Row {
    std::string what;
    std::int64_t says_free;  // what the disk claims is free; -1: the truth
    std::string says;
  };
  const Row rows[] = {
      {"the free space cannot hold the file", -1,
       "not enough free space: " + std::to_string(kFile) + " more bytes are needed, "},
      // The check of the free space passes on a lie: the file system's own reservation fails
      // after taking what blocks it could, and gives them back.
      {"the file system fails part-way through", std::int64_t{1} << 40, "no space left on device"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    WriteFile(dir_ + "/model.zip", "good");
    files_.Serve(kFilePath, {.size = kFile, .etag = "\"s1\"", .ranges = true});
    const std::int64_t before = Free(dir_);
    ASSERT_GT(before, 0);
    ASSERT_LT(before, kFile);
    FaultyDisk disk;
    disk.free_space = row.says_free;
    const auto got = Download(Settings(), dir_, disk);
    EXPECT_EQ(got.status, 1) << got.out;
    EXPECT_NE(got.out.find("Download failed. error:  reserve " + dir_ + "/model.zip: " + row.says),
              std::string::npos)
        << got.out;
    EXPECT_EQ(Free(dir_), before) << "the run kept blocks of the file system";
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"lost+found", "model.zip"}));
    EXPECT_EQ(ReadFile(dir_ + "/model.zip"), "good");
  }
}

}  // namespace
}  // namespace tarn::testing
