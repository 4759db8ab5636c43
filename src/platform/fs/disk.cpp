#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/fs/fs.h"

namespace tarn::fs {
namespace {

std::unexpected<Error> SysFail(std::string_view op, const std::string& path) {
  return Fail(std::string(op) + " " + path + ": " + ErrnoText(errno));
}

class SystemDisk final : public Disk {
 public:
  Result<int> CreateExclusive(const std::string& path, mode_t mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return SysFail("open", path);
    return fd;
  }

  Result<std::size_t> Write(int fd, std::string_view data) override {
    for (;;) {
      const ssize_t n = ::write(fd, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoText(errno));
    }
  }

  void StartWriteBack(int fd, std::int64_t offset, std::int64_t length) override {
    ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  }

  void SettleRange(int fd, std::int64_t offset, std::int64_t length) override {
    ::sync_file_range(
        fd, offset, length,
        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    ::posix_fadvise(fd, offset, length, POSIX_FADV_DONTNEED);
  }

  Result<void> Sync(int fd) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return Fail(ErrnoText(errno));
    }
    return {};
  }

  Result<void> Close(int fd) override {
    // After close fails with EINTR the descriptor is gone on Linux: never close it twice.
    if (::close(fd) != 0 && errno != EINTR) return Fail(ErrnoText(errno));
    return {};
  }

  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return Fail("rename " + from + " " + to + ": " + ErrnoText(errno));
    }
    return {};
  }

  Result<void> Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SysFail("remove", path);
    return {};
  }

  Result<void> SyncDir(const std::string& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return SysFail("open", dir);
    auto synced = Sync(fd);
    ::close(fd);
    if (!synced) return Fail("sync " + dir + ": " + synced.error().text);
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

}  // namespace

Disk& RealDisk() {
  static SystemDisk disk;
  return disk;
}

}  // namespace tarn::fs
