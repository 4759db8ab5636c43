// The record a kept download leaves beside its partial file: where the data came from, the
// validator that tells whether the source is still the same, its whole length, and the byte
// ranges not known to be on the disk. Everything outside those ranges was synced before the
// record was written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/range_set.h"

namespace tarn::fs {

struct PartialRecord {
  std::string url, validator;
  std::int64_t total = 0;
  // Within [0, total): bytes not known to be on disk.
  RangeSet missing;
};

// Text as a record holds it: no control character could end its line early or hide in it.
bool RecordableField(std::string_view value);
// Whether `missing` lies within a file of `total` bytes.
bool WithinFile(const RangeSet& missing, std::int64_t total);

// The record's text: "tarn-partial 2", then url=, validator=, total= and missing= lines, the
// missing ranges as "start-end" (end excluded) joined by commas, none as an empty value.
std::string EncodeRecord(const PartialRecord& r);
// nullopt for anything but a whole record as EncodeRecord writes it, or as the first version
// did ("tarn-partial 1" with a durable= line after total=: its first D bytes on disk, so
// missing [D, total)). Numbers are plain decimals; ranges out of order, overlapping, empty or
// outside the file are refused (ranges that touch, as an earlier version wrote them, read as
// one).
std::optional<PartialRecord> DecodeRecord(std::string_view text);

// Bytes of [0, total) that are not missing.
std::int64_t PresentBytes(const PartialRecord& r);
// Whether only the end of the file is missing, as a single stream leaves it: no range, or one
// that runs to the total.
bool OnlyTailMissing(const RangeSet& missing, std::int64_t total);
// How many first bytes are all on disk: the start of the first missing range, or the total.
std::int64_t PresentPrefix(const RangeSet& missing, std::int64_t total);

}  // namespace tarn::fs
