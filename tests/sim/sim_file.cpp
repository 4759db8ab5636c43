/*
 * Models a file as two images, current and durable, joined by a log of changes. Write, Resize and
 * Allocate append to the log and apply the entry to the current image at once. Sync brings the
 * durable image up to date by copying the current one, or by replaying the log once bytes have
 * been lost. Cut replays the log with parts withheld, then makes both images equal. Both empty the
 * log, so it holds just what the durable image lacks.
 */
#include "sim/sim_file.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace tarn::sim {
namespace {

std::int64_t Down(std::int64_t x, std::int64_t unit) {
  return x / unit * unit;
}
// Rounds up for non-negative x, leaving multiples alone: with unit 4096, 4097 gives 8192 and 4096
// stays.
std::int64_t Up(std::int64_t x, std::int64_t unit) {
  return (x + unit - 1) / unit * unit;
}

}  // namespace

std::int64_t SimFile::NextHole(std::int64_t from) const {
  if (from >= size()) return from;
  std::int64_t at = from;
  for (const fs::Span& s : now_.blocks) {
    if (s.end <= at) continue;
    // Relies on spans coming in ascending order: a gap before this one means `at` is already in a
    // hole.
    if (s.start > at) break;
    at = s.end;
  }
  // Blocks are whole, so the last can pass the end: 5000 bytes in [0, 8192) give 5000.
  return std::min(at, size());
}

std::int64_t SimFile::Fitting(std::int64_t offset, std::int64_t length, std::int64_t room) const {
  const fs::Span wanted{Down(offset, kBlock), Up(offset + length, kBlock)};
  fs::RangeSet fresh{wanted};
  for (const fs::Span& had : now_.blocks) fresh.Cut(had);
  if (fresh.bytes() <= room) return length;
  // Blocks are taken in order from the start of the write until the room runs out.
  std::int64_t end = wanted.start;
  for (const fs::Span& s : fresh) {
    if (s.size() > room) {
      end = s.start + room / kBlock * kBlock;
      break;
    }
    room -= s.size();
    end = s.end;
  }
  // With no blocks held, offset 1000, length 10000 and room 8192, end is 8192 and 7192 bytes fit.
  // With no room, end is 0, before the offset, hence the lower bound.
  return std::clamp<std::int64_t>(end - offset, 0, length);
}

// `kept` counts the leading bytes of a write that land; `meta` says whether a change of length or
// an allocation takes hold.
void SimFile::Apply(Image& image, const Change& change, std::int64_t kept, bool meta) {
  const auto grow = [&](std::int64_t end) {
    if (end > image.data.size()) image.data.Resize(end);
  };
  switch (change.kind) {
    case Change::kWrite: {
      if (meta) grow(change.offset + change.length);
      // Bytes past the length that survived are not in the file, whatever reached the disk.
      const std::int64_t end = std::min(change.offset + kept, image.data.size());
      if (end <= change.offset) return;
      image.data.Write(
          change.offset,
          std::string_view(change.data).substr(0, static_cast<std::size_t>(end - change.offset)));
      image.blocks.Add({Down(change.offset, kBlock), Up(end, kBlock)});
      return;
    }
    case Change::kResize:
      if (!meta) return;
      image.data.Resize(change.length);
      // The block holding the new end stays: a resize to 5000 cuts from 8192.
      image.blocks.Cut({Up(change.length, kBlock), std::numeric_limits<std::int64_t>::max()});
      return;
    case Change::kAllocate:
      if (!meta) return;
      grow(change.offset + change.length);
      image.blocks.Add({Down(change.offset, kBlock), Up(change.offset + change.length, kBlock)});
      return;
  }
}

void SimFile::Write(std::int64_t offset, std::string_view data) {
  const auto length = static_cast<std::int64_t>(data.size());
  if (length == 0) return;
  const bool meta = offset + length > size();
  log_.push_back({Change::kWrite, meta, offset, length, std::string(data)});
  metas_ += meta;
  Apply(now_, log_.back(), length, true);
}

void SimFile::Resize(std::int64_t size) {
  if (size == this->size()) return;
  log_.push_back({Change::kResize, true, 0, size, {}});
  ++metas_;
  Apply(now_, log_.back(), 0, true);
}

void SimFile::Allocate(std::int64_t offset, std::int64_t length) {
  log_.push_back({Change::kAllocate, true, offset, length, {}});
  ++metas_;
  Apply(now_, log_.back(), 0, true);
}

void SimFile::Sync() {
  // Copying now_ would make lost bytes durable, so apart_ keeps later syncs replaying until a cut.
  if (lost_ || apart_) {
    for (const Change& c : log_) Apply(durable_, c, c.lost ? 0 : c.length, true);
    apart_ = true;
  } else {
    durable_ = now_;  // the chunks are shared, not copied
  }
  log_.clear();
  metas_ = 0;
  lost_ = false;
}

void SimFile::LoseUnsynced() {
  for (Change& c : log_) c.lost = true;
  lost_ = lost_ || !log_.empty();
}

// A write survives whole, not at all, or torn at a sector boundary inside it (one that falls
// inside no sector boundary is lost).
std::int64_t SimFile::Fate(Random& rng, const Change& write) {
  switch (rng.Below(3)) {
    case 0:
      return write.length;
    case 1:
      return 0;
    default: {
      const std::int64_t first = Down(write.offset, kSector) + kSector;
      const std::int64_t end = write.offset + write.length;
      if (first >= end) return 0;
      // The write's own end is left out, as that would be the whole write. Offset 100 and length
      // 1000 give boundaries 512 and 1024, so 412 or 924 bytes survive.
      const std::int64_t boundaries = (end - 1 - first) / kSector + 1;
      return first + kSector * rng.Below(static_cast<std::uint64_t>(boundaries)) - write.offset;
    }
  }
}

void SimFile::Cut(Random& rng) {
  const auto metas_kept = static_cast<std::size_t>(rng.Below(metas_ + 1));
  std::size_t meta_index = 0;
  for (const Change& c : log_) {
    // The index advances on meta entries alone, so the first metas_kept of them hold and later
    // ones do not.
    const bool meta = c.meta && meta_index++ < metas_kept;
    const bool kept = c.kind == Change::kWrite && !c.lost;
    Apply(durable_, c, kept ? Fate(rng, c) : 0, meta);
  }
  log_.clear();
  metas_ = 0;
  lost_ = apart_ = false;
  now_ = durable_;
}

}  // namespace tarn::sim
