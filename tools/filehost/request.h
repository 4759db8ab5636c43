// A request as a raw-socket server here received it, kept for the tests to look at.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::filehost {

struct RecordedRequest {
  std::string method{};
  std::string path{};  // without the query
  std::string query{};
  std::vector<std::pair<std::string, std::string>> headers{};  // as received
  std::string body{};
  bool has_body_header = false;  // a Content-Length or Transfer-Encoding header was sent
  std::string target{};          // the request target exactly as sent (absolute through a proxy)
  std::size_t connection = 0;    // which connection it came on, counted from 1 in accept order
  std::chrono::steady_clock::time_point received{};  // when its head had been read
  // The file host fills these in as it answers: the status (0: closed unanswered, not yet
  // answered, or answered by its Otherwise handler), the scripted fault the request met
  // ("slow", "busy", "hang-up", "coded", "twin"; "" for none of those), and when its answer
  // ended, sent or broken off (unset while it goes on).
  int status = 0;
  std::string fault{};
  std::chrono::steady_clock::time_point ended{};

  // Value of a header, name matched without regard to case; "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

}  // namespace tarn::filehost
