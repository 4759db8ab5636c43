// A simulated file's bytes, kept in chunks that copies of the file share until one of them
// changes: a sync or a power cut copies a table of pointers rather than megabytes, and a hole
// takes no memory. Internal to the simulated disk; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarn::sim {

class SimBytes {
 public:
  std::int64_t size() const { return size_; }
  // Grows with zeros, or cuts back; bytes cut off read as zeros if the file grows again.
  void Resize(std::int64_t size);
  // Bytes within the size.
  void Write(std::int64_t offset, std::string_view data);
  std::string Read() const;

 private:
  static constexpr std::int64_t kChunk = 64 << 10;  // below malloc's own mmap threshold
  using Chunk = std::array<char, kChunk>;
  // The chunk at `index`, made its own to change: copied when shared, zeroed when new unless
  // every byte of it is about to be written.
  Chunk& Own(std::size_t index, bool whole);

  std::vector<std::shared_ptr<Chunk>> chunks_;  // null: zeros
  std::int64_t size_ = 0;
};

}  // namespace tarn::sim
