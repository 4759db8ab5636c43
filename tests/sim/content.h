// The bytes of a simulated file: a pure function of the version's seed and the offset, so the
// host fills each chunk straight from it, nothing of a file is ever held in memory, and a
// check compares what arrived with what should have. Any two seeds differ at every 8-byte word
// of the same offset: bytes of one version spliced into another always show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarn::sim {

// Writes bytes [offset, offset + n) of the file `seed` to `out`. Offsets past any version's
// length go on with the same pattern (what a body running past its end sends).
void Fill(std::uint64_t seed, std::int64_t offset, char* out, std::size_t n);

// The first `size` bytes of the file `seed`, whole, for the checks of a finished download.
std::string Content(std::uint64_t seed, std::int64_t size);

}  // namespace tarn::sim
