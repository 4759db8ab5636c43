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

Error AuthServerStatus(long status) {
  return StatusError("Authentication server is ", status);
}
Error GranaryServerStatus(long status) {
  return StatusError("Granary server is ", status);
}

}  // namespace tarn::service
