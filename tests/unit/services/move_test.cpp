// The agent's guarded move, on a real directory tree: every way out of the final
// directory is refused with the source left in place, and an accepted move is whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "services/move.h"
#include "support/temp_dir.h"

namespace tarn::services {
namespace {

namespace fs = std::filesystem;
using tarn::testing::ReadFile;
using ::testing::HasSubstr;

// Every file below `dir`, as paths relative to it.
std::vector<std::string> Tree(const fs::path& dir) {
  // Directories and links are listed as well as files, so a stray empty directory shows up too.
  // The iterator does not follow links to directories by default, so a link that points back up
  // cannot send it round in circles.
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out.push_back(fs::relative(e.path(), dir).string());
  }
  // The file system gives entries in no set order, and the lists are compared element by element.
  std::sort(out.begin(), out.end());
  return out;
}

using tarn::testing::TempDir;
using tarn::testing::WriteFile;

// A staged file, a final directory and, beside it, a directory no move may reach.
class MoveTest : public ::testing::Test {
 protected:
  // The directories must exist before the source file can be written into one of them.
  void SetUp() override {
    fs::create_directories(staging_);
    fs::create_directories(final_);
    fs::create_directories(outside_);
    WriteFile(src_, kBytes);
  }

  static constexpr const char* kBytes = "model bytes\n";
  // Declared first because members are initialised in order and every path below is built from it.
  // It is also destroyed last.
  TempDir tmp_{"tarn-move"};
  fs::path root_ = tmp_.path();
  fs::path staging_ = root_ / "staging";
  fs::path final_ = root_ / "final";
  fs::path outside_ = root_ / "outside";
  fs::path src_ = staging_ / "m.zip";
};

// One refused move: the two paths, the status and text expected back, and optionally a link to lay
// down beforehand.
struct RefusalCase {
  const char* what;
  // Paths in these are relative to the test's directory unless they begin with "/".
  const char* src;
  // A "rel:" prefix is cut off and the rest is passed on as a relative path, untouched.
  const char* dst;
  int status;
  // Only a part of the English message, so the wording around it may change.
  const char* reason;
  // Built before the move: a link (name -> target), or a directory, or a file.
  const char* link_name = nullptr;
  // Resolved against the test's directory like the paths, so "." means that directory itself.
  const char* link_target = nullptr;
};

class MoveRefusalTest : public MoveTest, public ::testing::WithParamInterface<RefusalCase> {};

// Every case starts from the same tree, makes one move that must fail, and then checks that
// nothing changed: the source has its bytes, the outside directory is empty and the final
// directory lists the same names as before.
TEST_P(MoveRefusalTest, LeavesTheSourceAndWritesNothing) {
  const RefusalCase& c = GetParam();
  // Puts a path under the test's directory, leaving absolute and empty ones alone. A trailing
  // slash survives, which the case "final/sub/" depends on.
  auto at = [&](const char* p) {
    return std::string(p).starts_with("/") || std::string(p).empty() ? std::string(p)
                                                                     : (root_ / p).string();
  };
  // These four lines lay out what the cases refer to by name: a directory and a link as sources, a
  // file where a directory is needed, and a directory where the destination file should go.
  fs::create_directories(staging_ / "dir");
  fs::create_symlink(src_, staging_ / "link.zip");
  WriteFile(final_ / "file.txt", "x");
  fs::create_directories(final_ / "taken" / "m.zip");
  // Comes after the directories, since "final/taken/up" can only be made once "final/taken"
  // exists.
  if (c.link_name != nullptr) fs::create_symlink(at(c.link_target), at(c.link_name));
  // Taken once the case's own link is in place, so that the link does not count as a change.
  const auto before_final = Tree(final_);

  const std::string src =
      std::string(c.src).starts_with("rel:") ? std::string(c.src + 4) : at(c.src);
  const std::string dst =
      std::string(c.dst).starts_with("rel:") ? std::string(c.dst + 4) : at(c.dst);
  const auto moved = MoveIntoFinal(final_.string(), src, dst);

  // Fatal, because there is no error to read below if the move went through.
  ASSERT_FALSE(moved) << c.what;
  EXPECT_EQ(moved.error().status, c.status) << c.what;
  EXPECT_THAT(moved.error().en, HasSubstr(c.reason)) << c.what;
  EXPECT_FALSE(moved.error().zh.empty());
  EXPECT_EQ(ReadFile(src_), kBytes) << c.what;
  EXPECT_TRUE(fs::is_symlink(staging_ / "link.zip"));
  // Matters most for the link cases, whose text stays under the final directory while the link
  // leads here.
  EXPECT_TRUE(Tree(outside_).empty()) << c.what;
  // Would also catch subdirectories created before the refusal, such as "final/sub".
  EXPECT_EQ(Tree(final_), before_final) << c.what;
}

// The statuses sort the refusals: 403 for a destination outside, 400 for a path or kind of source
// that is not accepted, 404 for a missing source and 409 where something on disk is in the way.
// "finally" begins with the same letters as "final", so comparing the paths as plain text prefixes
// would let it in. In "final/sub/../../outside/m.zip" the first ".." only undoes "sub"; the second
// one leaves the final directory.
INSTANTIATE_TEST_SUITE_P(
    EveryWayOut, MoveRefusalTest,
    ::testing::Values(RefusalCase{"dot-dot climbs out", "staging/m.zip",
                                  "final/sub/../../outside/m.zip", 403, "Destination is outside"},
                      RefusalCase{"absolute path elsewhere", "staging/m.zip", "outside/m.zip", 403,
                                  "Destination is outside"},
                      RefusalCase{"a sibling sharing the name as a prefix", "staging/m.zip",
                                  "finally/m.zip", 403, "Destination is outside"},
                      RefusalCase{"the final directory itself", "staging/m.zip", "final", 403,
                                  "Destination is outside"},
                      RefusalCase{"the root", "staging/m.zip", "/", 403, "Destination is outside"},
                      RefusalCase{"a link inside pointing out", "staging/m.zip", "final/door/m.zip",
                                  403, "a symbolic link leads out", "final/door", "outside"},
                      RefusalCase{"a link deeper inside pointing up", "staging/m.zip",
                                  "final/taken/up/outside/m.zip", 403, "a symbolic link leads out",
                                  "final/taken/up", "."},
                      RefusalCase{"a relative destination", "staging/m.zip", "rel:final/m.zip", 400,
                                  "Destination must be an absolute path"},
                      RefusalCase{"a destination naming a directory", "staging/m.zip", "final/sub/",
                                  400, "Destination names a directory"},
                      RefusalCase{"a destination that is a directory", "staging/m.zip",
                                  "final/taken/m.zip", 409, "Destination is a directory"},
                      RefusalCase{"a file where a directory must be", "staging/m.zip",
                                  "final/file.txt/m.zip", 409, "Cannot open"},
                      RefusalCase{"the source missing", "staging/none.zip", "final/m.zip", 404,
                                  "No such file"},
                      RefusalCase{"the source under a file", "staging/m.zip/x", "final/m.zip", 404,
                                  "No such file"},
                      RefusalCase{"the source a directory", "staging/dir", "final/m.zip", 400,
                                  "Source is a directory"},
                      RefusalCase{"the source a symbolic link", "staging/link.zip", "final/m.zip",
                                  400, "Source is a symbolic link"},
                      RefusalCase{"the source not a regular file", "/dev/null", "final/m.zip", 400,
                                  "Source is not a regular file"},
                      RefusalCase{"a relative source", "rel:staging/m.zip", "final/m.zip", 400,
                                  "Source must be an absolute path"}),
    [](const auto& info) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "dot-dot climbs out" becomes
      // "dot_dot_climbs_out". The cast is needed because isalnum is undefined for negative values.
      // Two descriptions must not end up as the same name.
      for (const char ch : std::string(info.param.what)) {
        name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      }
      return name;
    });

// Neither "a" nor "b" exists beforehand, so the move has to make both.
TEST_F(MoveTest, MovesIntoNewSubdirectoriesKeepingBytesAndMode) {
  fs::permissions(src_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const fs::path dst = final_ / "a" / "b" / "m.zip";
  ASSERT_TRUE(MoveIntoFinal(final_.string(), src_.string(), dst.string()));
  EXPECT_EQ(ReadFile(dst), kBytes);
  EXPECT_FALSE(fs::exists(src_));
  // Masked to the permission bits and compared whole, so a bit gained fails as surely as a bit
  // lost.
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST_F(MoveTest, ReplacesAnExistingFileAndAllowsLinksThatStayInside) {
  fs::create_directories(final_ / "real");
  fs::create_symlink(final_ / "real", final_ / "alias");
  WriteFile(final_ / "real" / "m.zip", "older bytes");
  // Spelt with "." and ".." that stay inside, and through a link that does too.
  const std::string dst = (final_ / "." / "x" / ".." / "alias" / "m.zip").string();
  // The final directory is given with a trailing slash, which must not spoil the comparison with
  // the destination. The "x" in the destination does not exist, so "x/.." has to be resolved in
  // the text; walking it on disk would fail.
  const auto moved = MoveIntoFinal(final_.string() + "/", src_.string(), dst);
  ASSERT_TRUE(moved) << moved.error().en;
  // Read through the real directory and not the alias, to show that the link was followed and the
  // older file replaced.
  EXPECT_EQ(ReadFile(final_ / "real" / "m.zip"), kBytes);
  EXPECT_FALSE(fs::exists(src_));
}

// A rename cannot cross file systems, so this move has to copy the bytes and then remove the
// source. The checks cover what a copy could get wrong: content, mode, leftovers and a source left
// behind.
TEST_F(MoveTest, CopiesAcrossFileSystemsWholeAndLeavesNoTemporaryFile) {
  // /dev/shm is a memory file system on Linux; the test tree is on another unless /tmp is too.
  struct stat shm {
  }, here{};
  // Both stat calls must succeed before the device numbers are compared, and the order of the
  // conditions sees to that. Equal numbers mean one file system, where a plain rename would do and
  // the copy would go untested.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.path().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system beside " << tmp_.path();
  }
  TempDir shm_dir("tarn-move", "/dev/shm");
  const fs::path other = shm_dir.path();
  // Three MiB, so that a copy made in pieces is likely to need more than one.
  std::string big(3 << 20, '\0');
  // Each byte depends on its position: byte 0 is 0 and byte 1 is 187, the low eight bits of
  // 2654435761 >> 13. A piece lost, repeated or out of place would therefore show, which a file of
  // equal bytes would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  WriteFile(src_, big);
  fs::permissions(src_, fs::perms::owner_read | fs::perms::owner_write);
  // The destination exists already, so replacing a file is tested on the copying path too.
  WriteFile(other / "m.zip", "older bytes");

  const fs::path dst = other / "m.zip";
  const auto moved = MoveIntoFinal(other.string(), src_.string(), dst.string());
  ASSERT_TRUE(moved) << moved.error().en;
  EXPECT_EQ(ReadFile(dst), big);
  EXPECT_FALSE(fs::exists(src_));
  // Exactly one entry may remain, so a temporary file left beside the destination fails here.
  EXPECT_EQ(Tree(other), std::vector<std::string>{"m.zip"});
  // A copy is a new file and does not inherit the source's mode, so it has to be set on purpose.
  EXPECT_EQ(fs::status(dst).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Both "fresh" and "models" are missing, so the final directory itself has to be created along
// with its parent before the move.
TEST_F(MoveTest, CreatesAMissingFinalDirectory) {
  const fs::path fresh = root_ / "fresh" / "models";
  const auto moved = MoveIntoFinal(fresh.string(), src_.string(), (fresh / "m.zip").string());
  ASSERT_TRUE(moved) << moved.error().en;
  EXPECT_EQ(ReadFile(fresh / "m.zip"), kBytes);
}

}  // namespace
}  // namespace tarn::services
