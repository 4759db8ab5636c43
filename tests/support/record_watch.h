// Waiting for the record beside a partial file to say something: woken by each rename that puts
// a new version in place (inotify), never by a guessed time. Header-only: only tests that link
// the fs module use it.
#pragma once

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/fs/record.h"
#include "support/temp_dir.h"

namespace tarn::testing {

class RecordWatch {
 public:
  // Renames into `dir` are seen from now on.
  explicit RecordWatch(const std::string& dir) : fd_(::inotify_init1(IN_CLOEXEC)) {
    if (fd_ >= 0 && ::inotify_add_watch(fd_, dir.c_str(), IN_MOVED_TO) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RecordWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  RecordWatch(const RecordWatch&) = delete;
  RecordWatch& operator=(const RecordWatch&) = delete;

  // True once the record at `path` satisfies `ready`; false when 30 s pass without a rename.
  bool WaitFor(const std::string& path,
               const std::function<bool(const fs::PartialRecord&)>& ready) const {
    if (fd_ < 0) return false;
    for (;;) {
      if (auto r = fs::DecodeRecord(ReadFile(path)); r && ready(*r)) return true;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return false;
      char buf[4096];
      if (::read(fd_, buf, sizeof buf) <= 0) return false;
    }
  }

 private:
  int fd_;
};

// The same from a watch begun now, for a record named `sidecar` in `dir`.
inline bool WaitForRecord(const std::string& dir, const std::string& sidecar,
                          const std::function<bool(const fs::PartialRecord&)>& ready) {
  return RecordWatch(dir).WaitFor(dir + "/" + sidecar, ready);
}

}  // namespace tarn::testing
