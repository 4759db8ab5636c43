// JSON texts written by hand for the stand-ins' answers and for expected request bodies,
// independently of the product's own encoder so each can check the other.
#pragma once

#include <string>
#include <string_view>

namespace tarn::testing {

// A JSON string literal. '<', '>' and '&' are escaped as the client's encoder escapes them,
// so expected bodies compare byte for byte; other bytes from 0x20 up go through unchanged.
std::string JsonQuote(std::string_view s);

}  // namespace tarn::testing
