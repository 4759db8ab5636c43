// A file system in memory behind fs::Disk, for the deterministic simulation: the product's own
// file code runs on it, a power cut can fall on any of its operations, and what survives the
// cut is drawn from the run's Random, so that a seed replays the same disk.
//
// It behaves as the real calls do where the product relies on them: errno values in
// Error::code and texts in RealDisk's form ("open PATH: permission denied" for a call on a
// path, the errno text alone for a call on a descriptor), directories, O_EXCL creation, rename
// over an existing file, fallocate growing a file, truncate, one flock per open file (a second
// open of the same file finds it busy), owner geteuid() and the create mode less the umask,
// blocks of 4 KiB counted as allocated only where written or allocated (a hole is not, and
// NextHole finds it as SEEK_HOLE does), free space from a set capacity. Paths are cleaned
// lexically; a relative one is taken from "/". Names are listed sorted.
//
// Durability, as a power cut leaves the disk (PowerCut):
// - A file's data written since its last successful Sync may be lost: each write since then is
//   independently kept whole, dropped, or torn to a prefix ending on a 512-byte boundary inside
//   it. Its length and blocks (a truncate, an allocation, a write past the end) survive as a
//   prefix of their changes since that Sync, in order. A lost byte within the length that
//   survived reads as the byte the last Sync left there, or zero where there was none (a hole,
//   or past a length a surviving change cut it back to).
// - A directory's changes since its last SyncDir (a create, a rename, a removal, a mkdir)
//   survive as a prefix, in order, each directory on its own. A rename within one directory is
//   one change: the old name or the new survives, never both or neither. A rename between two
//   directories is a removal in one and a create in the other, each kept or lost with its own
//   directory: the file may end under both names, or none.
// - Hence a file renamed before its data was synced may show zeros, or be short, under its new
//   name. Sync(fd) makes a file's data and length durable, not its name; SyncDir(dir) makes
//   the directory's names durable, not the files' data. Close makes nothing durable; the
//   write-back hints (StartWriteBack, SettleRange) do nothing but count.
// - A Sync or SyncDir that fails makes nothing durable. With Options::sync_error_loses, a
//   failed Sync also loses the file's writes since its last good one for good, as Linux does
//   (it marks their pages clean after a write-back error): the program still reads them, but
//   a later Sync that succeeds does not make them durable, and a cut takes them.
// - Files and directories that no surviving name reaches are gone; every descriptor is closed
//   and every lock released.
//
// Faults are decided by the simulation, before each operation (a Decider, or CutAt): ENOSPC
// at a Write, WriteAt or Allocate (some bytes may land first, as the real call does: the count
// comes back short, and the next write or allocation fails), EIO at any call (before it takes
// effect; a Close still closes; IsDir then says false and TryLock unsupported, as the real
// ones do on an error), and a power cut at any operation, before it takes effect or after.
// From the cut on, every call fails with EIO and changes nothing (IsDir says false, TryLock
// busy), as a machine without power does nothing more, until PowerCut turns the disk into
// what survived.
//
// Every call is one operation, numbered from 1 over the disk's whole life; a trace line per
// operation may be kept for a replayed seed. The inspection calls (Read, Exists, Names, Hash)
// are not operations. Calls are serialised by a mutex, but a simulation stays deterministic
// only when one thread makes them.
//
// A file's bytes are shared in 64 KiB chunks between what the program reads and what is
// durable, so a sync or a cut costs no copy of the file; a write costs its own bytes twice
// (the file and the record of changes since the last sync). The first SimDisk of a process
// tells malloc to keep what is freed, as every seed frees and takes back megabytes.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/disk.h"
#include "sim/random.h"
#include "sim/sim_dir.h"
#include "sim/sim_file.h"

namespace tarn::sim {

class SimDisk : public fs::Disk {
 public:
  enum class Op : std::uint8_t {
    kCreate,
    kOpen,
    kWrite,
    kWriteAt,
    kStartWriteBack,
    kSettleRange,
    kSync,
    kClose,
    kRename,
    kRemove,
    kSyncDir,
    kMakeDir,
    kIsDir,
    kAllocate,
    kLock,
    kTruncate,
    kStat,
    kStatPath,
    kFreeSpace,
    kReadSmall,
    kList,
    kNextHole,
  };
  static std::string_view Name(Op op);

  // One operation as the simulation sees it before it happens.
  struct Call {
    std::uint64_t number;
    Op op;
    std::string_view path;  // the path named, or the one the descriptor was opened by
    std::int64_t length;    // bytes of a write or allocation, else 0
  };
  struct Fault {
    enum Kind : std::uint8_t { kNone, kNoSpace, kIoError, kCutBefore, kCutAfter } kind = kNone;
    // kNoSpace on a write or an allocation: bytes that land before the disk is full (fewer
    // than the call's length).
    std::int64_t land = 0;
  };
  // Called under the disk's lock: it must not call the disk.
  using Decider = std::function<Fault(const Call&)>;

  // Each fault's chance per operation it applies to, for RandomFaults.
  struct FaultRates {
    double no_space = 0;      // a Write, WriteAt or Allocate
    double sync_error = 0;    // a Sync or SyncDir
    double rename_error = 0;  // a Rename
    double cut = 0;           // any operation, before or after it takes effect
  };
  // A decider drawing every fault from its own stream.
  static Decider RandomFaults(Random rng, FaultRates rates);

  struct Options {
    std::int64_t capacity = std::int64_t{1} << 40;  // bytes of blocks the files may take
    mode_t umask = 022;
    bool locks = true;              // false: TryLock says kUnsupported, as on a file system without
    bool allocate = true;           // false: Allocate fails with EOPNOTSUPP
    bool sync_error_loses = false;  // see the durability model above
    // Seconds since the epoch for a change's mtime; unset: the wall clock, which the
    // product's sweep of stale partial files compares it with.
    std::function<std::int64_t()> now{};
  };

  SimDisk() : SimDisk(Options{}) {}
  explicit SimDisk(Options options);

  void SetDecider(Decider decider);
  // Between runs: room for more, or for less (a user freeing or filling the disk).
  void SetCapacity(std::int64_t bytes) {
    std::lock_guard lock(mu_);
    options_.capacity = bytes;
  }
  // The power goes at operation `number`: before it takes effect, or after (the caller still
  // sees EIO). Once, for the next cut.
  void CutAt(std::uint64_t number, bool after);
  // Whether the power is off: a cut fell, PowerCut not yet called.
  bool dead() const;
  // Turns the disk into what survives a power cut under the model above (cutting the power
  // now if no cut fell yet), every descriptor closed, every lock released, the power back on.
  void PowerCut(Random& rng);

  // Operations so far: the number of the last one.
  std::uint64_t operations() const;
  void EnableTrace(bool on);
  std::vector<std::string> trace() const;

  // A file that was on disk before the simulation began: its parents made, its bytes and
  // every name durable. Not an operation.
  void Place(const std::string& path, std::string_view bytes);
  // For the invariants, none an operation: a regular file's bytes as the program would read
  // them now; whether a path names anything; a directory's names, sorted (none for no
  // directory); a digest of every directory and file under "/" (names, kinds, modes, bytes).
  std::optional<std::string> Read(const std::string& path) const;
  bool Exists(const std::string& path) const;
  std::vector<std::string> Names(const std::string& dir) const;
  std::uint64_t Hash() const;

  // fs::Disk
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override;
  Result<std::size_t> Write(int fd, std::string_view data) override;
  void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) override;
  void SettleRange(int fd, std::int64_t offset, std::int64_t length) override;
  Result<void> Sync(int fd) override;
  Result<void> Close(int fd) override;
  Result<void> Rename(const std::string& from, const std::string& to) override;
  Result<void> Remove(const std::string& path) override;
  Result<void> SyncDir(const std::string& dir) override;
  Result<void> MakeDir(const std::string& path, mode_t mode) override;
  bool IsDir(const std::string& path) override;
  Result<int> OpenReadWrite(const std::string& path, mode_t mode) override;
  Result<std::size_t> WriteAt(int fd, std::string_view data, std::int64_t offset) override;
  Result<void> Allocate(int fd, std::int64_t offset, std::int64_t length) override;
  LockState TryLock(int fd) override;
  Result<void> Truncate(int fd, std::int64_t size) override;
  Result<FileInfo> Stat(int fd) override;
  Result<FileInfo> StatPath(const std::string& path) override;
  Result<std::int64_t> FreeSpace(const std::string& dir) override;
  Result<std::string> ReadSmall(const std::string& path, std::size_t max) override;
  Result<std::vector<std::string>> List(const std::string& dir) override;
  // Never the base's lseek: the descriptors here are not the process's.
  Result<std::int64_t> NextHole(int fd, std::int64_t from) override;

 private:
  struct Node {
    std::uint64_t ino = 0;
    bool dir = false;
    mode_t mode = 0;
    std::int64_t mtime = 0;
    std::uint64_t links = 0;  // names leading to it now
    int opens = 0;            // descriptors open on it
    int lock = -1;            // the descriptor holding its lock
    SimFile file;
    SimDir entries;
  };
  struct Handle {
    std::uint64_t ino = 0;
    std::int64_t pos = 0;  // where Write goes next
    std::string path;      // as opened, for the decider and the trace
  };
  // Where a path leads: its directory and last name, and what that name leads to. err is the
  // errno for a path that cannot be reached (ENOENT, ENOTDIR).
  struct Where {
    Node* parent = nullptr;
    std::string name;
    Node* node = nullptr;
    int err = 0;
  };
  // How a failure is told: "WORD A[ B]: text", or the text alone for a descriptor's call.
  struct Label {
    std::string_view word;
    std::string_view a{};
    std::string_view b{};
  };
  // An operation under way, and what the simulation makes of it.
  struct Gate {
    std::uint64_t number = 0;
    Op op{};
    std::string_view what;
    std::int64_t length = 0;
    Fault fault;
  };
  static constexpr std::uint64_t kNoCut = std::numeric_limits<std::uint64_t>::max();

  // Numbers an operation and asks the cut plan, then the decider, what becomes of it.
  Gate Enter(Op op, std::string_view what, std::int64_t length);
  // One whole operation: refused with EIO before `body` when the power is off or the fault
  // is EIO; EIO in place of body's result when the power goes after it.
  template <class Body>
  auto Run(Op op, std::string_view what, std::int64_t length, Label label, Body&& body)
      -> decltype(body(std::declval<const Gate&>()));
  void TraceLine(const Gate& gate, std::string_view outcome);
  static std::unexpected<Error> Failure(Label label, int err);

  static std::string Absolute(const std::string& path);
  Where Locate(const std::string& path) const;
  Node& Make(bool dir, mode_t mode);
  Handle* Find(int fd);
  std::string_view PathOf(int fd) const;
  Result<int> OpenLocked(const std::string& path, mode_t mode, bool exclusive);
  Result<std::size_t> WriteLocked(const Gate& gate, Handle& h, std::string_view data,
                                  std::int64_t offset);
  Result<void> RenameLocked(const std::string& from, const std::string& to);
  Result<void> AllocateLocked(const Gate& gate, Node& node, std::int64_t offset,
                              std::int64_t length);
  Result<void> RemoveLocked(const std::string& path);
  Result<void> MakeDirLocked(const std::string& path, mode_t mode);
  std::int64_t Free() const;
  FileInfo InfoOf(const Node& node) const;
  std::int64_t Now() const;
  // Drops every node no name reaches from the root, and counts the names of the rest.
  void Collect();

  mutable std::mutex mu_;
  Options options_;
  std::map<std::uint64_t, Node> nodes_;  // by inode; the root is kRoot
  std::map<int, Handle> fds_;
  std::uint64_t next_ino_ = 2;
  std::uint64_t ops_ = 0;
  bool dead_ = false;
  bool full_ = false;  // a write that landed in part leaves the next write nothing
  std::uint64_t cut_at_ = kNoCut;
  bool cut_after_ = false;
  Decider decider_;
  bool tracing_ = false;
  std::vector<std::string> trace_;
};

}  // namespace tarn::sim
