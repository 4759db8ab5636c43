// Paths and the files we write. Paths are handled lexically (no link is followed, nothing is
// made absolute behind the caller's back); the disk sits behind a small interface so that tests
// can make a write or a rename fail without a real full disk; a download target is replaced
// atomically, and a signal that ends the process first removes the half-written file.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/result.h"
#include "platform/fs/write_back.h"

namespace tarn::fs {

// Lexical cleaning: repeated separators become one, "." elements go, an inner ".." removes
// itself and the element before it, ".." right after the root goes, a trailing separator goes
// (the root keeps its own), and an empty result is ".". A leading ".." of a relative path stays.
std::string Clean(std::string_view path);
// The non-empty parts with one "/" between them, cleaned; "" when every part is empty.
std::string Join(std::string_view a, std::string_view b);

// The system's text for an errno value, lower-cased to run on after a colon.
std::string ErrnoText(int err);

// HOME, or nullopt when it is unset or empty.
std::optional<std::string> HomeDir();
// The current working directory.
Result<std::string> CurrentDir();
// path itself when absolute, else the current directory joined in front.
Result<std::string> Absolute(const std::string& path);

// write(2) until every byte is out, through EINTR and partial writes.
Result<void> WriteAll(int fd, std::string_view data);

// The system calls the files we write go through. The real one is RealDisk(); a test hands in
// its own to make one of them fail. Error texts name the operation and the path, as in
// "open /x/y: permission denied".
class Disk {
 public:
  virtual ~Disk() = default;
  // O_CREAT|O_EXCL, write-only; an existing file is never opened.
  virtual Result<int> CreateExclusive(const std::string& path, mode_t mode) = 0;
  // One write(2): the count written (maybe short) or the error.
  virtual Result<std::size_t> Write(int fd, std::string_view data) = 0;
  // Writes until every byte of data is out, adding each piece to `count` as it lands, so that
  // a failure part-way still counts what reached the file. A write of nothing is a failure.
  Result<void> WriteAll(int fd, std::string_view data, std::int64_t& count);
  // Asks for write-back of a range to start, without waiting (a hint: failures are ignored).
  virtual void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) = 0;
  // Waits for the write-back of a range and lets the page cache drop it (a hint as well).
  virtual void SettleRange(int fd, std::int64_t offset, std::int64_t length) = 0;
  virtual Result<void> Sync(int fd) = 0;
  virtual Result<void> Close(int fd) = 0;
  virtual Result<void> Rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> Remove(const std::string& path) = 0;  // a file, never a directory tree
  virtual Result<void> SyncDir(const std::string& dir) = 0;
  virtual Result<void> MakeDir(const std::string& path, mode_t mode) = 0;  // EEXIST is an error
  // true when path names a directory (links followed), false when it names anything else or
  // nothing.
  virtual bool IsDir(const std::string& path) = 0;

  // The calls of a download kept across runs. Each has the system's behaviour by default, so
  // a test's disk overrides only the one it makes fail.

  // Read-write with every write going to the end, created when missing, never truncated, a
  // link never followed.
  virtual Result<int> OpenAppend(const std::string& path, mode_t mode);
  // Write-only, created when missing, truncated, a link never followed.
  virtual Result<int> CreateTruncate(const std::string& path, mode_t mode);
  enum class LockState { kLocked, kBusy, kUnsupported };
  // An exclusive lock on the whole open file, without waiting; released when fd is closed.
  virtual LockState TryLock(int fd);
  virtual Result<void> Truncate(int fd, std::int64_t size);
  struct FileInfo {
    std::int64_t size = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime = 0;  // seconds since the epoch
    bool regular = false;
    std::uint64_t links = 1;  // names the file has
    uid_t owner = 0;
    gid_t group = 0;
    mode_t mode = 0;  // the permission bits
  };
  virtual Result<FileInfo> Stat(int fd);
  // The name itself, a link not followed.
  virtual Result<FileInfo> StatPath(const std::string& path);
  // A small file's bytes, failing past `max`.
  virtual Result<std::string> ReadSmall(const std::string& path, std::size_t max);
  // The names in a directory, "." and ".." left out.
  virtual Result<std::vector<std::string>> List(const std::string& dir);
};

Disk& RealDisk();

// Creates path and every missing parent with `mode` (before the process's umask); an existing
// directory is success.
Result<void> MkdirAll(Disk& disk, const std::string& path, mode_t mode = 0777);

struct AtomicFileOptions {
  // Write-back of what has arrived starts every this many bytes, and the range before it is
  // waited for and dropped from the page cache, so the closing fsync finds little left and a
  // large file does not crowd the page cache. 0: leave it all to the closing fsync.
  std::int64_t write_back_every = std::int64_t{8} << 20;
};

// Writes a file beside `target` under a temporary name and puts it in place only on Commit:
// fsync, rename over the target, fsync of the directory. Until then the target is untouched;
// if Commit never succeeds, Abort or the destructor removes the temporary file. While the file
// is open, RemoveTemporaries removes it too.
class AtomicFile {
 public:
  static Result<std::unique_ptr<AtomicFile>> Create(Disk& disk, std::string target,
                                                    AtomicFileOptions options = {});
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Appends every byte of data, or fails naming the target.
  Result<void> Write(std::string_view data);
  Result<void> Commit();
  void Abort();

  const std::string& target() const { return target_; }
  const std::string& temp_path() const { return temp_; }
  std::int64_t size() const { return written_; }

 private:
  AtomicFile(Disk& disk, std::string target, std::string temp, int fd, AtomicFileOptions o);
  Error Failed(std::string_view op, const Error& cause) const;

  Disk& disk_;
  std::string target_;
  std::string temp_;
  int fd_;
  std::int64_t written_ = 0;
  WriteBackPacer pacer_;
  bool done_ = false;  // committed or aborted
};

// What a download keeps beside its target between runs: where its data came from, the
// validator that tells whether the source is still the same, its whole length and how many of
// its first bytes are known to be on the disk (synced before this was written).
struct PartialRecord {
  std::string url;
  std::string validator;
  std::int64_t total = 0;
  std::int64_t durable = 0;
};
std::string EncodeRecord(const PartialRecord& r);
// nullopt for anything that is not a whole record as EncodeRecord writes it.
std::optional<PartialRecord> DecodeRecord(std::string_view text);

struct PartialPaths {
  std::string target;       // where the complete file goes
  std::string partial;      // the unfinished bytes, under a name fixed per target
  std::string sidecar;      // the PartialRecord
  std::string sidecar_tmp;  // the record's next version, before it is renamed into place
};

struct PartialOptions {
  AtomicFileOptions write_back{};
  // The durable offset is brought forward (data synced, then the record) at least every this
  // many bytes while a kept download runs, and every eighth of a smaller file (4 MiB at
  // least); 0: only when the run ends.
  std::int64_t durable_every = std::int64_t{64} << 20;
};

// A download's partial file, locked for the life of this object so that two runs never write
// it at once. It is kept across runs only once Keep has named its source; otherwise it is a
// plain temporary file and goes when the run ends without Commit. A kept file, when the run
// ends without Commit (a failure, the destructor, or RemoveTemporaries on a fatal signal),
// has its data synced and then its record rewritten with the offset reached.
class PartialFile {
 public:
  // Opens (creating) the partial file and locks it. Another run holding it is an error. A file
  // system without locks, or a partial file or record that is not ours alone (another user's,
  // or writable by others), gives nullptr: the caller writes a private file and keeps nothing,
  // leaving those names as they are. A partial file with another name (a hard link) is never
  // written through: its name is removed and a fresh file made.
  static Result<std::unique_ptr<PartialFile>> Open(Disk& disk, PartialPaths paths,
                                                   PartialOptions options = {});
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // The record beside the file, nullopt when there is none or it cannot be read.
  std::optional<PartialRecord> ReadRecord();
  // Continues the file of a record read from beside it: cut back to its durable offset (bytes
  // past it may be garbage after a power cut) and kept from here on.
  Result<void> Adopt(const PartialRecord& record);
  // Empties the file and removes its record: nothing of it is kept any longer.
  Result<void> StartOver();
  // Keeps the file from now on as the bytes of `record`'s source (its durable offset is
  // ignored): the record is written at once.
  Result<void> Keep(PartialRecord record);
  bool kept() const;
  // What the file is kept as (its durable offset the last one recorded), nullopt unless kept.
  std::optional<PartialRecord> record() const;

  // Appends every byte of data, or fails naming the target.
  Result<void> Write(std::string_view data);
  // Syncs, puts the file in place of the target and removes its record.
  Result<void> Commit();
  // Ends a run that did not complete: a kept file is synced and its record brought forward,
  // anything else is removed. Also what the destructor does.
  void Leave();

  std::int64_t size() const { return size_; }
  const PartialPaths& paths() const { return paths_; }

 private:
  PartialFile(Disk& disk, PartialPaths paths, int fd, std::int64_t size, PartialOptions o);
  Error Failed(std::string_view op, const Error& cause) const;
  Result<void> WriteRecordLocked(std::int64_t durable);
  Result<void> CheckpointLocked();
  void LeaveLocked();
  void KeepWhatFitsLocked();
  void RequestCheckpoint(std::int64_t size);
  void Syncer();
  void StopSyncer();

  Disk& disk_;
  PartialPaths paths_;
  int fd_;
  PartialOptions options_;
  std::optional<PartialRecord> record_;  // set while kept
  std::int64_t size_;
  std::atomic<std::int64_t> durable_ = 0;  // as last recorded
  std::atomic<std::int64_t> synced_ = 0;   // covered by the last sync that succeeded
  std::int64_t requested_ = 0;             // the size the last checkpoint was asked for
  std::int64_t every_ = 0;  // bytes between two durable offsets; 0: only at the end of a run
  WriteBackPacer pacer_;
  bool done_ = false;
  int farewell_ = -1;
  // Taken by every operation, and by the signal watcher's last act, which thus sees the file
  // between two writes and never lets go.
  mutable std::mutex mu_;
  // The thread that moves the durable offset while data arrives; it never takes mu_, so it
  // can be stopped and joined while mu_ is held.
  std::thread syncer_;
  std::mutex syncer_mu_;
  std::condition_variable syncer_cv_;
  std::int64_t wanted_ = -1;  // the size to make durable next; -1: none
  bool stop_syncer_ = false;
  std::mutex record_mu_;  // one writer of the record at a time
};

// Removes partial files of our naming pattern (".NAME" + suffix, with suffix one of
// `suffixes`, the partial file's own first, its records' after) in dir whose last change is older
// than `max_age` seconds, and that no other run holds. Nothing else is ever touched; failures are
// ignored.
void RemoveStalePartials(Disk& disk, const std::string& dir,
                         const std::vector<std::string>& suffixes, std::int64_t max_age);

// The last act of a command ended by a signal (term::SignalGuard), just before the process
// dies: every kept partial file is synced and its record brought forward, and the temporary
// file of every open AtomicFile is removed. Whatever is registered meanwhile waits for it.
void RemoveTemporaries();

}  // namespace tarn::fs
