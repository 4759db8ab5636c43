/*
 * Picks the largest unit that divides the size exactly, so nothing is rounded: 1572864 gives "1536
 * KiB", while zero and negatives stay in bytes.
 */
#include "platform/text/size_text.h"

namespace tarn::text {

std::string SizeText(std::int64_t bytes) {
  static constexpr struct {
    std::int64_t size;
    const char* name;
  } kUnits[] = {{std::int64_t{1} << 30, " GiB"}, {std::int64_t{1} << 20, " MiB"}, {1024, " KiB"}};
  for (const auto& unit : kUnits) {
    if (bytes >= unit.size && bytes % unit.size == 0) {
      return std::to_string(bytes / unit.size) + unit.name;
    }
  }
  return std::to_string(bytes) + " bytes";
}

}  // namespace tarn::text
