// JSON texts written by hand for the stand-ins' answers and for expected request bodies,
// independently of the product's own encoder so each can check the other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarn::testing {

// A JSON string literal. '<', '>' and '&' are escaped as the client's encoder escapes them,
// so expected bodies compare byte for byte; other bytes from 0x20 up go through unchanged.
std::string JsonQuote(std::string_view s);

// The members of an envelope after its code, each left out when empty: `msg` (the agent's
// explanation) and `message` (the services') as texts, `data` as raw JSON text.
struct EnvelopeParts {
  std::string_view msg{};
  std::string_view message{};
  std::string_view data{};
};

// {"code":code,"msg":..,"message":..,"data":..}, as the agent and the services answer.
std::string Envelope(std::int64_t code, const EnvelopeParts& parts = {});

}  // namespace tarn::testing
