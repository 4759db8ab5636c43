/*
 * Turns Linux file calls into Results whose errors carry the errno, so that callers can tell one
 * failure from another. SystemDisk supplies the pure virtual calls, and the Disk members after it
 * are defaults that an override may replace. WriteAll, WriteAllAt and MkdirAll go through the
 * virtual calls, so a substituted Disk takes part in them too. A descriptor handed out by
 * CreateExclusive or OpenReadWrite is the caller's to close, while functions that open one for
 * themselves close it before returning.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs/disk.h"
#include "platform/fs/path.h"

namespace tarn::fs {
namespace {

std::unexpected<Error> SysFail(std::string_view op, const std::string& path) {
  // Copied first, because building the text below can allocate and change errno.
  const int err = errno;
  return std::unexpected(Error{std::string(op) + " " + path + ": " + ErrnoText(err), false, err});
}

// errno as the whole text, for a call on a descriptor the caller names.
std::unexpected<Error> ErrnoFail() {
  const int err = errno;
  return std::unexpected(Error{ErrnoText(err), false, err});
}

class SystemDisk final : public Disk {
 public:
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    // O_EXCL also refuses a symbolic link as the last component, even a dangling one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return SysFail("open", path);
    return fd;
  }

  Result<std::size_t> Write(int fd, std::string_view data) override {
    for (;;) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      // Only an interrupted call is repeated; a short count goes back as it is, and WriteAll sends
      // the rest.
      if (errno != EINTR) return ErrnoFail();
    }
  }

  // This makes nothing durable: no metadata is written and the drive's cache is not flushed, so
  // Sync is still needed.
  void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) override {
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  }

  // The wait comes first because POSIX_FADV_DONTNEED leaves dirty pages in the cache.
  void SettleRange(int fd, std::int64_t offset, std::int64_t length) override {
    ::sync_file_range(
        fd, offset, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
  }

  Result<void> Sync(int fd) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return ErrnoFail();
    }
    return {};
  }

  Result<void> Close(int fd) override {
    // After close fails with EINTR the descriptor is gone on Linux: never close it twice.
    if (::close(fd) != 0 && errno != EINTR) return ErrnoFail();
    return {};
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Saved before the concatenation below can disturb errno.
      const int err = errno;
      return std::unexpected(
          Error{"rename " + from + " " + to + ": " + ErrnoText(err), false, err});
    }
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SysFail("remove", path);
    return {};
  }

  // Syncing a file does not make its name last; after a create, rename or removal the directory
  // needs its own fsync.
  Result<void> SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysFail("open", dir);
    // The outcome, errno included, is held here before close can overwrite errno.
    auto synced = Sync(fd);
    ::close(fd);
    if (!synced) {
      return std::unexpected(
          Error{"sync " + dir + ": " + synced.error().text, false, synced.error().code});
    }
    return {};
  }

  Result<void> MakeDir(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return SysFail("mkdir", path);
    return {};
  }

  bool IsDir(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// st_blocks counts 512-byte units whatever the file system's block size: 8 blocks are 4096 bytes.
// A sparse file can therefore have allocated well below size.
Disk::FileInfo InfoOf(const struct stat& st) {
  return Disk::FileInfo{.size = static_cast<std::int64_t>(st.st_size),
                        .allocated = static_cast<std::int64_t>(st.st_blocks) * 512,
                        .dev = st.st_dev,
                        .ino = st.st_ino,
                        .mtime = static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        .regular = S_ISREG(st.st_mode),
                        .links = static_cast<std::uint64_t>(st.st_nlink),
                        .owner = st.st_uid,
                        .group = st.st_gid,
                        .mode = static_cast<mode_t>(st.st_mode & 07777)};
}

}  // namespace

Result<int> Disk::OpenReadWrite(const std::string& path, mode_t mode) {
  // O_NOFOLLOW guards the last component only; links in parent directories are still followed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return SysFail("open", path);
  return fd;
}

Result<std::size_t> Disk::WriteAt(int fd, std::string_view data, std::int64_t offset) {
  for (;;) {
    // pwrite leaves the file offset alone, so the lseek in NextHole cannot shift where data lands.
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return ErrnoFail();
  }
}

Result<void> Disk::Allocate(int fd, std::int64_t offset, std::int64_t length) {
  // posix_fallocate would quietly write zeros where the file system has no fallocate: the
  // caller chooses what to do then.
  while (::fallocate(fd, 0, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0) {
    // Asking for the same range again after EINTR is fine, since mode 0 leaves existing bytes
    // unchanged. A length of 0 fails with EINVAL.
    if (errno != EINTR) return ErrnoFail();
  }
  return {};
}

// The lock belongs to the open file description, so a second open of the file conflicts even
// within one process. Errors other than contention and EINTR all come back as kUnsupported.
Disk::LockState Disk::TryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return LockState::kLocked;
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? LockState::kBusy : LockState::kUnsupported;
  }
}

Result<void> Disk::Truncate(int fd, std::int64_t size) {
  while (::ftruncate(fd, static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return ErrnoFail();
  }
  return {};
}

Result<Disk::FileInfo> Disk::Stat(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoFail();
  return InfoOf(st);
}

Result<Disk::FileInfo> Disk::StatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return SysFail("stat", path);
  return InfoOf(st);
}

Result<std::int64_t> Disk::FreeSpace(const std::string& dir) {
  struct statvfs st {};
  while (::statvfs(dir.c_str(), &st) != 0) {
    if (errno != EINTR) return SysFail("statvfs", dir);
  }
  // f_bavail counts units of f_frsize: 1000 units of 4096 are 4096000 bytes.
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

// With data in [0, 4096) and a hole up to 8192, from 0 gives 4096 and from 5000 gives 5000.
Result<std::int64_t> Disk::NextHole(int fd, std::int64_t from) {
  const off_t at = ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
  if (at >= 0) return static_cast<std::int64_t>(at);
  // Past the end there is nothing but hole.
  if (errno == ENXIO) return from;
  if (errno != EINVAL) return ErrnoFail();
  // No SEEK_HOLE here: the file is data to its end.
  auto info = Stat(fd);
  if (!info) return Fail(std::move(info.error()));
  // The end may lie before from: size 100 and from 150 give 150.
  return std::max(from, info->size);
}

Result<std::string> Disk::ReadSmall(const std::string& path, std::size_t max) {
  // Without O_NONBLOCK, opening a FIFO would hang until a writer came.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SysFail("open", path);
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Error{"read " + path + ": " + ErrnoText(err), false, err});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Tested after each piece, so a file of exactly max bytes passes and out never holds more than
    // max + 4096.
    if (out.size() > max) {
      ::close(fd);
      return Fail("read " + path + ": larger than expected");
    }
  }
  ::close(fd);
  return out;
}

Result<std::vector<std::string>> Disk::List(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return SysFail("open", dir);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    // Copied at once, because the next readdir may overwrite the entry.
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

Result<void> Disk::WriteAll(int fd, std::string_view data, std::int64_t& count) {
  while (!data.empty()) {
    auto n = Write(fd, data);
    if (!n) return Fail(std::move(n.error()));
    // A zero count without an error would otherwise keep this loop running forever.
    if (*n == 0) return Fail("short write");
    data.remove_prefix(*n);
    count += static_cast<std::int64_t>(*n);
  }
  return {};
}

Result<void> Disk::WriteAllAt(int fd, std::string_view data, std::int64_t offset,
                              std::int64_t& count) {
  while (!data.empty()) {
    auto n = WriteAt(fd, data, offset);
    if (!n) return Fail(std::move(n.error()));
    if (*n == 0) return Fail("short write");
    data.remove_prefix(*n);
    // The offset moves with the data: if 6 of 10 bytes land at 100, the other 4 go to 106.
    offset += static_cast<std::int64_t>(*n);
    count += static_cast<std::int64_t>(*n);
  }
  return {};
}

// Recurses up to the nearest existing directory and creates on the way back: for /a/b/c with only
// /a present, it returns /a/b, then /a/b/c.
Result<std::vector<std::string>> MkdirAll(Disk& disk, const std::string& path, mode_t mode) {
  // The directory a lexically joined path then lands in, with no detour through parts that
  // would have to exist first.
  const std::string clean = Clean(path);
  if (path.empty() || disk.IsDir(clean)) return {};
  std::vector<std::string> made;
  // A slash at 0 means the parent is the root, which needs no making.
  if (const std::size_t slash = clean.rfind('/'); slash != std::string::npos && slash > 0) {
    auto parents = MkdirAll(disk, clean.substr(0, slash), mode);
    if (!parents) return parents;
    made = std::move(*parents);
  }
  if (auto dir = disk.MakeDir(clean, mode); !dir) {
    // Made meanwhile by someone else counts as there, though not as ours.
    if (!disk.IsDir(clean)) return Fail(std::move(dir.error()));
    return made;
  }
  made.push_back(clean);
  return made;
}

Disk& RealDisk() {
  // Built on the first call and shared from then on; it has no fields, so callers share no state
  // through it.
  static SystemDisk disk;
  return disk;
}

}  // namespace tarn::fs
