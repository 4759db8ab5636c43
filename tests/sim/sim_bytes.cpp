/*
 * Keeps a file as a table of 64 KiB chunks shared between copies. A null entry stands for zeros,
 * and a change to a chunk goes through Own, which first gives this copy a chunk of its own. Resize
 * keeps the table as long as the size needs, and Write expects its range to lie within that table.
 */
#include "sim/sim_bytes.h"

#include <algorithm>
#include <cstring>

namespace tarn::sim {

SimBytes::Chunk& SimBytes::Own(std::size_t index, bool whole) {
  std::shared_ptr<Chunk>& chunk = chunks_[index];
  if (!chunk) {
    chunk = whole ? std::make_shared_for_overwrite<Chunk>() : std::make_shared<Chunk>();
  } else if (chunk.use_count() > 1) {
    chunk = std::make_shared<Chunk>(*chunk);
  }
  return *chunk;
}

void SimBytes::Resize(std::int64_t size) {
  if (size < size_ && size % kChunk != 0) {
    // The rest of the last chunk kept must read as zeros should the file grow again.
    const auto index = static_cast<std::size_t>(size / kChunk);
    // A null chunk already reads as zeros. Own comes before the fill so that other copies keep
    // their bytes.
    if (chunks_[index]) {
      Chunk& chunk = Own(index, false);
      std::fill(chunk.begin() + size % kChunk, chunk.end(), '\0');
    }
  }
  chunks_.resize(static_cast<std::size_t>((size + kChunk - 1) / kChunk));
  size_ = size;
}

void SimBytes::Write(std::int64_t offset, std::string_view data) {
  while (!data.empty()) {
    const auto index = static_cast<std::size_t>(offset / kChunk);
    const std::int64_t at = offset % kChunk;
    const auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(kChunk - at, static_cast<std::int64_t>(data.size())));
    // Only a write that covers the chunk may skip zeroing a new one.
    const bool whole = at == 0 && n == kChunk;
    std::memcpy(Own(index, whole).data() + at, data.data(), n);
    data.remove_prefix(n);
    offset += static_cast<std::int64_t>(n);
  }
}

std::string SimBytes::Read() const {
  std::string out(static_cast<std::size_t>(size_), '\0');
  for (std::size_t i = 0; i < chunks_.size(); ++i) {
    if (!chunks_[i]) continue;
    const std::int64_t at = static_cast<std::int64_t>(i) * kChunk;
    std::memcpy(out.data() + at, chunks_[i]->data(),
                static_cast<std::size_t>(std::min(kChunk, size_ - at)));
  }
  return out;
}

}  // namespace tarn::sim
