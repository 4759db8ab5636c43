// JSON as the services write and read it, by hand: the stand-ins' answers and the expected
// request bodies of the tests are written here apart from the product's encoder, and request
// bodies and catalogue files are read apart from its decoder, so that each checks the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::services {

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

// {"zh":..,"en":..} as JSON text, the form an explanation takes inside "msg" or "message".
std::string Bilingual(std::string_view zh, std::string_view en);

// One JSON object read from a text: each member's value as the JSON text it was written as, a
// view into that text, which must outlive it. Of members named twice, the last counts.
struct JsonObject {
  std::vector<std::pair<std::string, std::string_view>> members;

  // The value's JSON text; nullopt when there is no such member.
  std::optional<std::string_view> Find(std::string_view key) const;
};

// The text as one object, blanks around it allowed; nullopt for anything else (not JSON, an
// array, bytes after it, nesting deeper than 64).
std::optional<JsonObject> ParseObject(std::string_view text);
// The elements of one array, each as its JSON text (views into `text`); nullopt for anything
// else.
std::optional<std::vector<std::string_view>> ParseArray(std::string_view text);

// A JSON text as a string, escapes decoded; nullopt when it is no string.
std::optional<std::string> JsonString(std::string_view json);
// A JSON text as a whole number that fits 64 bits; nullopt for anything else (a fraction, an
// exponent, another kind of value).
std::optional<std::int64_t> JsonInteger(std::string_view json);
// A valid JSON text without the blanks between its tokens.
std::string JsonCompact(std::string_view json);

// The member as a string, or as a whole number; nullopt when absent or of another kind.
std::optional<std::string> StringMember(const JsonObject& object, std::string_view key);
std::optional<std::int64_t> IntMember(const JsonObject& object, std::string_view key);

}  // namespace tarn::services
