#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/fs/temporaries.h"
#include "platform/fs/write_back.h"

namespace tarn::fs {
namespace {

// Keeps the temporary name within NAME_MAX however long the target's name is.
constexpr std::size_t kMaxBaseInTempName = 200;
constexpr int kNameAttempts = 100;

std::string RandomSuffix() {
  unsigned char bytes[6] = {};
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy yet (very early boot): the counter and the time still make clashes rare, and
    // O_EXCL turns a clash into another attempt, never into a shared file.
    static unsigned counter = 0;
    const auto mix = static_cast<unsigned long long>(::time(nullptr)) ^ (++counter * 2654435761u);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  char hex[2 * sizeof bytes + 1];
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", bytes[i]);
  }
  return hex;
}

// "dir/.name.1a2b3c4d5e6f.part": hidden, in the target's own directory so that the rename stays
// on one file system, and plainly not the finished file to anyone who looks.
std::string TempName(const std::string& target) {
  const std::size_t slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  if (base.size() > kMaxBaseInTempName) base.resize(kMaxBaseInTempName);
  return dir + "." + base + "." + RandomSuffix() + ".part";
}

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

Result<std::unique_ptr<AtomicFile>> AtomicFile::Create(Disk& disk, std::string target,
                                                       AtomicFileOptions options) {
  if (disk.IsDir(target)) return Fail("open " + target + ": is a directory");
  for (int attempt = 0;; ++attempt) {
    std::string temp = TempName(target);
    auto fd = disk.CreateExclusive(temp, 0666);
    if (fd) {
      std::unique_ptr<AtomicFile> file(
          new AtomicFile(disk, std::move(target), std::move(temp), *fd, options));
      return file;
    }
    if (fd.error().code != EEXIST || attempt + 1 >= kNameAttempts) {
      // The caller asked for the target; say why it cannot be written in its terms.
      const int err = fd.error().code;
      return std::unexpected(Error{
          "open " + target + ": " + (err != 0 ? ErrnoText(err) : fd.error().text), false, err});
    }
  }
}

AtomicFile::AtomicFile(Disk& disk, std::string target, std::string temp, int fd,
                       AtomicFileOptions o)
    : disk_(disk),
      target_(std::move(target)),
      temp_(std::move(temp)),
      fd_(fd),
      pacer_(o.write_back_every) {
  if (&disk_ == &RealDisk()) RegisterTemporary(temp_);
}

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
  pacer_.Wrote(disk_, fd_, written_);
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
  if (&disk_ == &RealDisk()) ForgetTemporary(temp_);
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
  if (&disk_ == &RealDisk()) ForgetTemporary(temp_);
}

}  // namespace tarn::fs
