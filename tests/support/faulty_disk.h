// The real disk with one of its operations made to fail, and the write-back hints recorded
// instead of given. Header-only: only tests that link the fs module use it.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/disk.h"
#include "platform/fs/path.h"

namespace tarn::testing {

class FaultyDisk : public tarn::fs::Disk {
 public:
  std::int64_t space = -1;  // bytes that fit before writes fail with ENOSPC; -1: no limit
  bool fail_rename = false;
  bool fail_sync = false;
  bool fail_open = false;        // OpenReadWrite is refused, as in a directory we may not write
  bool no_locks = false;         // a file system without locks: TryLock is unsupported
  int allocate_error = 0;        // Allocate fails with this errno (EOPNOTSUPP, ENOSPC); 0: it works
  bool allocate_partly = false;  // ...after allocating the first half, as ext4 does
  std::int64_t free_space = -1;  // what FreeSpace says; -1: the truth
  std::vector<std::pair<std::int64_t, std::int64_t>> started, settled;

  tarn::Result<int> CreateExclusive(const std::string& p, mode_t m) override {
    return real().CreateExclusive(p, m);
  }
  tarn::Result<std::size_t> Write(int fd, std::string_view data) override {
    if (!Fits(data)) return NoSpace();
    return real().Write(fd, data);
  }
  tarn::Result<std::size_t> WriteAt(int fd, std::string_view data, std::int64_t offset) override {
    if (!Fits(data)) return NoSpace();
    return real().WriteAt(fd, data, offset);
  }
  tarn::Result<void> Allocate(int fd, std::int64_t offset, std::int64_t length) override {
    if (allocate_error != 0) {
      if (allocate_partly) (void)real().Allocate(fd, offset, length / 2);
      return std::unexpected(
          tarn::Error{tarn::fs::ErrnoText(allocate_error), false, allocate_error});
    }
    return real().Allocate(fd, offset, length);
  }
  tarn::Result<std::int64_t> FreeSpace(const std::string& dir) override {
    if (free_space >= 0) return free_space;
    return real().FreeSpace(dir);
  }
  void StartWriteBack(int, std::int64_t off, std::int64_t len) override {
    started.emplace_back(off, len);
  }
  void SettleRange(int, std::int64_t off, std::int64_t len) override {
    settled.emplace_back(off, len);
  }
  tarn::Result<void> Sync(int fd) override {
    if (fail_sync) return tarn::Fail("input/output error");
    return real().Sync(fd);
  }
  tarn::Result<void> Close(int fd) override { return real().Close(fd); }
  tarn::Result<void> Rename(const std::string& a, const std::string& b) override {
    if (fail_rename) return tarn::Fail("rename " + a + " " + b + ": permission denied");
    return real().Rename(a, b);
  }
  tarn::Result<void> Remove(const std::string& p) override { return real().Remove(p); }
  tarn::Result<void> SyncDir(const std::string& d) override { return real().SyncDir(d); }
  tarn::Result<void> MakeDir(const std::string& p, mode_t m) override {
    return real().MakeDir(p, m);
  }
  bool IsDir(const std::string& p) override { return real().IsDir(p); }
  LockState TryLock(int fd) override {
    return no_locks ? LockState::kUnsupported : real().TryLock(fd);
  }
  tarn::Result<int> OpenReadWrite(const std::string& p, mode_t m) override {
    if (fail_open) {
      return std::unexpected(tarn::Error{"open " + p + ": permission denied", false, EACCES});
    }
    return real().OpenReadWrite(p, m);
  }
  // Cutting a file back gives its bytes back to a disk with a limited space.
  tarn::Result<void> Truncate(int fd, std::int64_t size) override {
    auto before = real().Stat(fd);
    auto cut = real().Truncate(fd, size);
    if (cut && before && space >= 0 && before->size > size) space += before->size - size;
    return cut;
  }

 private:
  static tarn::fs::Disk& real() { return tarn::fs::RealDisk(); }
  // Takes what fits of data from the space left; false when nothing does.
  bool Fits(std::string_view& data) {
    if (space < 0) return true;
    if (space == 0) return false;
    data = data.substr(0, static_cast<std::size_t>(std::min<std::int64_t>(space, data.size())));
    space -= static_cast<std::int64_t>(data.size());
    return true;
  }
  static std::unexpected<tarn::Error> NoSpace() {
    return std::unexpected(tarn::Error{"no space left on device", false, ENOSPC});
  }
};

}  // namespace tarn::testing
