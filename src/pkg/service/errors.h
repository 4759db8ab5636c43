// The error texts several services share.
#pragma once

#include <string_view>

#include "platform/core/result.h"

namespace tarn::http {
struct Failure;
}  // namespace tarn::http

namespace tarn::service {

inline constexpr std::string_view kInvalidAccount = "Invalid account, please login";
inline constexpr std::string_view kNetworkError =
    "Please check your network connection or configured domain name";
inline constexpr std::string_view kModelListError = "Unable to retrieve model list";
inline constexpr std::string_view kModelNotFound = "Model not found";

inline Error MakeError(std::string_view text) {
  return Error{std::string(text)};
}

// Where a request went, which decides how its failure reads to the user.
enum class Peer {
  kAgent,    // the local agent: the client's own words (`Post "URL": cause`) name its address
  kGranary,  // the authentication or model service: no answer at all is the network hint
};

// The user's text for a request that got no usable answer: every service turns its failed
// requests into text here. `broken_body`, when not empty, stands for a body that broke off on
// the way from a Granary service, where the caller says what it was after instead.
Error RequestFailure(const http::Failure& failure, Peer peer, std::string_view broken_body = {});

// "Authentication server is " + the lower-cased reason phrase of status (bare prefix for an
// unknown status).
Error AuthServerStatus(long status);
// "Granary server is " + the same.
Error GranaryServerStatus(long status);

}  // namespace tarn::service
