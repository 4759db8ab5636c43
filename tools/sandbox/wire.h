// What every component of the sandbox shares: the service envelope, bilingual texts, request
// bodies read leniently but safely, the digest and unsealing the agent and the authentication
// service need, and one log on standard error.
#pragma once

#include <boost/json.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "httplib_fwd.h"

namespace tarn::sandbox {

namespace json = boost::json;

// {"zh":..,"en":..} as JSON text, the form services put in "msg" or "message".
std::string Bilingual(std::string_view zh, std::string_view en);

// Sets body and content type; the status defaults to 200 because the services report
// refusals inside the envelope, not in the status line.
void SendJson(httplib::Response& res, const json::value& body, int status = 200);

// The envelope with "code" and, when not empty, `text_key` (msg or message) and data.
json::object Envelope(std::int64_t code, std::string_view text_key = {},
                      std::string_view text = {});

// The body as a JSON object; nullopt for anything else (not JSON, an array, trailing bytes).
std::optional<json::object> ParseObject(std::string_view body);
// The member as a string; nullopt when absent or of another type.
std::optional<std::string> StringMember(const json::object& object, std::string_view key);
// The member as an integer; nullopt when absent, fractional or of another type.
std::optional<std::int64_t> IntMember(const json::object& object, std::string_view key);

// 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view text);
// Reverses the sealing of an account field (AES-128-CBC, the key doubling as the IV, Base64);
// nullopt when the text does not unseal under this key.
std::optional<std::string> Unseal(std::string_view sealed, std::string_view key);
// `bytes` random bytes as hexadecimal, for tokens.
std::string RandomHex(std::size_t bytes);
std::string AsciiLower(std::string_view text);

// One line on standard error, unless the sandbox runs quietly. Safe from any thread.
void SetQuiet(bool quiet);
void Log(std::string_view component, std::string_view line);

}  // namespace tarn::sandbox
