#include "platform/fs/atomic_file.h"

#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs/path.h"

namespace tarn::fs {

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(Disk& disk, std::string target,
                                                       std::string temp) {
  if (disk.IsDir(target)) return Fail("open " + target + ": is a directory");
  // A fresh file each time: an old name that is a link to another file is never written
  // through.
  if (auto gone = disk.Remove(temp); !gone && gone.error().code != ENOENT) {
    return Fail(std::move(gone.error()));
  }
  auto fd = disk.CreateExclusive(temp, 0666);
  if (!fd) return Fail(std::move(fd.error()));
  return std::unique_ptr<AtomicFile>(new AtomicFile(disk, std::move(target), std::move(temp), *fd));
}

AtomicFile::AtomicFile(Disk& disk, std::string target, std::string temp, int fd)
    : disk_(disk), target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}

AtomicFile::~AtomicFile() {
  Abort();
}

Error AtomicFile::Failed(std::string_view op, const Error& cause) const {
  return Error{std::string(op) + " " + target_ + ": " + cause.text, false, cause.code};
}

Result<void> AtomicFile::Write(std::string_view data) {
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (auto wrote = disk_.WriteAll(fd_, data, written_); !wrote) {
    return Fail(Failed("write", wrote.error()));
  }
  return {};
}

Result<void> AtomicFile::Commit() {
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (auto synced = disk_.Sync(fd_); !synced) {
    Error e = Failed("sync", synced.error());
    Abort();
    return Fail(std::move(e));
  }
  const int fd = std::exchange(fd_, -1);
  if (auto closed = disk_.Close(fd); !closed) {
    Error e = Failed("close", closed.error());
    Abort();
    return Fail(std::move(e));
  }
  if (auto renamed = disk_.Rename(temp_, target_); !renamed) {
    Abort();
    return Fail(std::move(renamed.error()));
  }
  done_ = true;
  // Makes the new name itself durable. The file is complete and in place either way, so a
  // failure here is no reason to call the download failed.
  (void)disk_.SyncDir(DirOf(target_));
  return {};
}

void AtomicFile::Abort() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) (void)disk_.Close(std::exchange(fd_, -1));
  (void)disk_.Remove(temp_);
}

}  // namespace tarn::fs
