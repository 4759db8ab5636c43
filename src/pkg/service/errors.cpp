#include "pkg/service/errors.h"

#include <string>

#include "platform/http/client.h"
#include "platform/text/unicode.h"

namespace tarn::service {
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
  return Error{broken_body.empty() ? failure.text : std::string(broken_body)};
}

Error AuthServerStatus(long status) {
  return StatusError("Authentication server is ", status);
}
Error GranaryServerStatus(long status) {
  return StatusError("Granary server is ", status);
}

}  // namespace tarn::service
