// Sizes as limits are stated in error texts.
#pragma once

#include <cstdint>
#include <string>

namespace tarn::text {

// "16 MiB", "1 GiB", "2 KiB"; a size that is no whole number of those: "1500 bytes".
std::string SizeText(std::int64_t bytes);

}  // namespace tarn::text
