#include "platform/fs/partial_file.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "platform/fs/atomic_file.h"
#include "platform/fs/path.h"
#include "platform/fs/registry.h"

namespace tarn::fs {
namespace {

// A record is a few hundred bytes (a few more per range); anything much larger is not ours.
constexpr std::size_t kMaxRecord = 64 << 10;

// Where the last byte on disk ends: the total, less the missing range that runs to it.
std::int64_t PresentEnd(const RangeSet& missing, std::int64_t total) {
  return !missing.empty() && missing.back().end == total ? missing.back().start : total;
}

// Whether the file has a hole inside a span the record says is on disk: bytes that were never
// written there, whatever the record claims (a tampered record, or one over a file of zeros).
Result<bool> HoleWherePresent(Disk& disk, int fd, const RangeSet& missing, std::int64_t total) {
  std::int64_t from = 0;
  auto check = [&](Span present) -> Result<bool> {
    if (present.empty()) return false;
    auto hole = disk.NextHole(fd, present.start);
    if (!hole) return Fail(std::move(hole.error()));
    return *hole < present.end;
  };
  for (const Span& gap : missing) {
    auto found = check({from, gap.start});
    if (!found || *found) return found;
    from = gap.end;
  }
  return check({from, total});
}

}  // namespace

Result<std::unique_ptr<PartialFile>> PartialFile::Open(Disk& disk, PartialPaths paths,
                                                       PartialOptions options) {
  auto opened = OpenPartial(disk, paths);
  if (!opened) return Fail(std::move(opened.error()));
  return std::unique_ptr<PartialFile>(
      new PartialFile(disk, std::move(paths), std::move(*opened), options));
}

PartialFile::PartialFile(Disk& disk, PartialPaths paths, OpenedPartial opened,
                         PartialOptions options)
    : disk_(disk),
      paths_(std::move(paths)),
      file_(std::move(opened.path)),
      private_(opened.is_private),
      options_(options),
      fd_(opened.fd),
      end_(opened.size),
      pacer_(options.write_back_every, opened.size),
      checkpoint_(Checkpoint::Acts{
                      .snapshot =
                          [this] {
                            std::lock_guard lock(ranges_mu_);
                            return missing_;
                          },
                      .sync = [this] { return SyncData().has_value(); },
                      .record = [this](const RangeSet& missing) { CheckpointRecord(missing); }},
                  options.background) {
  // A kept file is synced and recorded, anything else removed, through this file's own disk.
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
  if (!WithinFile(record.missing, record.total) || !RecordableField(record.url) ||
      !RecordableField(record.validator)) {
    return Fail(Failed("adopt", Error{"not a whole record"}));
  }
  auto info = disk_.Stat(fd_);
  if (!info) return Fail(Failed("adopt", info.error()));
  if (info->size < PresentEnd(record.missing, record.total)) {
    return Fail(Failed("adopt", Error{"the partial file is shorter than its record"}));
  }
  auto hole = HoleWherePresent(disk_, fd_, record.missing, record.total);
  if (!hole) return Fail(Failed("adopt", hole.error()));
  if (*hole) {
    return Fail(Failed("adopt", Error{"the partial file has a hole where its record has bytes"}));
  }
  const bool in_order = OnlyTailMissing(record.missing, record.total);
  const std::int64_t keep =
      in_order ? PresentPrefix(record.missing, record.total) : std::min(info->size, record.total);
  if (info->size != keep) {
    if (auto cut = disk_.Truncate(fd_, keep); !cut) return Fail(Failed("truncate", cut.error()));
  }
  checkpoint_.Stop();
  source_ = record;
  source_->missing = {};
  kept_ = true;
  {
    std::lock_guard ranges(ranges_mu_);
    missing_ = synced_ = recorded_ = record.missing;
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
    std::lock_guard ranges(ranges_mu_);
    missing_ = synced_ = recorded_ = {};
  }
  // The record goes first, and for good before the bytes it describes can: a record must never
  // describe bytes that are no longer there, even after a power cut undid the removal of its
  // name but not the truncation of the file. A private file has none, and the name is not ours
  // to touch.
  if (!private_) {
    auto gone = disk_.Remove(paths_.sidecar);
    if (!gone && gone.error().code != ENOENT) return Fail(std::move(gone.error()));
    if (gone) {
      if (auto synced = disk_.SyncDir(DirOf(paths_.sidecar)); !synced) {
        return Fail(Failed("sync", synced.error()));
      }
    }
  }
  if (auto cut = disk_.Truncate(fd_, 0); !cut) return Fail(Failed("truncate", cut.error()));
  sync_failed_ = false;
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
  record.missing = {};
  source_ = std::move(record);
  {
    std::lock_guard ranges(ranges_mu_);
    missing_ = RangeSet{{end_, source_->total}};
    // Nothing of this source is synced or recorded yet.
    synced_ = recorded_ = RangeSet{{0, source_->total}};
  }
  since_ = 0;
  if (private_ || source_->validator.empty()) return {};
  kept_ = true;
  every_ = CheckpointEvery(options_.durable_every, source_->total);
  // A record that cannot be written now (a full disk, a failed sync) is tried again at the next
  // checkpoint and as the run ends; the file is named either way.
  (void)CheckpointLocked();
  return {};
}

bool PartialFile::kept() const {
  std::lock_guard lock(mu_);
  return kept_;
}

std::optional<PartialRecord> PartialFile::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

std::int64_t PartialFile::present() const {
  std::lock_guard lock(mu_);
  return source_ ? source_->total - missing_.bytes() : end_;
}

std::int64_t PartialFile::size() const {
  std::lock_guard lock(mu_);
  return end_;
}

Result<void> PartialFile::Reserve(std::int64_t total) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("reserve", Error{"file already closed"}));
  if (total < 0 || (source_ && total != source_->total)) {
    return Fail(Failed("reserve", Error{"not the length of the file"}));
  }
  if (total == 0) return {};
  auto before = disk_.Stat(fd_);
  if (!before) return Fail(Failed("reserve", before.error()));
  // Blocks the file already has (a reservation of an earlier run) take nothing more.
  const std::int64_t needed = total - before->allocated;
  if (needed > 0) {
    if (auto free = disk_.FreeSpace(DirOf(file_)); free && *free < needed) {
      return Fail(Failed("reserve",
                         Error{"not enough free space: " + std::to_string(needed) +
                                   " more bytes are needed, " + std::to_string(*free) + " are free",
                               false, ENOSPC}));
    }
  }
  auto allocated = disk_.Allocate(fd_, 0, total);
  if (allocated) return {};
  if (allocated.error().code == EOPNOTSUPP) {
    // No blocks can be set aside here: the length at least, as a hole, never cutting bytes off.
    if (before->size >= total) return {};
    if (auto grown = disk_.Truncate(fd_, total); !grown) {
      return Fail(Failed("reserve", grown.error()));
    }
    return {};
  }
  // A call that fails may have taken blocks all the same (ext4 allocates what it can before
  // ENOSPC): they go back, and the file holds only what it held.
  (void)disk_.Truncate(fd_, before->size);
  return Fail(Failed("reserve", allocated.error()));
}

Result<void> PartialFile::Write(std::int64_t offset, std::string_view data) {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  const auto n = static_cast<std::int64_t>(data.size());
  if (!source_) {
    if (offset != end_) {
      return Fail(Failed("write", Error{"offset " + std::to_string(offset) +
                                        " does not continue the file at " + std::to_string(end_)}));
    }
  } else if (offset < 0 || offset + n > source_->total) {
    return Fail(Failed(
        "write", Error{"past the end of the file (" + std::to_string(source_->total) + " bytes)"}));
  } else if (!missing_.Holds({offset, offset + n})) {
    return Fail(
        Failed("write", Error{"bytes from " + std::to_string(offset) + " on are already on disk"}));
  }
  if (n == 0) return {};
  std::int64_t landed = 0;
  auto wrote = disk_.WriteAllAt(fd_, data, offset, landed);
  // What reached the file counts even when the rest failed: it is synced and recorded too.
  if (landed > 0) {
    if (source_) {
      std::lock_guard ranges(ranges_mu_);
      missing_.Cut({offset, offset + landed});
      end_ = PresentPrefix(missing_, source_->total);
    } else {
      end_ += landed;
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

// The record of the file with these bytes missing, put in place whole (AtomicFile) under the
// temporary name a later run's sweep knows.
Result<void> PartialFile::WriteRecord(const RangeSet& missing) {
  PartialRecord r = *source_;
  // A record never vouches for more than the file it describes.
  if (!WithinFile(missing, r.total))
    return Fail(Failed("record", Error{"a range outside the file"}));
  r.missing = missing;
  auto file = AtomicFile::Create(disk_, paths_.sidecar, paths_.sidecar_tmp);
  if (!file) return Fail(std::move(file.error()));
  if (auto wrote = (*file)->Write(EncodeRecord(r)); !wrote) return Fail(std::move(wrote.error()));
  if (auto done = (*file)->Commit(); !done) return Fail(std::move(done.error()));
  std::lock_guard ranges(ranges_mu_);
  recorded_ = missing;
  return {};
}

// A sync that fails may have lost what it was to write for good: the kernel marks those pages
// clean after a write-back error, and a later sync succeeds without them. From then on no sync
// of this file vouches for anything: no record goes further, and the file is not put in place.
// Only emptying the file clears it.
Result<void> PartialFile::SyncData() {
  if (sync_failed_) {
    return Fail(
        Error{"an earlier sync failed: what was written since cannot be vouched for", false, EIO});
  }
  auto synced = disk_.Sync(fd_);
  if (!synced) sync_failed_ = true;
  return synced;
}

// The data first, then the record that vouches for it.
Result<void> PartialFile::CheckpointLocked() {
  checkpoint_.Stop();
  RangeSet missing;
  {
    std::lock_guard ranges(ranges_mu_);
    missing = missing_;
  }
  if (auto synced = SyncData(); !synced) return Fail(Failed("sync", synced.error()));
  {
    std::lock_guard ranges(ranges_mu_);
    synced_ = missing;
  }
  return WriteRecord(missing);
}

// On the checkpoint thread, after a sync that covered every byte outside `missing`. Missing
// bytes only ever go while the thread runs, so a later snapshot vouches for at least as much
// as an earlier one.
void PartialFile::CheckpointRecord(const RangeSet& missing) {
  {
    std::lock_guard ranges(ranges_mu_);
    synced_ = missing;
    if (missing == recorded_) return;
  }
  (void)WriteRecord(missing);
}

Result<void> PartialFile::Commit() {
  std::lock_guard lock(mu_);
  if (done_) return Fail(Failed("write", Error{"file already closed"}));
  if (source_ && !missing_.empty()) {
    return Fail(Failed(
        "write", Error{"bytes are still missing from " + std::to_string(missing_.front().start)}));
  }
  // No record may be written once the file is in place.
  checkpoint_.Stop();
  if (auto synced = SyncData(); !synced) return Fail(Failed("sync", synced.error()));
  // Renamed while still locked, so no other run can open the name and find it half moved.
  if (auto renamed = disk_.Rename(file_, paths_.target); !renamed) {
    return Fail(std::move(renamed.error()));
  }
  done_ = true;
  if (!private_) {
    (void)disk_.Remove(paths_.sidecar);
    (void)disk_.Remove(paths_.sidecar_tmp);  // a record's next version that a killed run left
  }
  (void)disk_.Close(std::exchange(fd_, -1));
  // The new name itself must last: a download that says it is done while a power cut could
  // still take its file away has not finished.
  if (auto synced = disk_.SyncDir(DirOf(paths_.target)); !synced) {
    return Fail(Failed("sync", synced.error()));
  }
  return {};
}

void PartialFile::Leave() {
  std::lock_guard lock(mu_);
  LeaveLocked();
}

void PartialFile::LeaveLocked() {
  if (done_) return;
  done_ = true;
  checkpoint_.Stop();
  // A kept file that holds no byte of its source is worth nothing to the next run, and may
  // hold blocks all the same (reserved): it goes, record first.
  if (kept_ && source_->total > missing_.bytes()) {
    // When the sync or the record fails (a full disk), the last record written still holds:
    // it vouches only for bytes synced before it.
    if (!CheckpointLocked()) KeepWhatFitsLocked();
  } else {
    RemoveLocked();
  }
  (void)disk_.Close(std::exchange(fd_, -1));
}

void PartialFile::RemoveLocked() {
  if (!private_) (void)disk_.Remove(paths_.sidecar);
  (void)disk_.Remove(file_);
}

// The record could not be written, most often because the disk is full. A file written in
// order is cut back to bytes a sync has covered, at least kRoom before its end so that the
// blocks freed make room for the record, which then vouches for that offset instead of an
// older one (even 0). Ranges elsewhere in the file free nothing by a cut: the last record
// stands.
void PartialFile::KeepWhatFitsLocked() {
  constexpr std::int64_t kRoom = 64 << 10;
  const std::int64_t total = source_->total;
  if (!OnlyTailMissing(missing_, total) || !OnlyTailMissing(synced_, total) ||
      !OnlyTailMissing(recorded_, total)) {
    return;
  }
  const std::int64_t recorded_prefix = PresentPrefix(recorded_, total);
  const std::int64_t cut = std::min(PresentPrefix(synced_, total), (end_ - kRoom) / kRoom * kRoom);
  if (cut <= recorded_prefix) {
    // Nothing better to vouch for than the record already does: the bytes past what it vouches
    // for go, as the next run would cut them, and the file is what its record says.
    if (end_ > recorded_prefix && disk_.Truncate(fd_, recorded_prefix)) end_ = recorded_prefix;
    return;
  }
  if (!disk_.Truncate(fd_, cut)) return;
  end_ = cut;
  {
    std::lock_guard ranges(ranges_mu_);
    missing_ = synced_ = RangeSet{{cut, total}};
  }
  (void)WriteRecord(RangeSet{{cut, total}});
}

}  // namespace tarn::fs
