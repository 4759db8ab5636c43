// The error texts several services share.
#pragma once

#include <string_view>

#include "platform/core/result.h"

namespace tarn::http {
struct Failure;
}  // namespace tarn::http

namespace tarn::utils {

inline constexpr std::string_view kInvalidAccount = "Invalid account, please login";
inline constexpr std::string_view kNetworkError =
    "Please check your network connection or configured domain name";
inline constexpr std::string_view kModelListError = "Unable to retrieve model list";
inline constexpr std::string_view kModelNotFound = "Model not found";

inline Error MakeError(std::string_view text) {
  return Error{std::string(text)};
}

// How a failed request reads to the user.
enum class Wording {
  kAsSent,       // the client's own words (`Post "URL": cause`), which name the local agent
  kNetworkHint,  // no answer at all reads as the network hint
};

// Whether a request ended at one of the client's limits on its time or rate: below the floor
// over its window (a stall or a trickle), or past its time-out. Such a failure is no fault of
// the answer, and the user is told which limit it was.
bool AtLimit(const http::Failure& failure);

// The user's text for a request that got no usable answer: every service turns its failed
// requests into text here. With kNetworkHint, `broken_body`, when not empty, stands for a body
// that broke off, where the caller says what it was after instead; but a body that ended at a
// limit (AtLimit) reads as the client's line naming the request and the limit
// (`Post "URL": less than 1 KiB/s for 30 s while reading the body`), which a fixed text
// would hide.
Error RequestFailure(const http::Failure& failure, Wording wording,
                     std::string_view broken_body = {});

// "Authentication server is " + the lower-cased reason phrase of status (bare prefix for an
// unknown status).
Error AuthServerStatus(long status);
// "Granary server is " + the same.
Error GranaryServerStatus(long status);

}  // namespace tarn::utils
