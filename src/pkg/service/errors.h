// The error texts several services share.
#pragma once

#include <string_view>

#include "platform/core/result.h"

namespace tarn::service {

inline constexpr std::string_view kInvalidAccount = "Invalid account, please login";
inline constexpr std::string_view kNetworkError =
    "Please check your network connection or configured domain name";
inline constexpr std::string_view kModelListError = "Unable to retrieve model list";
inline constexpr std::string_view kModelNotFound = "Model not found";

inline Error MakeError(std::string_view text) {
  return Error{std::string(text)};
}

// "Authentication server is " + the lower-cased reason phrase of status (bare prefix for an
// unknown status).
Error AuthServerStatus(long status);
// "Granary server is " + the same.
Error GranaryServerStatus(long status);

}  // namespace tarn::service
