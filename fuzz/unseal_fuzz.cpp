// Feeds arbitrary text, as the local agent could hand it back for a stored account, to
// unsealing. Whatever it is, unsealing gives an error or the plain text, never a crash; and
// any bytes sealed unseal to themselves.
// Any crash, hang, sanitizer report or broken invariant below is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/utils/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string kKeys[] = {"Gr4nAryS3alK3y16", "0123456789abcdef01234567",
                                      "0123456789abcdef0123456789abcdef"};
  if (size == 0) return 0;
  const std::string& key = kKeys[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  // Whatever the text: an error or a plain text, never a crash.
  (void)tarn::utils::AesDecryptCBC(text, key);
  // The inverse for the input taken as plain bytes.
  const auto sealed = tarn::utils::AesEncryptCBC(text, key);
  if (!sealed) std::abort();
  const auto back = tarn::utils::AesDecryptCBC(*sealed, key);
  if (!back || *back != text) std::abort();
  return 0;
}
