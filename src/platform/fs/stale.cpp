#include "platform/fs/stale.h"

#include <ctime>
#include <string>

namespace tarn::fs {

void RemoveStalePartials(Disk& disk, const std::string& dir,
                         const std::vector<std::string>& suffixes, std::int64_t max_age) {
  auto names = disk.List(dir);
  if (!names) return;
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  for (const auto& name : *names) {
    const std::string* matched = nullptr;
    for (const auto& suffix : suffixes) {
      if (name.size() > suffix.size() + 1 && name.starts_with('.') && name.ends_with(suffix)) {
        matched = &suffix;
        break;
      }
    }
    if (!matched) continue;
    const std::string path = dir + "/" + name;
    auto info = disk.StatPath(path);
    if (!info || !info->regular || now - info->mtime <= max_age) continue;
    if (matched != &suffixes.front()) {
      // A record goes with its partial file: not while that one is still fresh.
      const std::string partial = path.substr(0, path.size() - matched->size()) + suffixes.front();
      auto data = disk.StatPath(partial);
      if (data && now - data->mtime <= max_age) continue;
      (void)disk.Remove(path);
      continue;
    }
    // A partial another run is writing is not stale, however old its last change.
    auto fd = disk.OpenReadWrite(path, 0666);
    if (!fd) continue;
    if (disk.TryLock(*fd) != Disk::LockState::kBusy) (void)disk.Remove(path);
    (void)disk.Close(*fd);
  }
}

}  // namespace tarn::fs
