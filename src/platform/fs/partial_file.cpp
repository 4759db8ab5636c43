#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <string>
#include <utility>

#include "platform/fs/fs.h"
#include "platform/fs/temporaries.h"
#include "platform/fs/write_back.h"

namespace tarn::fs {
namespace {

constexpr std::string_view kRecordHead = "tarn-partial 1\n";
// A record is a few hundred bytes; anything much larger is not one of ours.
constexpr std::size_t kMaxRecord = 64 << 10;
// Another run may replace the file between our open and our lock; a few tries settle it.
constexpr int kOpenAttempts = 5;

std::string DirOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

bool ParseCount(std::string_view text, std::int64_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size() && out >= 0;
}

// The durable offset moves at least every `most` bytes, and for a smaller file every eighth
// of it (not below 4 MiB, where a sync would cost more than the bytes it saves), so that an
// interruption never loses much of any file.
std::int64_t CheckpointEvery(std::int64_t most, std::int64_t total) {
  if (most <= 0) return 0;
  const std::int64_t floor = std::min<std::int64_t>(most, std::int64_t{4} << 20);
  return std::min(most, std::max(total / 8, floor));
}

}  // namespace

std::string EncodeRecord(const PartialRecord& r) {
  return std::string(kRecordHead) + "url=" + r.url + "\nvalidator=" + r.validator +
         "\ntotal=" + std::to_string(r.total) + "\ndurable=" + std::to_string(r.durable) + "\n";
}

std::optional<PartialRecord> DecodeRecord(std::string_view text) {
  if (!text.starts_with(kRecordHead)) return std::nullopt;
  text.remove_prefix(kRecordHead.size());
  PartialRecord r;
  const std::pair<std::string_view, int> keys[] = {
      {"url=", 0}, {"validator=", 1}, {"total=", 2}, {"durable=", 3}};
  for (const auto& [key, which] : keys) {
    const std::size_t eol = text.find('\n');
    if (eol == std::string_view::npos || !text.starts_with(key)) return std::nullopt;
    const std::string_view value = text.substr(key.size(), eol - key.size());
    text.remove_prefix(eol + 1);
    switch (which) {
      case 0:
        r.url = std::string(value);
        break;
      case 1:
        r.validator = std::string(value);
        break;
      case 2:
        if (!ParseCount(value, r.total)) return std::nullopt;
        break;
      default:
        if (!ParseCount(value, r.durable)) return std::nullopt;
    }
  }
  if (!text.empty() || r.durable > r.total) return std::nullopt;
  return r;
}

Result<std::unique_ptr<PartialFile>> PartialFile::Open(Disk& disk, PartialPaths paths,
                                                       PartialOptions options) {
  if (disk.IsDir(paths.target)) return Fail("open " + paths.target + ": is a directory");
  auto in_target_terms = [&](const Error& e) {
    const std::size_t colon = e.text.rfind(": ");
    return Fail("open " + paths.target + ": " +
                (colon == std::string::npos ? e.text : e.text.substr(colon + 2)));
  };
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (auto there = disk.StatPath(paths.partial); there && !there->regular) {
      return Fail("open " + paths.partial + ": not a regular file");
    }
    auto fd = disk.OpenAppend(paths.partial, 0666);
    if (!fd) return in_target_terms(fd.error());
    switch (disk.TryLock(*fd)) {
      case Disk::LockState::kLocked:
        break;
      case Disk::LockState::kBusy:
        (void)disk.Close(*fd);
        return Fail("another download into " + paths.target + " is running; wait for it to end");
      case Disk::LockState::kUnsupported: {
        // Created just now for nothing: leave no trace of it. One that was already there is
        // another run's, which cannot be told from here.
        auto info = disk.Stat(*fd);
        (void)disk.Close(*fd);
        if (info && info->size == 0) (void)disk.Remove(paths.partial);
        return std::unique_ptr<PartialFile>();
      }
    }
    // The name may have been renamed or removed by the run that held the lock before us: the
    // lock is only ours if the name still leads to the file we locked.
    auto mine = disk.Stat(*fd);
    auto named = disk.StatPath(paths.partial);
    if (mine && named && mine->dev == named->dev && mine->ino == named->ino) {
      std::unique_ptr<PartialFile> file(
          new PartialFile(disk, std::move(paths), *fd, mine->size, options));
      return file;
    }
    (void)disk.Close(*fd);
  }
  return Fail("open " + paths.partial + ": keeps changing under another run");
}

PartialFile::PartialFile(Disk& disk, PartialPaths paths, int fd, std::int64_t size,
                         PartialOptions o)
    : disk_(disk),
      paths_(std::move(paths)),
      fd_(fd),
      options_(o),
      size_(size),
      pacer_(o.write_back.write_back_every, size) {
  farewell_ = RegisterFarewell([this] {
    // Never released: the process dies of the signal right after.
    mu_.lock();
    LeaveLocked();
  });
}

PartialFile::~PartialFile() {
  // First, so that a signal's last act cannot start on a file that is going away.
  ForgetFarewell(farewell_);
  Leave();
  StopSyncer();
}

Error PartialFile::Failed(std::string_view op, const Error& cause) const {
  return Error{std::string(op) + " " + paths_.target + ": " + cause.text};
}

std::optional<PartialRecord> PartialFile::ReadRecord() {
  auto text = disk_.ReadSmall(paths_.sidecar, kMaxRecord);
  if (!text) return std::nullopt;
  return DecodeRecord(*text);
}

Result<void> PartialFile::Adopt(const PartialRecord& record) {
  std::lock_guard lock(mu_);
  if (size_ != record.durable) {
    if (auto cut = disk_.Truncate(fd_, record.durable); !cut)
      return Fail(Failed("truncate", cut.error()));
  }
  size_ = record.durable;
  pacer_.Restart(size_);
  StopSyncer();
  durable_ = requested_ = record.durable;
  record_ = record;
  every_ = CheckpointEvery(options_.durable_every, record.total);
  return {};
}

Result<void> PartialFile::StartOver() {
  std::lock_guard lock(mu_);
  StopSyncer();
  record_.reset();
  durable_ = requested_ = 0;
  // The record goes first: a record must never describe bytes that are no longer there.
  if (auto gone = disk_.Remove(paths_.sidecar);
      !gone && !gone.error().text.ends_with(ErrnoText(ENOENT))) {
    return Fail(std::move(gone.error()));
  }
  if (auto cut = disk_.Truncate(fd_, 0); !cut) return Fail(Failed("truncate", cut.error()));
  size_ = 0;
  pacer_.Restart(0);
  return {};
}

Result<void> PartialFile::Keep(PartialRecord record) {
  std::lock_guard lock(mu_);
  // A field that could break the record's lines is not recorded: such a file is not kept.
  if (record.url.find('\n') != std::string::npos ||
      record.validator.find('\n') != std::string::npos) {
    return Fail(Failed("record", Error{"a field holds a line break"}));
  }
  StopSyncer();
  record_ = std::move(record);
  every_ = CheckpointEvery(options_.durable_every, record_->total);
  return CheckpointLocked();
}

bool PartialFile::kept() const {
  std::lock_guard lock(mu_);
  return record_.has_value();
}

std::optional<PartialRecord> PartialFile::record() const {
  std::lock_guard lock(mu_);
  if (!record_) return std::nullopt;
  PartialRecord r = *record_;
  r.durable = durable_.load();
  return r;
}

Result<void> PartialFile::WriteRecordLocked(std::int64_t durable) {
  PartialRecord r = *record_;
  r.durable = durable;
  const std::string text = EncodeRecord(r);
  auto fd = disk_.CreateTruncate(paths_.sidecar_tmp, 0666);
  if (!fd) return Fail(std::move(fd.error()));
  std::int64_t written = 0;
  if (auto wrote = disk_.WriteAll(*fd, text, written); !wrote) {
    (void)disk_.Close(*fd);
    (void)disk_.Remove(paths_.sidecar_tmp);
    return Fail(Failed("record", wrote.error()));
  }
  auto synced = disk_.Sync(*fd);
  (void)disk_.Close(*fd);
  if (!synced) {
    (void)disk_.Remove(paths_.sidecar_tmp);
    return Fail(Failed("record", synced.error()));
  }
  if (auto renamed = disk_.Rename(paths_.sidecar_tmp, paths_.sidecar); !renamed) {
    (void)disk_.Remove(paths_.sidecar_tmp);
    return Fail(std::move(renamed.error()));
  }
  (void)disk_.SyncDir(DirOf(paths_.sidecar));
  durable_ = durable;
  return {};
}

// The data first, then the record that vouches for it.
Result<void> PartialFile::CheckpointLocked() {
  StopSyncer();
  if (auto synced = disk_.Sync(fd_); !synced) return Fail(Failed("sync", synced.error()));
  std::lock_guard record(record_mu_);
  return WriteRecordLocked(size_);
}

// While data keeps arriving, the durable offset is moved on another thread: the sync waits for
// the disk, and the download need not wait with it. What the record vouches for is the size
// when the sync began; bytes appended meanwhile wait for the next one.
void PartialFile::RequestCheckpoint(std::int64_t size) {
  {
    std::lock_guard lock(syncer_mu_);
    wanted_ = size;
  }
  syncer_cv_.notify_one();
  if (!syncer_.joinable()) syncer_ = std::thread([this] { Syncer(); });
}

void PartialFile::Syncer() {
  for (;;) {
    std::int64_t want = 0;
    {
      std::unique_lock lock(syncer_mu_);
      syncer_cv_.wait(lock, [&] { return wanted_ >= 0 || stop_syncer_; });
      if (wanted_ < 0) return;  // stopping with nothing left to do
      want = std::exchange(wanted_, -1);
    }
    if (!disk_.Sync(fd_)) continue;  // the record keeps vouching for less: still true
    std::lock_guard record(record_mu_);
    if (want > durable_) (void)WriteRecordLocked(want);
  }
}

void PartialFile::StopSyncer() {
  if (!syncer_.joinable()) return;
  {
    std::lock_guard lock(syncer_mu_);
    stop_syncer_ = true;
  }
  syncer_cv_.notify_one();
  syncer_.join();
  std::lock_guard lock(syncer_mu_);
  stop_syncer_ = false;
  wanted_ = -1;
}

Result<void> PartialFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (auto wrote = disk_.WriteAll(fd_, data, size_); !wrote) {
    return Fail(Failed("write", wrote.error()));
  }
  // So that the sync of a checkpoint, too, finds little left to do.
  pacer_.Wrote(disk_, fd_, size_);
  if (record_ && every_ > 0 && size_ - requested_ >= every_) {
    requested_ = size_;
    RequestCheckpoint(size_);
  }
  return {};
}

Result<void> PartialFile::Commit() {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  // No record may be written once the file is in place.
  StopSyncer();
  if (auto synced = disk_.Sync(fd_); !synced) return Fail(Failed("sync", synced.error()));
  // Renamed while still locked, so no other run can open the name and find it half moved.
  if (auto renamed = disk_.Rename(paths_.partial, paths_.target); !renamed) {
    return Fail(std::move(renamed.error()));
  }
  done_ = true;
  (void)disk_.Remove(paths_.sidecar);
  (void)disk_.Close(std::exchange(fd_, -1));
  (void)disk_.SyncDir(DirOf(paths_.target));
  return {};
}

void PartialFile::Leave() {
  std::lock_guard lock(mu_);
  LeaveLocked();
}

void PartialFile::LeaveLocked() {
  if (done_) return;
  done_ = true;
  if (record_) {
    // When the sync or the record fails (a full disk), the last record written still holds:
    // it vouches only for bytes synced before it.
    (void)CheckpointLocked();
  } else {
    StopSyncer();
    (void)disk_.Remove(paths_.sidecar);
    (void)disk_.Remove(paths_.partial);
  }
  (void)disk_.Close(std::exchange(fd_, -1));
}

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
    auto fd = disk.OpenAppend(path, 0666);
    if (!fd) continue;
    if (disk.TryLock(*fd) != Disk::LockState::kBusy) (void)disk.Remove(path);
    (void)disk.Close(*fd);
  }
}

}  // namespace tarn::fs
