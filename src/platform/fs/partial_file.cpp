#include "platform/fs/partial_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs/path.h"
#include "platform/fs/registry.h"
#include "platform/fs/temp_name.h"

namespace tarn::fs {
namespace {

// A record is a few hundred bytes (a few more per range); anything much larger is not ours.
constexpr std::size_t kMaxRecord = 64 << 10;
// Another run may replace the file between our open and our lock; a few tries settle it.
constexpr int kOpenAttempts = 5;

// A file we may write through and vouch for: ours alone. Another user's file, or one others
// may write, could be changed under us or make the target theirs once renamed into place. A
// group-writable file is ours alone only in our own group (a umask of 002 gives every file of
// ours that mode).
bool OnlyOurs(const Disk::FileInfo& info) {
  if (info.owner != ::geteuid() || (info.mode & S_IWOTH) != 0) return false;
  return (info.mode & S_IWGRP) == 0 || info.group == ::getegid();
}

// Where the last byte on disk ends: the total, less the missing ranges that run to it.
std::int64_t PresentEnd(const std::vector<Span>& missing, std::int64_t total) {
  std::int64_t end = total;
  for (auto it = missing.rbegin(); it != missing.rend() && it->end == end; ++it) end = it->start;
  return end;
}

}  // namespace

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
        return OpenPrivate(disk, std::move(paths), options);
      }
    }
    auto fd = disk.OpenReadWrite(paths.partial, 0666);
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
        return OpenPrivate(disk, std::move(paths), options);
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
      return OpenPrivate(disk, std::move(paths), options);
    }
    if (mine->links > 1) {
      // Writing through another name would change a file elsewhere (even the target): our
      // name goes, and the next attempt starts a file of its own.
      auto gone = disk.Remove(paths.partial);
      (void)disk.Close(*fd);
      if (!gone) return Fail(std::move(gone.error()));
      continue;
    }
    std::string file = paths.partial;
    std::unique_ptr<PartialFile> part(
        new PartialFile(disk, std::move(paths), std::move(file), false, *fd, mine->size, options));
    return part;
  }
  return Fail("open " + paths.partial + ": keeps changing under another run");
}

// No other run can be kept out of a fixed name here, or the names are not ours to write: the
// bytes go to a file no other run knows, and nothing is kept.
Result<std::unique_ptr<PartialFile>> PartialFile::OpenPrivate(Disk& disk, PartialPaths paths,
                                                              PartialOptions options) {
  auto temp = CreateBeside(disk, paths.target);
  if (!temp) return Fail(std::move(temp.error()));
  std::unique_ptr<PartialFile> part(
      new PartialFile(disk, std::move(paths), std::move(temp->path), true, temp->fd, 0, options));
  return part;
}

PartialFile::PartialFile(Disk& disk, PartialPaths paths, std::string file, bool private_file,
                         int fd, std::int64_t size, PartialOptions o)
    : disk_(disk),
      paths_(std::move(paths)),
      file_(std::move(file)),
      private_(private_file),
      fd_(fd),
      options_(o),
      end_(size),
      pacer_(o.write_back.write_back_every, size),
      checkpoint_(Checkpoint::Acts{
          .snapshot =
              [this] {
                std::lock_guard lock(spans_mu_);
                return missing_;
              },
          .sync = [this] { return disk_.Sync(fd_).has_value(); },
          .record = [this](const std::vector<Span>& missing) { CheckpointRecord(missing); }}) {
  if (private_) {
    // Nothing to sync or record for a file that is never kept: it only has to go.
    if (&disk_ == &RealDisk()) RegisterTemporary(file_);
    return;
  }
  farewell_ = RegisterFarewell([this] {
    // Never released: the process dies of the signal right after.
    mu_.lock();
    LeaveLocked();
  });
}

PartialFile::~PartialFile() {
  // First, so that a signal's last act cannot start on a file that is going away.
  if (farewell_ >= 0) ForgetFarewell(farewell_);
  Leave();
  checkpoint_.Stop();
}

Error PartialFile::Failed(std::string_view op, const Error& cause) const {
  return Error{std::string(op) + " " + paths_.target + ": " + cause.text, false, cause.code};
}

std::optional<PartialRecord> PartialFile::ReadRecord() {
  if (private_) return std::nullopt;
  auto text = disk_.ReadSmall(paths_.sidecar, kMaxRecord);
  if (!text) return std::nullopt;
  return DecodeRecord(*text);
}

Result<void> PartialFile::Adopt(const PartialRecord& record) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("adopt", Error{"file already closed"}));
  if (private_) return Fail(Failed("adopt", Error{"a private file continues nothing"}));
  if (!ValidSpans(record.missing, record.total) || !RecordableField(record.url) ||
      !RecordableField(record.validator)) {
    return Fail(Failed("adopt", Error{"not a whole record"}));
  }
  auto info = disk_.Stat(fd_);
  if (!info) return Fail(Failed("adopt", info.error()));
  if (info->size < PresentEnd(record.missing, record.total)) {
    return Fail(Failed("adopt", Error{"the partial file is shorter than its record"}));
  }
  const bool in_order = OnlyTailMissing(record.missing, record.total);
  const std::int64_t keep =
      in_order ? PresentPrefix(record.missing, record.total) : std::min(info->size, record.total);
  if (info->size != keep) {
    if (auto cut = disk_.Truncate(fd_, keep); !cut) return Fail(Failed("truncate", cut.error()));
  }
  checkpoint_.Stop();
  source_ = record;
  source_->missing.clear();
  kept_ = true;
  {
    std::lock_guard spans(spans_mu_);
    missing_ = synced_ = record.missing;
  }
  {
    std::lock_guard recorded(record_mu_);
    recorded_ = record.missing;
  }
  end_ = PresentPrefix(record.missing, record.total);
  pacer_.Restart(end_);
  since_ = 0;
  every_ = CheckpointEvery(options_.durable_every, record.total);
  return {};
}

Result<void> PartialFile::StartOver() {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("truncate", Error{"file already closed"}));
  checkpoint_.Stop();
  source_.reset();
  kept_ = false;
  {
    std::lock_guard spans(spans_mu_);
    missing_.clear();
    synced_.clear();
  }
  {
    std::lock_guard recorded(record_mu_);
    recorded_.clear();
  }
  // The record goes first: a record must never describe bytes that are no longer there. A
  // private file has none, and the name is not ours to touch.
  if (!private_) {
    if (auto gone = disk_.Remove(paths_.sidecar); !gone && gone.error().code != ENOENT) {
      return Fail(std::move(gone.error()));
    }
  }
  if (auto cut = disk_.Truncate(fd_, 0); !cut) return Fail(Failed("truncate", cut.error()));
  end_ = 0;
  since_ = 0;
  pacer_.Restart(0);
  return {};
}

Result<void> PartialFile::Keep(PartialRecord record) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("record", Error{"file already closed"}));
  // A field that could break the record's lines, or that no later request could carry, is
  // not recorded: such a file is not kept.
  if (!RecordableField(record.url) || !RecordableField(record.validator)) {
    return Fail(Failed("record", Error{"a field holds a control character"}));
  }
  if (record.total < end_) {
    return Fail(Failed("record", Error{"the file is longer than its source"}));
  }
  checkpoint_.Stop();
  record.missing.clear();
  source_ = std::move(record);
  {
    std::lock_guard spans(spans_mu_);
    missing_.clear();
    if (end_ < source_->total) missing_.push_back({end_, source_->total});
  }
  since_ = 0;
  if (private_) return {};
  kept_ = true;
  every_ = CheckpointEvery(options_.durable_every, source_->total);
  return CheckpointLocked();
}

bool PartialFile::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::optional<PartialRecord> PartialFile::record() const {
  std::lock_guard lock(mu_);
  if (!kept_) return std::nullopt;
  PartialRecord r = *source_;
  std::lock_guard recorded(record_mu_);
  r.missing = recorded_;
  return r;
}

std::vector<Span> PartialFile::missing() const {
  std::lock_guard spans(spans_mu_);
  return missing_;
}

std::int64_t PartialFile::present() const {
  std::lock_guard lock(mu_);
  if (!source_) return end_;
  std::lock_guard spans(spans_mu_);
  std::int64_t present = source_->total;
  for (const Span& s : missing_) present -= s.end - s.start;
  return present;
}

Result<void> PartialFile::Reserve(std::int64_t total) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("reserve", Error{"file already closed"}));
  if (total < 0 || (source_ && total != source_->total)) {
    return Fail(Failed("reserve", Error{"not the length of the file"}));
  }
  if (total == 0) return {};
  auto allocated = disk_.Allocate(fd_, 0, total);
  if (allocated) return {};
  if (allocated.error().code != EOPNOTSUPP) return Fail(Failed("reserve", allocated.error()));
  // No blocks can be set aside here: the length at least, as a hole, never cutting bytes off.
  auto info = disk_.Stat(fd_);
  if (!info) return Fail(Failed("reserve", info.error()));
  if (info->size >= total) return {};
  if (auto grown = disk_.Truncate(fd_, total); !grown) {
    return Fail(Failed("reserve", grown.error()));
  }
  return {};
}

Result<void> PartialFile::WriteAt(std::int64_t offset, std::string_view data) {
  std::lock_guard lock(mu_);
  return WriteAtLocked(offset, data);
}

Result<void> PartialFile::WriteAtLocked(std::int64_t offset, std::string_view data) {
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (!source_) return Fail(Failed("write", Error{"the file's length is not known yet"}));
  std::size_t at = 0;
  {
    std::lock_guard spans(spans_mu_);
    while (at < missing_.size() && missing_[at].start != offset) ++at;
    if (at == missing_.size()) {
      return Fail(Failed("write", Error{"offset " + std::to_string(offset) +
                                        " does not continue a missing range"}));
    }
    // Ranges that touch (one given back and split again) are one run of missing bytes.
    std::int64_t end = missing_[at].end;
    for (std::size_t next = at + 1; next < missing_.size() && missing_[next].start == end; ++next) {
      end = missing_[next].end;
    }
    if (static_cast<std::int64_t>(data.size()) > end - offset) {
      return Fail(Failed("write", Error{"past the end of its range (" + std::to_string(end) + ")"}));
    }
  }
  std::int64_t landed = 0;
  auto wrote = disk_.WriteAllAt(fd_, data, offset, landed);
  // What reached the file counts even when the rest failed: it is synced and recorded too.
  if (landed > 0) {
    {
      std::lock_guard spans(spans_mu_);
      for (std::int64_t left = landed; left > 0;) {
        const std::int64_t take = std::min(left, missing_[at].end - missing_[at].start);
        missing_[at].start += take;
        left -= take;
        if (missing_[at].start == missing_[at].end) {
          missing_.erase(missing_.begin() + static_cast<std::ptrdiff_t>(at));
        }
      }
      end_ = PresentPrefix(missing_, source_->total);
    }
    WroteLocked(landed);
  }
  if (!wrote) return Fail(Failed("write", wrote.error()));
  return {};
}

void PartialFile::WroteLocked(std::int64_t landed) {
  // So that the sync of a checkpoint, too, finds little left to do.
  pacer_.Wrote(disk_, fd_, end_);
  since_ += landed;
  if (kept_ && every_ > 0 && since_ >= every_) {
    since_ = 0;
    checkpoint_.Request();
  }
}

Result<void> PartialFile::Split(std::int64_t at) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("split", Error{"file already closed"}));
  std::lock_guard spans(spans_mu_);
  for (auto it = missing_.begin(); it != missing_.end(); ++it) {
    if (it->start < at && at < it->end) {
      const Span second{at, it->end};
      it->end = at;
      missing_.insert(it + 1, second);
      return {};
    }
  }
  return Fail(Failed("split", Error{"no missing range holds offset " + std::to_string(at)}));
}

Result<void> PartialFile::Write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (source_) {
    if (end_ + static_cast<std::int64_t>(data.size()) > source_->total) {
      return Fail(Failed("write", Error{"past the end of the file (" +
                                        std::to_string(source_->total) + " bytes)"}));
    }
    if (data.empty()) return {};
    return WriteAtLocked(end_, data);
  }
  std::int64_t landed = 0;
  auto wrote = disk_.WriteAllAt(fd_, data, end_, landed);
  end_ += landed;
  WroteLocked(landed);
  if (!wrote) return Fail(Failed("write", wrote.error()));
  return {};
}

// The record of the file with these ranges missing: written beside, synced, renamed into place.
Result<void> PartialFile::WriteRecordLocked(const std::vector<Span>& missing) {
  PartialRecord r = *source_;
  // A record never vouches for more than the file it describes.
  if (!ValidSpans(missing, r.total)) {
    return Fail(Failed("record", Error{"a range outside the file"}));
  }
  r.missing = missing;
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
  recorded_ = missing;
  return {};
}

// The data first, then the record that vouches for it.
Result<void> PartialFile::CheckpointLocked() {
  checkpoint_.Stop();
  std::vector<Span> missing;
  {
    std::lock_guard spans(spans_mu_);
    missing = missing_;
  }
  if (auto synced = disk_.Sync(fd_); !synced) return Fail(Failed("sync", synced.error()));
  {
    std::lock_guard spans(spans_mu_);
    synced_ = missing;
  }
  std::lock_guard recorded(record_mu_);
  return WriteRecordLocked(missing);
}

// On the checkpoint thread, after a sync that covered every byte outside `missing`. Missing
// ranges only ever shrink while the thread runs, so a later snapshot vouches for at least as
// much as an earlier one.
void PartialFile::CheckpointRecord(const std::vector<Span>& missing) {
  {
    std::lock_guard spans(spans_mu_);
    synced_ = missing;
  }
  std::lock_guard recorded(record_mu_);
  if (missing != recorded_) (void)WriteRecordLocked(missing);
}

Result<void> PartialFile::Commit() {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (source_) {
    std::lock_guard spans(spans_mu_);
    if (!missing_.empty()) {
      return Fail(Failed("write", Error{"bytes are still missing from " +
                                        std::to_string(missing_.front().start)}));
    }
  }
  // No record may be written once the file is in place.
  checkpoint_.Stop();
  if (auto synced = disk_.Sync(fd_); !synced) return Fail(Failed("sync", synced.error()));
  // Renamed while still locked, so no other run can open the name and find it half moved.
  if (auto renamed = disk_.Rename(file_, paths_.target); !renamed) {
    return Fail(std::move(renamed.error()));
  }
  done_ = true;
  if (private_) {
    if (&disk_ == &RealDisk()) ForgetTemporary(file_);
  } else {
    (void)disk_.Remove(paths_.sidecar);
    (void)disk_.Remove(paths_.sidecar_tmp);  // a record's next version that a killed run left
  }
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
  if (kept_) {
    // When the sync or the record fails (a full disk), the last record written still holds:
    // it vouches only for bytes synced before it.
    if (!CheckpointLocked()) KeepWhatFitsLocked();
  } else {
    checkpoint_.Stop();
    if (!private_) (void)disk_.Remove(paths_.sidecar);
    (void)disk_.Remove(file_);
    // Not from the signal watcher's last act, which holds the registry: a private file has no
    // farewell of its own, the registry removes it then.
    if (private_ && &disk_ == &RealDisk()) ForgetTemporary(file_);
  }
  (void)disk_.Close(std::exchange(fd_, -1));
}

// The record could not be written, most often because the disk is full. A file written in
// order is cut back to bytes a sync has covered, at least kRoom before its end so that the
// blocks freed make room for the record, which then vouches for that offset instead of an
// older one (even 0). Ranges elsewhere in the file free nothing by a cut: the last record
// stands.
void PartialFile::KeepWhatFitsLocked() {
  constexpr std::int64_t kRoom = 64 << 10;
  const std::int64_t total = source_->total;
  std::vector<Span> synced;
  {
    std::lock_guard spans(spans_mu_);
    if (!OnlyTailMissing(missing_, total) || !OnlyTailMissing(synced_, total)) return;
    synced = synced_;
  }
  std::int64_t recorded_prefix = 0;
  {
    std::lock_guard recorded(record_mu_);
    if (!OnlyTailMissing(recorded_, total)) return;
    recorded_prefix = PresentPrefix(recorded_, total);
  }
  const std::int64_t cut = std::min(PresentPrefix(synced, total), (end_ - kRoom) / kRoom * kRoom);
  if (cut <= recorded_prefix) return;  // nothing better to vouch for than the record already does
  if (!disk_.Truncate(fd_, cut)) return;
  end_ = cut;
  {
    std::lock_guard spans(spans_mu_);
    missing_ = synced_ = {{cut, total}};
  }
  std::lock_guard recorded(record_mu_);
  (void)WriteRecordLocked({{cut, total}});
}

}  // namespace tarn::fs
