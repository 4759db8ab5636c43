#include "pkg/utils/errors.h"

#include <string>

#include "platform/http/client.h"
#include "platform/text/unicode.h"

namespace tarn::utils {
namespace {

Error StatusError(std::string prefix, long status) {
  return Error{prefix + text::ToLower(http::ReasonPhrase(status))};
}

}  // namespace

Error RequestFailure(const http::Failure& failure, Wording wording, std::string_view broken_body) {
  // Past a limit the text names it: the fixed texts would send the user looking for a
  // network fault.
  if (wording == Wording::kAsSent || failure.kind == http::Failure::Kind::TooLarge) {
    return Error{failure.text};
  }
  if (failure.kind == http::Failure::Kind::Transport) return MakeError(kNetworkError);
  if (broken_body.empty()) return Error{failure.text};
  if (AtLimit(failure)) return Error{failure.request + ": " + failure.text};
  return MakeError(broken_body);
}

bool AtLimit(const http::Failure& failure) {
  return failure.stalled || failure.timed_out;
}

Error AuthServerStatus(long status) {
  return StatusError("Authentication server is ", status);
}
Error GranaryServerStatus(long status) {
  return StatusError("Granary server is ", status);
}

}  // namespace tarn::utils
