// The system calls the files we write go through. The real one is RealDisk(); a test hands in
// its own to make one of them fail without a real full disk. Every failure of a system call
// carries its errno in Error::code, and callers decide by that, never by the text.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.h"

namespace tarn::fs {

// Error texts name the operation and the path, as in "open /x/y: permission denied"; a call on
// a descriptor has the errno text alone, for the caller to name the file.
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

  // Read-write, created when missing, never truncated, a link never followed. Not in append
  // mode: writes go where WriteAt puts them.
  virtual Result<int> OpenReadWrite(const std::string& path, mode_t mode);
  // One pwrite(2) at `offset`: the count written (maybe short) or the error.
  virtual Result<std::size_t> WriteAt(int fd, std::string_view data, std::int64_t offset);
  // WriteAll at an offset: every byte of data from `offset` on, each piece added to `count`
  // as it lands.
  Result<void> WriteAllAt(int fd, std::string_view data, std::int64_t offset, std::int64_t& count);
  // Gives the file blocks for [offset, offset + length), growing it when that reaches past its
  // end (fallocate, mode 0). EOPNOTSUPP where the file system cannot.
  virtual Result<void> Allocate(int fd, std::int64_t offset, std::int64_t length);
  enum class LockState { kLocked, kBusy, kUnsupported };
  // An exclusive lock on the whole open file, without waiting; released when fd is closed.
  virtual LockState TryLock(int fd);
  // Sets the file's length: cuts it back, or grows it with a hole.
  virtual Result<void> Truncate(int fd, std::int64_t size);
  struct FileInfo {
    std::int64_t size = 0;
    std::int64_t allocated = 0;  // bytes of disk its blocks take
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
  // Bytes that a file in `dir` may still take on its file system (statvfs: what is free to an
  // unprivileged user).
  virtual Result<std::int64_t> FreeSpace(const std::string& dir);
  // The first offset at or after `from` that holds no data: the start of a hole, or the end of
  // the file, which counts as one (`from` itself at or past the end). A file system that
  // cannot tell reports no hole but the end. Moves the file's offset (lseek SEEK_HOLE).
  virtual Result<std::int64_t> NextHole(int fd, std::int64_t from);
  // A small file's bytes, failing past `max`.
  virtual Result<std::string> ReadSmall(const std::string& path, std::size_t max);
  // The names in a directory, "." and ".." left out.
  virtual Result<std::vector<std::string>> List(const std::string& dir);
};

Disk& RealDisk();

// Creates path and every missing parent with `mode` (before the process's umask); an existing
// directory is success. Gives the directories it made, top-down: the entry of each is durable
// only once its parent is synced (Disk::SyncDir), which is left to the caller, who knows when
// what they hold is worth it.
Result<std::vector<std::string>> MkdirAll(Disk& disk, const std::string& path, mode_t mode = 0777);

}  // namespace tarn::fs
