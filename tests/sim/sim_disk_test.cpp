// The simulated disk: the same calls give the same answers as the real disk, a power cut
// loses exactly what the model says it may (and no more), the faults land as the simulation
// decides, and a seed always leaves the same disk.
#include "sim/sim_disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace {

namespace fs = tarn::fs;
using tarn::sim::Random;
using tarn::sim::SimDisk;
using Fault = SimDisk::Fault;

// Distinct bytes at every offset, so that a byte from the wrong place shows.
std::string Bytes(std::int64_t n, char salt = 0) {
  std::string out(static_cast<std::size_t>(n), '\0');
  for (std::int64_t i = 0; i < n; ++i)
    out[i] = static_cast<char>('a' + (i * 7 + i / 26 + salt) % 26);
  return out;
}

template <class T>
std::string Said(const tarn::Result<T>& r) {
  if (r) return "ok";
  return std::to_string(r.error().code) + " " + r.error().text;
}

int Open(fs::Disk& disk, const std::string& path) {
  auto fd = disk.OpenReadWrite(path, 0666);
  EXPECT_TRUE(fd) << fd.error().text;
  return fd.value_or(-1);
}

void Put(fs::Disk& disk, const std::string& path, std::string_view bytes) {
  auto fd = disk.CreateExclusive(path, 0666);
  ASSERT_TRUE(fd) << fd.error().text;
  std::int64_t count = 0;
  ASSERT_TRUE(disk.WriteAll(*fd, bytes, count));
  ASSERT_TRUE(disk.Close(*fd));
}

// ---- The same calls on the real disk and the simulated one ----

// Each case runs on a directory D holding a file f ("hello") and a directory sub, under the
// same path on both disks, and says what the call answered: errno and text must match.
class SimDiskCalls : public ::testing::Test {
 protected:
  void SetUp() override { ::umask(022); }
  void Prepare(fs::Disk& disk) {
    ASSERT_TRUE(fs::MkdirAll(disk, sub()));
    Put(disk, f(), "hello");
  }
  std::string f() const { return dir_ + "/f"; }
  std::string sub() const { return dir_ + "/sub"; }

  tarn::testing::TempDir tmp_{"tarn-simdisk"};
  const std::string dir_ = tmp_.path() + "/D";
};

TEST_F(SimDiskCalls, FailuresCarryTheRealErrnoAndText) {
  using Call = std::function<std::string(fs::Disk&, const std::string&)>;
  struct Case {
    const char* name;
    Call call;
  };
  const Case cases[] = {
      {"create existing", [](auto& d, auto& D) { return Said(d.CreateExclusive(D + "/f", 0666)); }},
      {"create in missing dir",
       [](auto& d, auto& D) { return Said(d.CreateExclusive(D + "/none/f", 0666)); }},
      {"create under a file",
       [](auto& d, auto& D) { return Said(d.CreateExclusive(D + "/f/x", 0666)); }},
      {"open a directory",
       [](auto& d, auto& D) { return Said(d.OpenReadWrite(D + "/sub", 0666)); }},
      {"remove missing", [](auto& d, auto& D) { return Said(d.Remove(D + "/none")); }},
      {"remove a directory", [](auto& d, auto& D) { return Said(d.Remove(D + "/sub")); }},
      {"rename missing", [](auto& d, auto& D) { return Said(d.Rename(D + "/none", D + "/g")); }},
      {"rename a file over a directory",
       [](auto& d, auto& D) { return Said(d.Rename(D + "/f", D + "/sub")); }},
      {"rename a directory over a file",
       [](auto& d, auto& D) { return Said(d.Rename(D + "/sub", D + "/f")); }},
      {"rename into a missing dir",
       [](auto& d, auto& D) { return Said(d.Rename(D + "/f", D + "/none/f")); }},
      {"mkdir existing", [](auto& d, auto& D) { return Said(d.MakeDir(D + "/sub", 0777)); }},
      {"mkdir in missing dir", [](auto& d, auto& D) { return Said(d.MakeDir(D + "/a/b", 0777)); }},
      {"stat missing", [](auto& d, auto& D) { return Said(d.StatPath(D + "/none")); }},
      {"stat under a file", [](auto& d, auto& D) { return Said(d.StatPath(D + "/f/x")); }},
      {"list a file", [](auto& d, auto& D) { return Said(d.List(D + "/f")); }},
      {"list missing", [](auto& d, auto& D) { return Said(d.List(D + "/none")); }},
      {"read missing", [](auto& d, auto& D) { return Said(d.ReadSmall(D + "/none", 10)); }},
      {"read too large", [](auto& d, auto& D) { return Said(d.ReadSmall(D + "/f", 4)); }},
      {"read a directory", [](auto& d, auto& D) { return Said(d.ReadSmall(D + "/sub", 10)); }},
      {"sync a missing dir", [](auto& d, auto& D) { return Said(d.SyncDir(D + "/none")); }},
      {"sync a file as a dir", [](auto& d, auto& D) { return Said(d.SyncDir(D + "/f")); }},
      {"free space of missing", [](auto& d, auto& D) { return Said(d.FreeSpace(D + "/none")); }},
      {"write a bad descriptor", [](auto& d, auto&) { return Said(d.Write(999, "x")); }},
      {"write at a bad descriptor", [](auto& d, auto&) { return Said(d.WriteAt(999, "x", 0)); }},
      {"sync a bad descriptor", [](auto& d, auto&) { return Said(d.Sync(999)); }},
      {"close a bad descriptor", [](auto& d, auto&) { return Said(d.Close(999)); }},
      {"stat a bad descriptor", [](auto& d, auto&) { return Said(d.Stat(999)); }},
      {"truncate below zero",
       [](auto& d, auto& D) {
         const int fd = Open(d, D + "/f");
         auto r = Said(d.Truncate(fd, -1));
         (void)d.Close(fd);
         return r;
       }},
      {"allocate nothing",
       [](auto& d, auto& D) {
         const int fd = Open(d, D + "/f");
         auto r = Said(d.Allocate(fd, 0, 0));
         (void)d.Close(fd);
         return r;
       }},
  };
  SimDisk sim;
  Prepare(fs::RealDisk());
  Prepare(sim);
  for (const Case& c : cases) {
    const std::string real = c.call(fs::RealDisk(), dir_);
    EXPECT_NE(real, "ok") << c.name;
    EXPECT_EQ(c.call(sim, dir_), real) << c.name;
  }
}

// A sequence of calls whose answers and effects the product relies on, told as lines.
TEST_F(SimDiskCalls, BehaveAsTheRealCalls) {
  const auto story = [&](fs::Disk& d) {
    std::vector<std::string> lines;
    const auto say = [&](const std::string& line) { lines.push_back(line); };
    const auto size = [&](int fd) { return std::to_string(d.Stat(fd)->size); };
    Prepare(d);
    // One lock per open file: the second open of the same file finds it busy until the first
    // is closed; the holder may ask again.
    const int a = Open(d, f()), b = Open(d, f());
    say("lock a " + std::to_string(static_cast<int>(d.TryLock(a))));
    say("lock b " + std::to_string(static_cast<int>(d.TryLock(b))));
    say("lock a again " + std::to_string(static_cast<int>(d.TryLock(a))));
    (void)d.Close(a);
    say("lock b after " + std::to_string(static_cast<int>(d.TryLock(b))));
    // Write continues where the last one ended; WriteAt goes where it is put, past the end
    // leaving zeros; OpenReadWrite neither truncates nor appends.
    std::int64_t count = 0;
    (void)d.WriteAll(b, "HE", count);
    (void)d.WriteAll(b, "Y", count);
    (void)d.WriteAllAt(b, "!", 8, count);
    say("after writes " + std::to_string(count) + " " + *d.ReadSmall(f(), 100));
    // fallocate grows the file; truncate cuts it back or grows it with zeros.
    (void)d.Allocate(b, 0, 10000);
    say("allocated size " + size(b));
    (void)d.Truncate(b, 3);
    say("cut " + size(b) + " " + *d.ReadSmall(f(), 100));
    (void)d.Truncate(b, 6);
    say("grown " + *d.ReadSmall(f(), 100));
    // Rename over an existing file: one name, the moved file's bytes.
    Put(d, dir_ + "/g", "other");
    say("rename " + Said(d.Rename(dir_ + "/g", f())));
    say("renamed " + *d.ReadSmall(f(), 100) + " g " + Said(d.StatPath(dir_ + "/g")));
    // The open file keeps its bytes and loses its name.
    auto info = d.Stat(b);
    say("old file links " + std::to_string(info->links) + " size " + std::to_string(info->size));
    auto named = d.StatPath(f());
    say("new file links " + std::to_string(named->links) + " regular " +
        std::to_string(named->regular) + " mode " + std::to_string(named->mode) + " mine " +
        std::to_string(named->owner == ::geteuid()));
    say("same file " + std::to_string(named->ino == info->ino && named->dev == info->dev));
    say("dir regular " + std::to_string(d.StatPath(sub())->regular) + " is dir " +
        std::to_string(d.IsDir(sub())) + " file is dir " + std::to_string(d.IsDir(f())));
    (void)d.Close(b);
    // O_EXCL never opens what is there; a removed name can be created again.
    say("excl " + Said(d.CreateExclusive(f(), 0600)));
    say("remove " + Said(d.Remove(f())));
    auto fd = d.CreateExclusive(f(), 0600);
    say("excl again " + Said(fd) + " mode " + std::to_string(d.Stat(*fd)->mode));
    (void)d.Close(*fd);
    say("mkdir " + Said(d.MakeDir(sub() + "/inner", 0777)) + " " + Said(d.SyncDir(sub())));
    auto names = *d.List(dir_);
    std::sort(names.begin(), names.end());
    std::string listed = "list";
    for (const auto& n : names) listed += " " + n;
    say(listed);
    return lines;
  };
  SimDisk sim;
  const auto real = story(fs::RealDisk());
  EXPECT_EQ(story(sim), real);
}

// What the real disk's answer depends on its file system for, against the model alone.
TEST(SimDiskModel, BlocksSpaceAndTime) {
  std::int64_t clock = 1000;
  SimDisk disk({.capacity = 64 << 10, .now = [&] { return clock; }});
  ASSERT_TRUE(disk.MakeDir("/d", 0777));
  const int fd = Open(disk, "/d/f");
  // A hole takes no block; a byte takes one; an allocation takes them all.
  ASSERT_TRUE(disk.Truncate(fd, 1 << 20));
  EXPECT_EQ(disk.Stat(fd)->allocated, 0);
  EXPECT_EQ(disk.Stat(fd)->mtime, 1000);
  clock = 2000;
  ASSERT_TRUE(disk.WriteAt(fd, "x", 5000));
  EXPECT_EQ(disk.Stat(fd)->allocated, 4096);
  EXPECT_EQ(disk.Stat(fd)->mtime, 2000);
  EXPECT_EQ(*disk.FreeSpace("/d"), (64 << 10) - 4096);
  // More than the capacity: nothing is taken.
  auto big = disk.Allocate(fd, 0, 128 << 10);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().code, ENOSPC);
  EXPECT_EQ(disk.Stat(fd)->allocated, 4096);
  // A hole ends where a block begins, and at the end of the file; past it, where asked.
  EXPECT_EQ(*disk.NextHole(fd, 0), 0);
  EXPECT_EQ(*disk.NextHole(fd, 4096), 8192);
  EXPECT_EQ(*disk.NextHole(fd, 8192), 8192);
  EXPECT_EQ(*disk.NextHole(fd, 2 << 20), 2 << 20);
  ASSERT_TRUE(disk.Allocate(fd, 0, 32 << 10));
  EXPECT_EQ(disk.Stat(fd)->allocated, 32 << 10);
  EXPECT_EQ(*disk.NextHole(fd, 100), 32 << 10);
  EXPECT_EQ(disk.NextHole(fd + 100, 0).error().code, EBADF);
  // Cutting the file back gives its blocks back; so does removing it once it is closed.
  ASSERT_TRUE(disk.Truncate(fd, 100));
  EXPECT_EQ(disk.Stat(fd)->allocated, 4096);
  ASSERT_TRUE(disk.Remove("/d/f"));
  EXPECT_EQ(*disk.FreeSpace("/d"), (64 << 10) - 4096);
  ASSERT_TRUE(disk.Close(fd));
  EXPECT_EQ(*disk.FreeSpace("/d"), 64 << 10);
  // Without locks or fallocate, as some file systems are.
  SimDisk bare({.locks = false, .allocate = false});
  const int b = Open(bare, "/f");
  EXPECT_EQ(bare.TryLock(b), fs::Disk::LockState::kUnsupported);
  EXPECT_EQ(bare.Allocate(b, 0, 10).error().code, EOPNOTSUPP);
}

// A full disk lands what fits: WriteAll counts it, then fails with ENOSPC.
TEST(SimDiskModel, AFullDiskLandsWhatFits) {
  SimDisk disk({.capacity = 8192});
  const int fd = Open(disk, "/f");
  std::int64_t count = 0;
  auto wrote = disk.WriteAllAt(fd, Bytes(10000), 0, count);
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().code, ENOSPC);
  EXPECT_EQ(wrote.error().text, "no space left on device");
  EXPECT_EQ(count, 8192);
  EXPECT_EQ(*disk.Read("/f"), Bytes(8192));
  EXPECT_EQ(*disk.FreeSpace("/"), 0);
  // Bytes over blocks the file has need no room.
  ASSERT_TRUE(disk.WriteAt(fd, "zz", 0));
}

// ---- What a power cut may take ----

// A case: what the disk holds, what happens before the cut, and what the cut may leave,
// told as one word per seed. Every word outside `may` is a fault of the model; every word of
// `seen` must turn up across the seeds, or the model keeps more than a real disk promises.
struct CutCase {
  const char* name;
  std::function<void(SimDisk&)> before;
  std::function<std::string(const SimDisk&)> after;
  std::set<std::string> may;
  std::set<std::string> seen;
};

// A's bytes: the new ones whole ("new"), a prefix of them ending on a sector boundary over
// what was durable ("torn"), or the durable ones untouched ("old"); `absent` for no file.
std::string Judge(const SimDisk& disk, const std::string& path, const std::string& old_bytes,
                  const std::string& new_bytes) {
  const auto got = disk.Read(path);
  if (!got) return "absent";
  if (*got == new_bytes) return "new";
  if (got->empty()) return "empty";
  if (*got == old_bytes) return "old";
  if (*got == std::string(new_bytes.size(), '\0')) return "zeros";
  if (got->size() < new_bytes.size()) return "short";
  // Every byte from the new ones or, where none survived, the durable one (zero past it).
  for (std::size_t k = 512; k < new_bytes.size(); k += 512) {
    std::string torn = new_bytes.substr(0, k);
    torn += old_bytes.size() > k ? old_bytes.substr(k, new_bytes.size() - k)
                                 : old_bytes.substr(std::min(k, old_bytes.size()));
    torn.resize(new_bytes.size(), '\0');
    if (*got == torn) return "torn";
  }
  return "mixed";
}

std::vector<std::string> Present(const SimDisk& disk, const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (disk.Exists(p)) out.push_back(p);
  }
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out.empty() ? "-" : out;
}

// Writes `bytes` at 0 of path, opened (created) read-write, and closes it, syncing first when
// asked.
void WriteFile(SimDisk& disk, const std::string& path, const std::string& bytes, bool sync) {
  const int fd = Open(disk, path);
  std::int64_t count = 0;
  ASSERT_TRUE(disk.WriteAllAt(fd, bytes, 0, count));
  if (sync) {
    ASSERT_TRUE(disk.Sync(fd));
  }
  ASSERT_TRUE(disk.Close(fd));
}

const std::string kOld = Bytes(2000, 1);
const std::string kNew = Bytes(2000, 2);

std::vector<CutCase> CutCases() {
  return {
      {"synced data and name survive",
       [](SimDisk& d) {
         ASSERT_TRUE(d.MakeDir("/d", 0777));
         WriteFile(d, "/d/f", kNew, true);
         ASSERT_TRUE(d.SyncDir("/d"));
         ASSERT_TRUE(d.SyncDir("/"));
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", "", kNew); },
       {"new"},
       {"new"}},
      {"an unsynced write over synced bytes is kept, lost or torn, never zeros",
       [](SimDisk& d) {
         d.Place("/d/f", kOld);
         WriteFile(d, "/d/f", kNew, false);
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", kOld, kNew); },
       {"new", "old", "torn"},
       {"new", "old", "torn"}},
      {"an unsynced write to an empty file may leave it empty, zeros or torn",
       [](SimDisk& d) {
         d.Place("/d/f", "");
         WriteFile(d, "/d/f", kNew, false);
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", "", kNew); },
       {"new", "empty", "zeros", "torn"},
       {"new", "empty", "zeros", "torn"}},
      {"a synced file keeps what the sync covered, whatever came after",
       [](SimDisk& d) {
         d.Place("/d/f", "");
         const int fd = Open(d, "/d/f");
         std::int64_t count = 0;
         ASSERT_TRUE(d.WriteAllAt(fd, kNew.substr(0, 1000), 0, count));
         ASSERT_TRUE(d.Sync(fd));
         ASSERT_TRUE(d.WriteAllAt(fd, kNew.substr(1000), 1000, count));
       },
       [](const SimDisk& d) {
         const auto got = *d.Read("/d/f");
         if (got == kNew) return std::string("new");
         if (got == kNew.substr(0, 1000)) return std::string("synced part");
         if (got.substr(0, 1000) == kNew.substr(0, 1000))
           return std::string("synced part and more");
         return std::string("lost synced bytes");
       },
       {"new", "synced part", "synced part and more"},
       {"new", "synced part", "synced part and more"}},
      {"a truncate since the sync may be undone",
       [](SimDisk& d) {
         d.Place("/d/f", kOld);
         const int fd = Open(d, "/d/f");
         ASSERT_TRUE(d.Truncate(fd, 100));
       },
       [](const SimDisk& d) {
         const auto got = *d.Read("/d/f");
         return got == kOld ? "old" : got == kOld.substr(0, 100) ? "cut" : "mixed";
       },
       {"old", "cut"},
       {"old", "cut"}},
      {"bytes cut off and grown back read as zeros, never as the old bytes",
       [](SimDisk& d) {
         d.Place("/d/f", kOld);
         const int fd = Open(d, "/d/f");
         ASSERT_TRUE(d.Truncate(fd, 0));
         ASSERT_TRUE(d.Truncate(fd, 2000));
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", kOld, kNew); },
       {"old", "empty", "zeros"},
       {"old", "empty", "zeros"}},
      {"a rename without SyncDir may be undone",
       [](SimDisk& d) {
         d.Place("/d/a", kOld);
         ASSERT_TRUE(d.Rename("/d/a", "/d/b"));
       },
       [](const SimDisk& d) {
         return Joined(Present(d, {"/d/a", "/d/b"}));
       },
       {"/d/a", "/d/b"},
       {"/d/a", "/d/b"}},
      {"a rename after the data's sync leaves the old file or the new, never a mix",
       [](SimDisk& d) {
         d.Place("/d/target", kOld);
         const int fd = *d.CreateExclusive("/d/.tmp", 0666);
         std::int64_t count = 0;
         ASSERT_TRUE(d.WriteAll(fd, kNew, count));
         ASSERT_TRUE(d.Sync(fd));
         ASSERT_TRUE(d.Close(fd));
         ASSERT_TRUE(d.Rename("/d/.tmp", "/d/target"));
       },
       [](const SimDisk& d) { return Judge(d, "/d/target", kOld, kNew); },
       {"old", "new"},
       {"old", "new"}},
      {"a rename of unsynced data, even with SyncDir, may show zeros or a short file",
       [](SimDisk& d) {
         d.Place("/d/target", kOld);
         const int fd = *d.CreateExclusive("/d/.tmp", 0666);
         std::int64_t count = 0;
         ASSERT_TRUE(d.WriteAll(fd, kNew, count));
         ASSERT_TRUE(d.Close(fd));
         ASSERT_TRUE(d.Rename("/d/.tmp", "/d/target"));
         ASSERT_TRUE(d.SyncDir("/d"));
       },
       [](const SimDisk& d) { return Judge(d, "/d/target", "", kNew); },
       {"new", "empty", "zeros", "torn"},
       {"new", "empty", "zeros", "torn"}},
      {"a removal without SyncDir may be undone, with the file's durable bytes",
       [](SimDisk& d) {
         d.Place("/d/f", kOld);
         ASSERT_TRUE(d.Remove("/d/f"));
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", kOld, kNew); },
       {"old", "absent"},
       {"old", "absent"}},
      {"a removal with SyncDir stays",
       [](SimDisk& d) {
         d.Place("/d/f", kOld);
         ASSERT_TRUE(d.Remove("/d/f"));
         ASSERT_TRUE(d.SyncDir("/d"));
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", kOld, kNew); },
       {"absent"},
       {"absent"}},
      {"a synced file without SyncDir may lose its name",
       [](SimDisk& d) {
         d.Place("/d/other", "");
         const int fd = *d.CreateExclusive("/d/f", 0666);
         std::int64_t count = 0;
         ASSERT_TRUE(d.WriteAll(fd, kNew, count));
         ASSERT_TRUE(d.Sync(fd));
       },
       [](const SimDisk& d) { return Judge(d, "/d/f", "", kNew); },
       {"new", "absent"},
       {"new", "absent"}},
      {"a directory's changes survive in order: a prefix, never a later one alone",
       [](SimDisk& d) {
         d.Place("/d/keep", "");
         for (const char* name : {"/d/a", "/d/b", "/d/c"})
           (void)d.Close(*d.CreateExclusive(name, 0666));
       },
       [](const SimDisk& d) {
         return Joined(Present(d, {"/d/a", "/d/b", "/d/c"}));
       },
       {"-", "/d/a", "/d/a,/d/b", "/d/a,/d/b,/d/c"},
       {"-", "/d/a", "/d/a,/d/b", "/d/a,/d/b,/d/c"}},
      {"files in a directory whose creation is undone go with it",
       [](SimDisk& d) {
         d.Place("/top/keep", "");
         ASSERT_TRUE(d.MakeDir("/top/d", 0777));
         WriteFile(d, "/top/d/f", kNew, true);
         ASSERT_TRUE(d.SyncDir("/top/d"));
       },
       [](const SimDisk& d) {
         return Joined(Present(d, {"/top/d", "/top/d/f"}));
       },
       {"-", "/top/d,/top/d/f"},
       {"-", "/top/d,/top/d/f"}},
  };
}

TEST(SimDurability, APowerCutLosesWhatTheModelAllowsAndNoMore) {
  for (const CutCase& c : CutCases()) {
    std::set<std::string> seen;
    for (std::uint64_t seed = 0; seed < 300; ++seed) {
      SimDisk disk;
      c.before(disk);
      Random rng(seed);
      disk.PowerCut(rng);
      const std::string word = c.after(disk);
      ASSERT_TRUE(c.may.contains(word)) << c.name << ": seed " << seed << " left " << word;
      seen.insert(word);
    }
    for (const auto& word : c.seen) EXPECT_TRUE(seen.contains(word)) << c.name << ": " << word;
  }
}

// A cut leaves a disk that works: descriptors closed, locks released, the power back.
TEST(SimDurability, AfterACutTheDiskStartsAfresh) {
  SimDisk disk;
  disk.Place("/d/f", kOld);
  const int fd = Open(disk, "/d/f");
  ASSERT_EQ(disk.TryLock(fd), fs::Disk::LockState::kLocked);
  Random rng(1);
  disk.PowerCut(rng);
  EXPECT_FALSE(disk.dead());
  EXPECT_EQ(disk.Sync(fd).error().code, EBADF);
  const int again = Open(disk, "/d/f");
  EXPECT_EQ(disk.TryLock(again), fs::Disk::LockState::kLocked);
  EXPECT_EQ(*disk.Read("/d/f"), kOld);
}

// ---- Faults ----

TEST(SimFaults, ANoSpaceFaultLandsItsBytesFirst) {
  struct Case {
    const char* name;
    std::int64_t land;
    bool allocate;  // the fault falls on an allocation, not a write
  };
  const Case cases[] = {{"write, nothing lands", 0, false},
                        {"write, part lands", 1500, false},
                        {"allocation, nothing taken", 0, true},
                        {"allocation, part taken", 8192, true}};
  for (const Case& c : cases) {
    SimDisk disk;
    const int fd = Open(disk, "/f");
    const std::uint64_t next = disk.operations() + 1;
    disk.SetDecider([&](const SimDisk::Call& call) {
      return call.number == next ? Fault{Fault::kNoSpace, c.land} : Fault{};
    });
    if (c.allocate) {
      auto r = disk.Allocate(fd, 0, 1 << 20);
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, ENOSPC) << c.name;
      // As ext4 does, what was taken before the failure stays: the caller gives it back.
      EXPECT_EQ(disk.Stat(fd)->size, c.land) << c.name;
      EXPECT_EQ(disk.Stat(fd)->allocated, c.land) << c.name;
      continue;
    }
    std::int64_t count = 0;
    auto r = disk.WriteAllAt(fd, kNew, 0, count);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, ENOSPC) << c.name;
    EXPECT_EQ(count, c.land) << c.name;
    EXPECT_EQ(*disk.Read("/f"), kNew.substr(0, c.land)) << c.name;
    // The disk was full for that write only.
    EXPECT_TRUE(disk.WriteAt(fd, "x", 0)) << c.name;
  }
}

TEST(SimFaults, AnIoErrorChangesNothing) {
  struct Case {
    SimDisk::Op op;
    std::function<tarn::Result<void>(SimDisk&, int)> call;
    std::string text;
  };
  const Case cases[] = {
      {SimDisk::Op::kSync, [](SimDisk& d, int fd) { return d.Sync(fd); }, "input/output error"},
      {SimDisk::Op::kSyncDir, [](SimDisk& d, int) { return d.SyncDir("/d"); },
       "sync /d: input/output error"},
      {SimDisk::Op::kRename, [](SimDisk& d, int) { return d.Rename("/d/f", "/d/g"); },
       "rename /d/f /d/g: input/output error"},
  };
  for (const Case& c : cases) {
    const auto name = std::string(SimDisk::Name(c.op));
    // After the failed call, a cut may still take everything it would have made durable.
    std::set<std::string> after;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
      SimDisk disk;
      disk.Place("/d/keep", "");
      const int fd = *disk.CreateExclusive("/d/f", 0666);
      std::int64_t count = 0;
      ASSERT_TRUE(disk.WriteAll(fd, kNew, count));
      disk.SetDecider([&](const SimDisk::Call& call) {
        return call.op == c.op ? Fault{Fault::kIoError} : Fault{};
      });
      auto r = c.call(disk, fd);
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().code, EIO) << name;
      EXPECT_EQ(r.error().text, c.text) << name;
      EXPECT_TRUE(disk.Exists("/d/f")) << name;
      EXPECT_FALSE(disk.Exists("/d/g")) << name;
      Random rng(seed);
      disk.PowerCut(rng);
      after.insert(Judge(disk, "/d/f", "", kNew));
    }
    EXPECT_TRUE(after.contains(name == "sync_dir" ? "absent" : "empty")) << name;
  }
}

// By default a failed sync leaves its writes pending for the next one. As Linux has it, they
// are lost for good: the program still reads them, but no later sync makes them durable.
TEST(SimFaults, AFailedSyncLosesItsWritesWhenTheModelSaysSo) {
  for (const bool loses : {false, true}) {
    std::set<std::string> seen;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
      SimDisk disk({.sync_error_loses = loses});
      disk.Place("/d/f", "");
      const int fd = Open(disk, "/d/f");
      std::int64_t count = 0;
      ASSERT_TRUE(disk.WriteAllAt(fd, kNew, 0, count));
      const std::uint64_t next = disk.operations() + 1;
      disk.SetDecider([&](const SimDisk::Call& call) {
        return call.number == next ? Fault{Fault::kIoError} : Fault{};
      });
      EXPECT_EQ(disk.Sync(fd).error().code, EIO);
      EXPECT_TRUE(disk.Sync(fd));
      EXPECT_EQ(*disk.Read("/d/f"), kNew);
      Random rng(seed);
      disk.PowerCut(rng);
      seen.insert(Judge(disk, "/d/f", "", kNew));
    }
    EXPECT_EQ(seen, std::set<std::string>{loses ? "zeros" : "new"}) << loses;
  }
}

// A cut before an operation: it never happens. After: it happened, and the caller hears EIO.
// Either way every later call fails with EIO and changes nothing.
TEST(SimFaults, ACutStopsEveryOperationFromItsPointOn) {
  for (const bool after : {false, true}) {
    std::set<std::string> names;
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
      SimDisk disk;
      disk.Place("/d/keep", "");
      WriteFile(disk, "/d/f", kNew, true);
      disk.CutAt(disk.operations() + 1, after);
      auto synced = disk.SyncDir("/d");
      ASSERT_FALSE(synced);
      EXPECT_EQ(synced.error().text, "sync /d: input/output error");
      EXPECT_TRUE(disk.dead());
      EXPECT_EQ(disk.Remove("/d/f").error().text, "remove /d/f: input/output error");
      EXPECT_EQ(disk.CreateExclusive("/d/g", 0666).error().code, EIO);
      EXPECT_FALSE(disk.IsDir("/d"));
      EXPECT_TRUE(disk.Exists("/d/f"));
      EXPECT_FALSE(disk.Exists("/d/g"));
      Random rng(seed);
      disk.PowerCut(rng);
      names.insert(Joined(Present(disk, {"/d/f"})));
    }
    // A SyncDir that took effect made the name durable; one that never happened did not.
    if (after) {
      EXPECT_EQ(names, std::set<std::string>{"/d/f"});
    } else {
      EXPECT_EQ(names, (std::set<std::string>{"-", "/d/f"}));
    }
  }
}

// ---- The trace ----

TEST(SimTrace, OneLinePerOperationWithItsFault) {
  SimDisk disk;
  disk.Place("/d/keep", "");
  disk.EnableTrace(true);
  const int fd = *disk.CreateExclusive("/d/f", 0666);
  ASSERT_TRUE(disk.Write(fd, "abc"));
  ASSERT_TRUE(disk.Close(fd));
  disk.CutAt(disk.operations() + 1, false);
  EXPECT_FALSE(disk.Rename("/d/f", "/d/g"));
  Random rng(1);
  disk.PowerCut(rng);
  EXPECT_EQ(disk.trace(), (std::vector<std::string>{
                              "#1 create /d/f: fd 3",
                              "#2 write /d/f 3: 3",
                              "#3 close /d/f: ok",
                              "#4 rename /d/f: rename /d/f /d/g: input/output error [cut before]",
                              "power cut after #4",
                          }));
}

// ---- Determinism ----

// A workload under random faults, then a cut: its trace and the disk it leaves.
std::pair<std::vector<std::string>, std::uint64_t> Replay(std::uint64_t seed) {
  Random rng(seed);
  SimDisk disk;
  disk.EnableTrace(true);
  disk.SetDecider(SimDisk::RandomFaults(
      rng.Fork(), {.no_space = 0.05, .sync_error = 0.1, .rename_error = 0.1, .cut = 0.01}));
  disk.Place("/a/b/f0", "");
  for (int i = 0; i < 20; ++i) {
    const std::string path = "/a/b/f" + std::to_string(rng.Below(4));
    auto fd = disk.OpenReadWrite(path, 0666);
    if (!fd) continue;
    std::int64_t count = 0;
    (void)disk.WriteAllAt(*fd, Bytes(rng.Between(1, 9000), static_cast<char>(i)),
                          rng.Between(0, 5000), count);
    if (rng.Chance(0.5)) (void)disk.Sync(*fd);
    if (rng.Chance(0.2)) (void)disk.Truncate(*fd, rng.Between(0, 3000));
    (void)disk.Close(*fd);
    if (rng.Chance(0.3)) (void)disk.Rename(path, "/a/b/f" + std::to_string(rng.Below(4)));
    if (rng.Chance(0.2)) (void)disk.Remove("/a/b/f" + std::to_string(rng.Below(4)));
    if (rng.Chance(0.3)) (void)disk.SyncDir("/a/b");
  }
  disk.PowerCut(rng);
  return {disk.trace(), disk.Hash()};
}

TEST(SimDeterminism, TheSameSeedLeavesTheSameDisk) {
  std::set<std::uint64_t> hashes;
  for (std::uint64_t seed = 0; seed < 20; ++seed) {
    const auto first = Replay(seed);
    const auto second = Replay(seed);
    ASSERT_EQ(first.first, second.first) << "seed " << seed;
    ASSERT_EQ(first.second, second.second) << "seed " << seed;
    hashes.insert(first.second);
  }
  // And the seed decides: the runs are not all alike.
  EXPECT_GT(hashes.size(), 15u);
}

}  // namespace
