// The partial file on real files in a temporary directory: ranges written at their offsets,
// a record adopted only when the file holds what it says, the length reserved up front, the
// lock against another process, and the private file used where nothing may be kept.
#include "platform/fs/partial_file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/fs/record.h"
#include "platform/fs/temporaries.h"
#include "support/faulty_disk.h"
#include "support/record_watch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = tarn::fs;
namespace stdfs = std::filesystem;
using fs::Span;
using tarn::testing::FaultyDisk;
using tarn::testing::WriteFile;

// Distinct bytes at every offset, so that a byte written at the wrong place shows.
std::string Bytes(std::int64_t from, std::int64_t to) {
  std::string out;
  for (std::int64_t i = from; i < to; ++i) out += static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return out;
}

// A disk whose file system has no locks.
struct NoLocks : FaultyDisk {
  NoLocks() { no_locks = true; }
};

// A disk that cannot say where a file's holes are.
struct HolesUnknown : FaultyDisk {
  tarn::Result<std::int64_t> NextHole(int, std::int64_t) override {
    return std::unexpected(tarn::Error{"input/output error", false, EIO});
  }
};

// A file of `length` bytes that holds data only in `data` (the distinct bytes of Bytes) and
// holes elsewhere, as a file grown with ftruncate and written in places is.
void WriteSparse(const std::string& path, std::int64_t length, const std::vector<Span>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, length), 0);
  for (const Span& d : data) {
    const std::string bytes = Bytes(d.start, d.end);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), d.start),
              static_cast<ssize_t>(bytes.size()));
  }
  ::close(fd);
}

class PartialFileTest : public ::testing::Test {
 protected:
  fs::PartialPaths Paths() const {
    return {dir_ + "/model.zip", dir_ + "/.model.zip.tarn-partial",
            dir_ + "/.model.zip.tarn-partial.meta", dir_ + "/.model.zip.tarn-partial.meta.tmp"};
  }
  std::unique_ptr<fs::PartialFile> Open(fs::Disk& disk = fs::RealDisk(),
                                        fs::PartialOptions o = {}) {
    auto part = fs::PartialFile::Open(disk, Paths(), o);
    EXPECT_TRUE(part) << part.error().text;
    return part ? std::move(*part) : nullptr;
  }
  std::vector<std::string> Entries() const { return tarn::testing::Entries(dir_); }
  static std::string Read(const std::string& path) { return tarn::testing::ReadFile(path); }
  std::optional<fs::PartialRecord> Recorded() const {
    return fs::DecodeRecord(Read(Paths().sidecar));
  }
  fs::PartialRecord Source(std::int64_t total, std::vector<Span> missing = {}) const {
    return {"http://h/model.zip", "\"v1\"", total, std::move(missing)};
  }

  tarn::testing::TempDir tmp_{"tarn-partial"};
  const std::string& dir_ = tmp_.path();
};

// Two writers at known offsets, each continuing its own range: the bytes land where they
// belong, in any order, and the record left holds every range still open.
TEST_F(PartialFileTest, RangesAreWrittenAtTheirOffsetsAndRecordedTogether) {
  constexpr std::int64_t kTotal = 100;
  {
    auto part = Open();
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->Keep(Source(kTotal)));
    EXPECT_TRUE(part->kept());
    ASSERT_TRUE(part->Reserve(kTotal));
    EXPECT_EQ(part->missing(), (std::vector<Span>{{0, kTotal}}));
    ASSERT_TRUE(part->Write(60, Bytes(60, 75)));  // the second range first
    ASSERT_TRUE(part->Write(0, Bytes(0, 20)));
    EXPECT_EQ(part->missing(), (std::vector<Span>{{20, 60}, {75, 100}}));
    EXPECT_EQ(part->present(), 35);
    EXPECT_EQ(part->size(), 20);  // the first bytes all on disk
  }                               // the run ends without Commit
  const auto kept = Recorded();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->missing, (std::vector<Span>{{20, 60}, {75, 100}}));
  EXPECT_EQ(Read(Paths().partial).substr(60, 15), Bytes(60, 75));
  EXPECT_EQ(Read(Paths().partial).substr(0, 20), Bytes(0, 20));

  // The next run continues each range from its recorded start.
  auto part = Open();
  ASSERT_TRUE(part);
  auto rec = part->ReadRecord();
  ASSERT_TRUE(rec);
  ASSERT_TRUE(part->Adopt(*rec));
  EXPECT_EQ(part->missing(), kept->missing);
  EXPECT_EQ(part->source()->total, kTotal);
  ASSERT_TRUE(part->Write(75, Bytes(75, 100)));
  ASSERT_TRUE(part->Write(20, Bytes(20, 60)));
  EXPECT_TRUE(part->missing().empty());
  EXPECT_EQ(part->present(), kTotal);
  ASSERT_TRUE(part->Commit());
  EXPECT_EQ(Read(Paths().target), Bytes(0, kTotal));
  EXPECT_EQ(Entries(), std::vector<std::string>{"model.zip"});
}

// A write must fall on missing bytes only, and before the length is known it must continue
// the bytes written; anything else fails and changes nothing, so that no byte on disk is ever
// written twice and none outside the file.
TEST_F(PartialFileTest, WritesOffTheMissingBytesAreRefused) {
  auto part = Open();
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->Write(0, Bytes(0, 5)));
  EXPECT_FALSE(part->Write(7, "x"));  // no length known yet: in order only
  ASSERT_TRUE(part->Keep(Source(100)));
  ASSERT_TRUE(part->Write(5, Bytes(5, 10)));
  ASSERT_TRUE(part->Write(50, Bytes(50, 60)));
  const std::vector<Span> before = {{10, 50}, {60, 100}};
  struct Case {
    const char* what;
    std::int64_t offset;
    std::string data;
  };
  const Case writes[] = {
      {"over bytes already written", 5, "xxxxx"},
      {"into bytes already written", 45, std::string(10, 'x')},
      {"past the end of the file", 60, std::string(41, 'x')},
      {"beyond the file", 100, "x"},
      {"before the file", -1, "x"},
  };
  for (const auto& c : writes) {
    auto wrote = part->Write(c.offset, c.data);
    EXPECT_FALSE(wrote) << c.what;
    EXPECT_EQ(part->missing(), before) << c.what;
  }
  // Inside a missing range is anywhere a connection may have been given to start.
  ASSERT_TRUE(part->Write(30, Bytes(30, 50)));
  ASSERT_TRUE(part->Write(10, Bytes(10, 30)));
  EXPECT_EQ(part->size(), 60);
  EXPECT_FALSE(part->Commit());  // bytes still missing
  ASSERT_TRUE(part->Write(60, Bytes(60, 100)));
  EXPECT_TRUE(part->missing().empty());
  ASSERT_TRUE(part->Commit());
  EXPECT_EQ(Read(Paths().target), Bytes(0, 100));
}

// What an earlier run left is continued only as far as the file holds what its record says:
// bytes past the durable end of a file written in order go, a file shorter than its record is
// not adopted at all.
TEST_F(PartialFileTest, ARecordIsAdoptedOnlyWhenTheFileHoldsWhatItSays) {
  struct Case {
    const char* what;
    std::int64_t on_disk;  // bytes in the partial file
    std::vector<Span> missing;
    bool adopted;
    std::int64_t length_after;  // of the partial file
  };
  const Case cases[] = {
      {"in order, longer than the record", 70, {{40, 100}}, true, 40},
      {"in order, as long as the record", 40, {{40, 100}}, true, 40},
      {"in order, shorter than the record", 30, {{40, 100}}, false, 30},
      {"whole", 100, {}, true, 100},
      {"ranges, reserved to the total", 100, {{10, 50}, {80, 100}}, true, 100},
      {"ranges, longer than the total", 120, {{10, 50}, {80, 100}}, true, 100},
      {"ranges, ending before the last bytes it vouches for", 70, {{10, 50}, {90, 100}}, false, 70},
      {"ranges, ending where the last missing range starts", 80, {{10, 50}, {80, 100}}, true, 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : Entries()) stdfs::remove(dir_ + "/" + name);
    WriteFile(Paths().partial, Bytes(0, c.on_disk));
    WriteFile(Paths().sidecar, fs::EncodeRecord(Source(100, c.missing)));
    auto part = Open();
    ASSERT_TRUE(part);
    auto rec = part->ReadRecord();
    ASSERT_TRUE(rec);
    EXPECT_EQ(part->Adopt(*rec).has_value(), c.adopted);
    EXPECT_EQ(part->kept(), c.adopted);
    EXPECT_EQ(static_cast<std::int64_t>(stdfs::file_size(Paths().partial)), c.length_after);
    EXPECT_EQ(Read(Paths().partial), Bytes(0, c.length_after));
    if (c.adopted) {
      EXPECT_EQ(part->missing(), c.missing);
    }
    ASSERT_TRUE(part->StartOver());
  }
}

// A record that says bytes are on disk where the file has none cannot be true (a tampered
// record, or one over a file of zeros the length was reserved with): it is not adopted, and
// nothing of the file or its record changes. Spans are whole blocks apart, so that the file
// system keeps the holes between them.
TEST_F(PartialFileTest, ARecordOfBytesTheFileHasNotIsNotAdopted) {
  constexpr std::int64_t kK = 64 << 10;
  constexpr std::int64_t kTotal = 16 * kK;
  struct Case {
    const char* what;
    std::int64_t length;        // of the partial file
    std::vector<Span> data;     // where it holds bytes; holes elsewhere
    std::vector<Span> missing;  // as the record says
    bool adopted;
    fs::Disk* disk = nullptr;  // the real one when null
  };
  HolesUnknown holes_unknown;
  const Case cases[] = {
      {"sparse to the full length, nothing said missing", kTotal, {}, {}, false},
      {"a hole inside a span said present",
       kTotal,
       {{0, 4 * kK}, {6 * kK, 12 * kK}},
       {{12 * kK, kTotal}},
       false},
      {"a hole at the start of a span said present",
       kTotal,
       {{0, 4 * kK}, {10 * kK, 12 * kK}},
       {{4 * kK, 8 * kK}},
       false},
      {"nothing said missing over a shorter file", 8 * kK, {{0, 8 * kK}}, {}, false},
      {"genuine: holes only where bytes are missing",
       kTotal,
       {{0, 4 * kK}, {8 * kK, 12 * kK}},
       {{4 * kK, 8 * kK}, {12 * kK, kTotal}},
       true},
      {"genuine, written in order and cut short", 4 * kK, {{0, 4 * kK}}, {{4 * kK, kTotal}}, true},
      {"genuine, but where its holes are cannot be told",
       kTotal,
       {{0, 4 * kK}, {8 * kK, 12 * kK}},
       {{4 * kK, 8 * kK}, {12 * kK, kTotal}},
       false,
       &holes_unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : Entries()) stdfs::remove(dir_ + "/" + name);
    WriteSparse(Paths().partial, c.length, c.data);
    const std::string record = fs::EncodeRecord(Source(kTotal, c.missing));
    WriteFile(Paths().sidecar, record);
    const std::string before = Read(Paths().partial);
    auto part = Open(c.disk != nullptr ? *c.disk : fs::RealDisk());
    ASSERT_TRUE(part);
    auto rec = part->ReadRecord();
    ASSERT_TRUE(rec);
    auto adopted = part->Adopt(*rec);
    ASSERT_EQ(adopted.has_value(), c.adopted) << (adopted ? "" : adopted.error().text);
    EXPECT_EQ(part->kept(), c.adopted);
    EXPECT_TRUE(Read(Paths().partial) == before) << "the file changed";
    EXPECT_EQ(Read(Paths().sidecar), record);
    if (c.adopted) {
      EXPECT_EQ(part->missing(), c.missing);
    } else {
      EXPECT_FALSE(part->source());
      EXPECT_TRUE(part->missing().empty());
    }
    part.reset();
  }
}

// The full length up front: blocks where the file system has fallocate, a hole where it has
// not (EOPNOTSUPP and only that). A full disk fails at once and gives back whatever the failed
// call took, as does a file system without the room for it, which is not even asked; and a run
// that ends so leaves nothing behind.
TEST_F(PartialFileTest, ReserveGivesTheFileItsLengthUpFront) {
  constexpr std::int64_t kTotal = 8 << 20;
  struct Case {
    const char* what;
    int allocate_error;
    bool partly;              // the failing call allocates half first, as ext4 does
    std::int64_t free_space;  // what the file system says is free; -1: the truth
    bool ok;
    std::string says = "";
  };
  const Case cases[] = {
      {"fallocate", 0, false, -1, true},
      {"no fallocate here", EOPNOTSUPP, false, -1, true},
      {"a full disk", ENOSPC, false, -1, false, "no space left on device"},
      {"a full disk after taking blocks", ENOSPC, true, -1, false, "no space left on device"},
      {"not the room for it", 0, false, kTotal - 1, false,
       "not enough free space: 8388608 more bytes are needed, 8388607 are free"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : Entries()) stdfs::remove(dir_ + "/" + name);
    FaultyDisk disk;
    disk.allocate_error = c.allocate_error;
    disk.allocate_partly = c.partly;
    disk.free_space = c.free_space;
    auto part = Open(disk);
    ASSERT_TRUE(part);
    ASSERT_TRUE(part->Keep(Source(kTotal)));
    auto reserved = part->Reserve(kTotal);
    ASSERT_EQ(reserved.has_value(), c.ok);
    struct stat st {};
    ASSERT_EQ(::stat(Paths().partial.c_str(), &st), 0);
    if (!c.ok) {
      EXPECT_EQ(reserved.error().code, ENOSPC);
      EXPECT_EQ(reserved.error().text, "reserve " + Paths().target + ": " + c.says);
      EXPECT_EQ(st.st_size, 0);
      EXPECT_EQ(st.st_blocks, 0);
      // Nothing of the file arrived: nothing of it is kept.
      part.reset();
      EXPECT_TRUE(Entries().empty());
      continue;
    }
    EXPECT_EQ(st.st_size, kTotal);
    if (c.allocate_error == EOPNOTSUPP) {
      EXPECT_LT(st.st_blocks * 512, kTotal) << "not sparse";
    }
    EXPECT_EQ(part->size(), 0);  // reserved is not written
    EXPECT_EQ(part->missing(), (std::vector<Span>{{0, kTotal}}));
    EXPECT_FALSE(part->Reserve(kTotal - 1));  // not the length of its source
    EXPECT_TRUE(part->Reserve(kTotal));       // the blocks are there: nothing more is asked
  }
}

// Another process holding the partial file's lock keeps this run out, and lets it in once gone.
TEST_F(PartialFileTest, TheLockOfAnotherProcessKeepsThisRunOut) {
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    ::close(done[1]);  // so that the parent's close is the end of the pipe
    const int fd = ::open(Paths().partial.c_str(), O_RDWR | O_CREAT, 0666);
    const bool locked = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    const char c = locked ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    char x;
    (void)!::read(done[0], &x, 1);  // until the parent closes its end
    ::_exit(locked ? 0 : 1);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  auto busy = fs::PartialFile::Open(fs::RealDisk(), Paths());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text,
            "another download into " + Paths().target + " is running; wait for it to end");
  ::close(done[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(ready[0]);
  auto opened = fs::OpenPartial(fs::RealDisk(), Paths());
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_FALSE(opened->is_private);
  EXPECT_EQ(opened->path, Paths().partial);
  ::close(opened->fd);
}

// Where nothing may be kept (no locks, or names of our pattern that are not ours alone) the
// bytes go to a private file: never kept, removed when the run ends, put in place on Commit,
// and the names of the partial file left exactly as they were.
TEST_F(PartialFileTest, APrivateFileKeepsNothingAndTouchesNoneOfTheNames) {
  const bool root = ::geteuid() == 0;
  struct Case {
    const char* what;
    bool no_locks;
    std::string foreign;  // the name that is not ours alone, "" for none
    bool stranger;        // given to another user; else anyone may write it
  };
  const Case cases[] = {
      {"no locks", true, "", false},
      {"a partial file of ours that anyone may write", false, Paths().partial, false},
      {"another user's partial file", false, Paths().partial, true},
      {"another user's record", false, Paths().sidecar, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.stranger && !root) {
      ADD_FAILURE() << "needs root to give a file to another user";
      continue;
    }
    for (const bool commit : {false, true}) {
      for (const auto& name : Entries()) stdfs::remove(dir_ + "/" + name);
      WriteFile(Paths().target, "good");
      std::vector<std::string> left;
      if (!c.foreign.empty()) {
        WriteFile(Paths().partial, Bytes(0, 40));
        WriteFile(Paths().sidecar, fs::EncodeRecord(Source(100, {{40, 100}})));
        if (c.stranger) {
          ASSERT_EQ(::chown(c.foreign.c_str(), 65534, 65534), 0);
        } else {
          ASSERT_EQ(::chmod(c.foreign.c_str(), 0666), 0);
        }
        left = {".model.zip.tarn-partial", ".model.zip.tarn-partial.meta"};
      }
      NoLocks no_locks;
      fs::Disk& disk = c.no_locks ? static_cast<fs::Disk&>(no_locks) : fs::RealDisk();
      const std::vector<std::string> there = Entries();
      auto part = Open(disk);
      ASSERT_TRUE(part);
      EXPECT_FALSE(part->keepable());
      // The private file is the one new name beside the target, and hidden.
      std::vector<std::string> added;
      for (const auto& name : Entries()) {
        if (std::find(there.begin(), there.end(), name) == there.end()) added.push_back(name);
      }
      ASSERT_EQ(added.size(), 1u);
      EXPECT_TRUE(added[0].starts_with(".model.zip.")) << added[0];
      const std::string private_path = dir_ + "/" + added[0];
      EXPECT_FALSE(part->ReadRecord());
      ASSERT_TRUE(part->Write(0, Bytes(0, 30)));
      ASSERT_TRUE(part->Keep(Source(100)));
      EXPECT_FALSE(part->kept());
      EXPECT_EQ(part->source()->total, 100);
      ASSERT_TRUE(part->Write(30, Bytes(30, 100)));
      EXPECT_TRUE(part->missing().empty());
      EXPECT_EQ(Read(private_path), Bytes(0, 100));
      ASSERT_TRUE(part->StartOver());
      ASSERT_TRUE(part->Write(0, Bytes(0, 100)));
      std::vector<std::string> want = left;
      want.push_back("model.zip");
      if (commit) {
        ASSERT_TRUE(part->Commit());
        EXPECT_EQ(Read(Paths().target), Bytes(0, 100));
      } else {
        part->Leave();
        EXPECT_EQ(Read(Paths().target), "good");
      }
      part.reset();
      EXPECT_FALSE(stdfs::exists(private_path));
      EXPECT_EQ(Entries(), want);
      if (!c.foreign.empty()) {
        EXPECT_EQ(Read(Paths().partial), Bytes(0, 40));
        EXPECT_EQ(Read(Paths().sidecar), fs::EncodeRecord(Source(100, {{40, 100}})));
        struct stat st {};
        ASSERT_EQ(::stat(c.foreign.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.stranger ? 65534u : ::geteuid());
        EXPECT_EQ(st.st_mode & 0777, c.stranger ? st.st_mode & 0777 : 0666u);
      }
    }
  }
}

// A signal's last act removes the private file of a run it ends, through whichever disk the
// file was opened on. In a child process, which ends right after the last act as one ended by
// the signal would: the act holds the file to the end.
TEST_F(PartialFileTest, ASignalsLastActRemovesAPrivateFile) {
  struct Case {
    const char* what;
    bool no_locks;  // else a partial file of ours that anyone may write, on the real disk
    std::vector<std::string> left;
  };
  const Case cases[] = {
      {"a partial file anyone may write", false, {".model.zip.tarn-partial"}},
      {"a file system without locks", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& name : Entries()) stdfs::remove(dir_ + "/" + name);
    if (!c.no_locks) {
      WriteFile(Paths().partial, "x");
      ASSERT_EQ(::chmod(Paths().partial.c_str(), 0666), 0);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      NoLocks no_locks;
      auto part = fs::PartialFile::Open(
          c.no_locks ? static_cast<fs::Disk&>(no_locks) : fs::RealDisk(), Paths());
      if (!part || (*part)->keepable() || !(*part)->Write(0, "bytes")) ::_exit(2);
      // The private file is there, beside whatever was.
      if (Entries().size() != c.left.size() + 1) ::_exit(3);
      fs::RemoveTemporaries();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Entries(), c.left);
  }
}

// Write-back of bytes written in order starts every window, and the window before is waited
// for and dropped from the page cache, so that the closing sync finds little left.
TEST_F(PartialFileTest, WriteBackStartsEveryWindowAndSettlesTheOneBefore) {
  FaultyDisk disk;
  auto part = Open(disk, {.write_back_every = 10});
  ASSERT_TRUE(part);
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(part->Write(i * 5, "12345"));  // 35 bytes
  using R = std::vector<std::pair<std::int64_t, std::int64_t>>;
  EXPECT_EQ(disk.started, (R{{0, 10}, {10, 10}, {20, 10}}));
  EXPECT_EQ(disk.settled, (R{{0, 10}, {10, 10}}));
  ASSERT_TRUE(part->Keep(Source(35)));
  ASSERT_TRUE(part->Commit());
  EXPECT_EQ(stdfs::file_size(Paths().target), 35u);
}

// While a kept file stays open, the checkpoint thread brings the record forward for every
// range at once, each time after the data is synced.
TEST_F(PartialFileTest, TheCheckpointRecordsEveryRangeWhileTheFileIsOpen) {
  constexpr std::int64_t kTotal = 64 << 10;
  auto part = Open(fs::RealDisk(), {.durable_every = 1000});
  ASSERT_TRUE(part);
  ASSERT_TRUE(part->Keep(Source(kTotal)));
  ASSERT_TRUE(part->Reserve(kTotal));
  const tarn::testing::RecordWatch watch(dir_);
  ASSERT_TRUE(part->Write(0, Bytes(0, 3000)));
  ASSERT_TRUE(part->Write(kTotal / 2, Bytes(kTotal / 2, kTotal / 2 + 5000)));
  const fs::RangeSet want = {{3000, kTotal / 2}, {kTotal / 2 + 5000, kTotal}};
  ASSERT_EQ(part->missing(), want);
  // Woken by each rename that puts a new version in place, until one holds both ranges.
  EXPECT_TRUE(watch.WaitFor(Paths().sidecar, [&](const fs::PartialRecord& r) {
    return r.missing == want;
  })) << "no record of both ranges";
}

}  // namespace
