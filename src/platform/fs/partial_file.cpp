#include <sys/stat.h>
#include <unistd.h>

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

// One line of text: no control character could end the line early or hide in it.
bool RecordableField(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7f;
  });
}

// A file we may write through and vouch for: ours alone. Another user's file, or one others
// may write, could be changed under us or make the target theirs once renamed into place. A
// group-writable file is ours alone only in our own group (a umask of 002 gives every file of
// ours that mode).
bool OnlyOurs(const Disk::FileInfo& info) {
  if (info.owner != ::geteuid() || (info.mode & S_IWOTH) != 0) return false;
  return (info.mode & S_IWGRP) == 0 || info.group == ::getegid();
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
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    if (auto there = disk.StatPath(paths.partial); there && !there->regular) {
      return Fail("open " + paths.partial + ": not a regular file");
    }
    // Names of our pattern that are not ours are left alone, and this run keeps nothing.
    for (const std::string* name : {&paths.partial, &paths.sidecar, &paths.sidecar_tmp}) {
      if (auto there = disk.StatPath(*name); there && !OnlyOurs(*there)) {
        return std::unique_ptr<PartialFile>();
      }
    }
    auto fd = disk.OpenAppend(paths.partial, 0666);
    if (!fd) return Fail(std::move(fd.error()));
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
    if (!mine || !named || mine->dev != named->dev || mine->ino != named->ino) {
      (void)disk.Close(*fd);
      continue;
    }
    if (!OnlyOurs(*mine)) {  // swapped in between the look and the open
      (void)disk.Close(*fd);
      return std::unique_ptr<PartialFile>();
    }
    if (mine->links > 1) {
      // Writing through another name would change a file elsewhere (even the target): our
      // name goes, and the next attempt starts a file of its own.
      auto gone = disk.Remove(paths.partial);
      (void)disk.Close(*fd);
      if (!gone) return Fail(std::move(gone.error()));
      continue;
    }
    std::unique_ptr<PartialFile> file(
        new PartialFile(disk, std::move(paths), *fd, mine->size, options));
    return file;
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
  return Error{std::string(op) + " " + paths_.target + ": " + cause.text, false, cause.code};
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
      !gone && gone.error().code != ENOENT) {
    return Fail(std::move(gone.error()));
  }
  if (auto cut = disk_.Truncate(fd_, 0); !cut) return Fail(Failed("truncate", cut.error()));
  size_ = 0;
  pacer_.Restart(0);
  return {};
}

Result<void> PartialFile::Keep(PartialRecord record) {
  std::lock_guard lock(mu_);
  // A field that could break the record's lines, or that no later request could carry, is
  // not recorded: such a file is not kept.
  if (!RecordableField(record.url) || !RecordableField(record.validator)) {
    return Fail(Failed("record", Error{"a field holds a control character"}));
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
  // A record never vouches for more than the file it describes.
  if (durable > r.total) return Fail(Failed("record", Error{"offset past the end of the file"}));
  r.durable = durable;
  const std::string text = EncodeRecord(r);
  // A fresh file each time: an old name that is a link to another file is never written through.
  if (auto gone = disk_.Remove(paths_.sidecar_tmp); !gone && gone.error().code != ENOENT) {
    return Fail(std::move(gone.error()));
  }
  auto fd = disk_.CreateExclusive(paths_.sidecar_tmp, 0666);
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
  synced_ = size_;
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
    synced_ = std::max(synced_.load(), want);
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
  if (record_ && size_ + static_cast<std::int64_t>(data.size()) > record_->total) {
    return Fail(Failed("write", Error{"past the end of the file (" +
                                      std::to_string(record_->total) + " bytes)"}));
  }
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
  (void)disk_.Remove(paths_.sidecar_tmp);  // a record's next version that a killed run left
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
    if (!CheckpointLocked()) KeepWhatFitsLocked();
  } else {
    StopSyncer();
    (void)disk_.Remove(paths_.sidecar);
    (void)disk_.Remove(paths_.partial);
  }
  (void)disk_.Close(std::exchange(fd_, -1));
}

// The record could not be written, most often because the disk is full. The file is cut back
// to bytes a sync has covered, at least kRoom before its end so that the blocks freed make
// room for the record, which then vouches for that offset instead of an older one (even 0).
void PartialFile::KeepWhatFitsLocked() {
  constexpr std::int64_t kRoom = 64 << 10;
  std::int64_t cut = std::min(synced_.load(), (size_ - kRoom) / kRoom * kRoom);
  if (cut <= durable_) return;  // nothing better to vouch for than the record already does
  if (!disk_.Truncate(fd_, cut)) return;
  size_ = cut;
  std::lock_guard record(record_mu_);
  (void)WriteRecordLocked(cut);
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
