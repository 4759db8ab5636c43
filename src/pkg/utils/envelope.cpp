#include "pkg/utils/envelope.h"

namespace tarn::utils {

std::string BilingualText(std::string_view message) {
  // Decoding into a fresh record: a message that is JSON of the right shape gives its English
  // text even when that is absent or empty; anything else is shown as it came.
  ErrMessage decoded;
  if (json::Decode(message, decoded)) return std::move(decoded.En);
  return std::string(message);
}

}  // namespace tarn::utils
