#include "cmd/root/run.h"
#include "platform/crypto/crypto.h"
#include "platform/http/curl_api.h"

namespace tarn::cmd {

// Asked before the command prompts or sends anything: a board without the library learns what
// to install at once, in one line, rather than after typing a password, or as a network
// failure that would send the user to look at the wrong thing. The line goes where every other
// failure of the command does, to standard output. libcrypto first: libcurl needs it too, and
// without it would be named in its place.
bool LibrariesLoad(Io& io, bool crypto) {
  if (crypto) {
    if (const auto evp = crypto::Libcrypto(); !evp) {
      PrintError(io.out, evp.error());
      return false;
    }
  }
  if (const auto curl = http::Curl(); !curl) {
    PrintError(io.out, curl.error());
    return false;
  }
  return true;
}

}  // namespace tarn::cmd
