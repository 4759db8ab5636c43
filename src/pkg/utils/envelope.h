// The envelope every service answers in, and its bilingual message records.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/result.h"
#include "platform/json/json.h"

namespace tarn::utils {

// A bilingual message as the services write it into `message` (and the agent into `msg`).
struct ErrMessage {
  std::string Zh;
  std::string En;
};

// The envelope with its `data` decoded as P. Type errors inside `data` land in Data.error
// (the payload failed); anything else that is wrong fails the envelope itself.
template <class P>
struct Response {
  std::int64_t Code = 0;
  std::string Msg;
  std::string Message;
  json::Payload<P> Data;
};

// Decodes a whole body. An error means the body is not an envelope (not JSON, or code / msg /
// message of the wrong kind); the text is the JSON reader's.
template <class P>
Result<Response<P>> DecodeResponse(std::string_view body) {
  Response<P> out;
  if (auto r = json::Decode(body, out); !r) return std::unexpected(r.error());
  return out;
}

// The payload or its error; an absent or null `data` gives an empty P.
template <class P>
Result<P> TakePayload(Response<P>&& response) {
  if (response.Data.error) return std::unexpected(*response.Data.error);
  return std::move(response.Data.value);
}

// The text of a bilingual message: the `en` text when `message` is the JSON text of an
// ErrMessage record (even when empty), else `message` itself.
std::string BilingualText(std::string_view message);

}  // namespace tarn::utils

template <>
struct tarn::json::Fields<tarn::utils::ErrMessage> {
  static constexpr auto value = std::tuple(Field("zh", &tarn::utils::ErrMessage::Zh),
                                           Field("en", &tarn::utils::ErrMessage::En));
};
template <class P>
struct tarn::json::Fields<tarn::utils::Response<P>> {
  using R = tarn::utils::Response<P>;
  static constexpr auto value =
      std::tuple(Field("code", &R::Code), Field("msg", &R::Msg, kOmitEmpty),
                 Field("message", &R::Message, kOmitEmpty), Field("data", &R::Data, kOmitEmpty));
};
