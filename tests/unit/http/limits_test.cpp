// The limits no server can push the client past: a request that stalls or trickles ends, a
// small one ends at its ceiling, an answer read whole ends at its cap however it is framed or
// packed, and an answer whose framing contradicts itself is refused before its body is used.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/http/client.h"
#include "support/hostile.h"
#include "support/stand_in.h"

namespace tarn::http {
namespace {

using testing::Reply;
using testing::StandIn;
using namespace std::chrono_literals;

// Takes the body and keeps only its size.
class Counter : public BodySink {
 public:
  bool OnResponse(long, std::int64_t, const std::vector<http::Header>&) override {
    ++statuses;
    return true;
  }
  bool OnData(std::string_view chunk) override {
    bytes += chunk.size();
    return true;
  }
  std::size_t bytes = 0;
  int statuses = 0;
};

// One byte every 300 ms for a while: slow, but never still for a whole second.
std::function<std::string()> Trickle(int bytes) {
  return [left = bytes]() mutable -> std::string {
    if (left == 0) return "";
    --left;
    std::this_thread::sleep_for(300ms);
    return "t";
  };
}

TEST(StallLimit, ARequestThatMovesTooLittleOrTooLongFails) {
  StandIn server;
  server.On("GET", "/hang", Reply{.fault = Reply::Fault::HangBeforeHeaders});
  server.On("POST", "/hang", Reply{.fault = Reply::Fault::HangBeforeHeaders});
  server.On("GET", "/stall",
            Reply{.body = std::string(100000, 's'), .fault = Reply::Fault::StallBody});
  server.On(
      "GET", "/stall-chunked",
      Reply{.body = std::string(100000, 's'), .fault = Reply::Fault::StallBody, .chunked = true});
  server.On("GET", "/trickle", Reply{.stream = Trickle(8)});
  // Without end: only a limit ends it.
  server.On("GET", "/long-trickle", Reply{.stream = testing::Drip("", 't')});
  const std::string base = server.url();
  constexpr auto kSmall = Pace::kSmall;
  constexpr auto kBulk = Pace::kBulk;
  constexpr auto kFile = Pace::kFile;
  const Failure no_data_body{Failure::Kind::Body, "no data for 1 s while reading the body", true};
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    Pace pace;
    ClientOptions options;
    std::optional<Failure> failure;  // nullopt: the request succeeds
  } cases[] = {
      {"no answer",
       "GET",
       "/hang",
       kSmall,
       {.slow_limit = 1s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": no data for 1 s", true}},
      {"no answer to a post",
       "POST",
       "/hang",
       kSmall,
       {.slow_limit = 1s},
       Failure{Failure::Kind::Transport, "Post \"" + base + "/hang\": no data for 1 s", true}},
      {"body stops", "GET", "/stall", kSmall, {.slow_limit = 1s}, no_data_body},
      {"chunked body stops", "GET", "/stall-chunked", kBulk, {.slow_limit = 1s}, no_data_body},
      // A file has a window of its own, and a stall on it keeps the usual kind and text.
      {"file body stops", "GET", "/stall", kFile, {.stall_limit = 1s}, no_data_body},
      {"file no answer",
       "GET",
       "/hang",
       kFile,
       {.stall_limit = 1s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": no data for 1 s", true}},
      // Bytes that drip in keep nothing open: below the floor over the window is the end.
      {"trickle",
       "GET",
       "/long-trickle",
       kSmall,
       {.slow_limit = 1s},
       Failure{Failure::Kind::Body, "less than 1 KiB/s for 1 s while reading the body", true}},
      {"file trickle",
       "GET",
       "/long-trickle",
       kFile,
       {.stall_limit = 1s},
       Failure{Failure::Kind::Body, "less than 1 KiB/s for 1 s while reading the body", true}},
      // A client with an overall time-out keeps it, and the floor still ends a stall.
      {"stall before the overall limit",
       "GET",
       "/hang",
       kSmall,
       {.timeout = 20s, .slow_limit = 1s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": no data for 1 s", true}},
      {"overall limit before the stall limit",
       "GET",
       "/hang",
       kSmall,
       {.timeout = 500ms, .slow_limit = 30s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": timed out after 500 ms", false,
               true}},
      // A small request ends at its ceiling however steadily it moves; the others have none.
      {"small request past its ceiling",
       "GET",
       "/long-trickle",
       kSmall,
       {.min_rate = 1, .slow_limit = 30s, .small_timeout = 1s},
       Failure{Failure::Kind::Body, "timed out after 1 s while reading the body", false, true}},
      {"catalogue past the small ceiling",
       "GET",
       "/trickle",
       kBulk,
       {.min_rate = 1, .slow_limit = 30s, .small_timeout = 1s},
       std::nullopt},
      {"file past the small ceiling",
       "GET",
       "/trickle",
       kFile,
       {.min_rate = 1, .stall_limit = 30s, .small_timeout = 1s},
       std::nullopt},
      // With the floor at one byte a second, slow is not stalled: a body that keeps moving is
      // read to its end.
      {"slow but moving",
       "GET",
       "/trickle",
       kSmall,
       {.min_rate = 1, .slow_limit = 2s},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Client client(c.options);
    Request request{c.method, base + c.path};
    request.pace = c.pace;
    auto r = client.Send(request);
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, "tttttttt") << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.failure->kind) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text, c.failure->text) << c.name;
    EXPECT_EQ(r.error().stalled, c.failure->stalled) << c.name;
    EXPECT_EQ(r.error().timed_out, c.failure->timed_out) << c.name;
    EXPECT_EQ(r.error().request, (c.method == "GET" ? "Get \"" : "Post \"") + base + c.path + "\"")
        << c.name;
  }
}

// `count` pieces of `size` bytes, the first at once and each other after `pause`: a server
// that sends in bursts and keeps still between them.
std::function<std::string()> Bursts(std::size_t size, std::chrono::milliseconds pause, int count) {
  return [size, pause, left = count, first = true]() mutable -> std::string {
    if (left == 0) return "";
    --left;
    if (!first) std::this_thread::sleep_for(pause);
    first = false;
    return std::string(size, 'b');
  };
}

// The floor counts what moved over the whole window. A speed taken over the last few seconds
// let a burst larger than that speed allows for a while, then silence, keep a request open
// for ever: 6 KiB every 6 s stayed above 1 KiB/s over the last five seconds, and no three
// seconds in a row fell below it. Bursts end as a trickle does, and a steady sender above the
// floor is never cut off, however many windows it takes.
TEST(StallLimit, BurstsAreJudgedOverTheWholeWindow) {
  StandIn server;
  // Without a floor over the window each of these would be read to its end.
  server.On("GET", "/silences", Reply{.stream = Bursts(6 * 1024, 6s, 4)});
  server.On("GET", "/short-bursts", Reply{.stream = Bursts(1024, 1500ms, 12)});
  // 400 bytes a second against a floor of 100, for four seconds.
  server.On("GET", "/steady", Reply{.stream = Bursts(100, 250ms, 16)});
  const std::string base = server.url();
  const ClientOptions three_seconds{.slow_limit = 3s};
  struct Case {
    const char* name;
    std::string path;
    Pace pace;
    ClientOptions options;
    std::optional<std::string> failure;  // a stall with this text; nullopt: read whole
  } cases[] = {
      {"silences longer than the window", "/silences", Pace::kBulk, three_seconds,
       "no data for 3 s while reading the body"},
      {"a file with silences longer than the window", "/silences", Pace::kFile,
       ClientOptions{.stall_limit = 3s}, "no data for 3 s while reading the body"},
      {"bursts that add up to less than the floor", "/short-bursts", Pace::kBulk, three_seconds,
       "less than 1 KiB/s for 3 s while reading the body"},
      {"steady above the floor", "/steady", Pace::kBulk,
       ClientOptions{.min_rate = 100, .slow_limit = 2s}, std::nullopt},
  };
  for (const auto& c : cases) {
    Client client(c.options);
    Request request{"GET", base + c.path};
    request.pace = c.pace;
    auto r = client.Send(request);
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, std::string(1600, 'b')) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name << ": read " << r->body.size() << " bytes";
    EXPECT_EQ(r.error().kind, Failure::Kind::Body) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text, *c.failure) << c.name;
    EXPECT_TRUE(r.error().stalled) << c.name;
  }
}

TEST(StallLimit, BuiltInValues) {
  EXPECT_EQ(Client::Shared().options().min_rate, 1024);
  EXPECT_EQ(Client::Shared().options().stall_limit, 60s);
  EXPECT_EQ(Client::Shared().options().slow_limit, 30s);
  EXPECT_EQ(Client::Shared().options().small_timeout, 60000ms);
  EXPECT_EQ(Client::Shared().options().answer_limit, 16 << 20);
  EXPECT_EQ(Client::Shared().options().timeout, 0ms);
  EXPECT_EQ(Client(15000ms).options().stall_limit, 60s);
}

TEST(AnswerLimit, AnAnswerEndsAtItsCapHoweverItIsFramedOrPacked) {
  constexpr std::int64_t kLimit = 1 << 20;
  StandIn server;
  server.On("GET", "/endless", Reply{.stream = testing::Endless("{\"a\":\"", "x")});
  server.On("GET", "/endless-chunked",
            Reply{.chunked = true, .stream = testing::Endless("{\"a\":\"", "x")});
  server.On("GET", "/declared-huge", Reply{.body = "{}", .declared_length = 2ull << 30});
  server.On("GET", "/bomb",
            Reply{.headers = {{"Content-Encoding", "gzip"}},
                  .stream = testing::EndlessGzip("{\"message\":\"", 'a')});
  server.On("GET", "/at-limit", Reply{.body = std::string(kLimit, 'k')});
  server.On("GET", "/one-over", Reply{.body = std::string(kLimit + 1, 'k')});
  server.On("GET", "/one-over-chunked",
            Reply{.body = std::string(kLimit + 1, 'k'), .chunked = true});
  server.On("GET", "/error-status-endless",
            Reply{.status = 500, .stream = testing::Endless("", "e")});
  const std::string base = server.url();
  const std::string too_large = "the answer is larger than the limit of 1 MiB";
  struct Case {
    std::string path;
    bool read_any_status;
    std::optional<std::string> failure;  // after `Get "URL": `; nullopt: success
  } cases[] = {
      {"/endless", false, too_large},
      {"/endless-chunked", false, too_large},
      {"/declared-huge", false, too_large},
      {"/bomb", false, too_large},
      {"/one-over", false, too_large},
      {"/one-over-chunked", false, too_large},
      {"/error-status-endless", true, too_large},
      {"/at-limit", false, std::nullopt},
      // A status whose body is not read costs nothing, however long that body.
      {"/error-status-endless", false, std::nullopt},
  };
  Client client(ClientOptions{.answer_limit = kLimit});
  for (const auto& c : cases) {
    auto r = client.Send({"GET", base + c.path}, c.read_any_status);
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << c.path << ": " << r.error().text;
      if (r->status == 200) {
        EXPECT_EQ(r->body.size(), static_cast<std::size_t>(kLimit));
      }
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error().kind, Failure::Kind::TooLarge) << c.path << ": " << r.error().text;
    EXPECT_EQ(r.error().text, "Get \"" + base + c.path + "\": " + *c.failure) << c.path;
  }

  // A request may name a cap of its own: larger for Send, or any for Stream, which otherwise
  // reads without one (a file goes to disk).
  Request bigger{"GET", base + "/one-over"};
  bigger.max_answer = 2 * kLimit;
  EXPECT_TRUE(client.Send(bigger).has_value());
  Counter counter;
  EXPECT_TRUE(client.Stream({"GET", base + "/one-over"}, counter).has_value());
  EXPECT_EQ(counter.bytes, static_cast<std::size_t>(kLimit + 1));
  Request capped{"GET", base + "/bomb"};
  capped.max_answer = 3 * kLimit;
  Counter bomb;
  auto r = client.Stream(capped, bomb);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text,
            "Get \"" + base + "/bomb\": the answer is larger than the limit of 3 MiB");
  EXPECT_LE(bomb.bytes, static_cast<std::size_t>(3 * kLimit));
}

// libcurl 7.88 takes the last of two different Content-Length, reads "7, 20" as 7, "0x7" as 0
// and "1 2" as 1, and lets Transfer-Encoding override Content-Length without a word: each of
// these answers would hand a wrong body for a right one. The sink never hears of them.
TEST(Framing, AnAnswerWhoseLengthIsInDoubtIsRefusedBeforeItsBody) {
  StandIn server;
  auto head = [](std::string_view fields) {
    return "HTTP/1.1 200 OK\r\n" + std::string(fields) + "Connection: close\r\n\r\n";
  };
  const std::string chunked_body = "7\r\n1234567\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string raw;
    std::string refusal;  // after `Get "URL": invalid answer: `; "" when the body is read
  } cases[] = {
      {"two different lengths", head("Content-Length: 20\r\nContent-Length: 7\r\n") + "1234567",
       "conflicting Content-Length values 20 and 7"},
      {"a list of different lengths", head("Content-Length: 7, 20\r\n") + "1234567",
       "conflicting Content-Length values 7 and 20"},
      {"a sign", head("Content-Length: +7\r\n") + "1234567", "invalid Content-Length \"+7\""},
      {"hex", head("Content-Length: 0x7\r\n") + "1234567", "invalid Content-Length \"0x7\""},
      {"trailing letters", head("Content-Length: 7abc\r\n") + "1234567",
       "invalid Content-Length \"7abc\""},
      {"a blank inside", head("Content-Length: 1 2\r\n") + "1234567",
       "invalid Content-Length \"1 2\""},
      {"past any file", head("Content-Length: 99999999999999999999\r\n") + "1234567",
       "invalid Content-Length \"99999999999999999999\""},
      {"chunked and a length",
       head("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n") + chunked_body,
       "both Transfer-Encoding and Content-Length"},
      {"a length and chunked",
       head("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n") + chunked_body,
       "both Transfer-Encoding and Content-Length"},
      {"chunked twice",
       head("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n") + chunked_body,
       "unsupported Transfer-Encoding"},
      {"a coding never asked for", head("Transfer-Encoding: gzip, chunked\r\n") + chunked_body,
       "unsupported Transfer-Encoding"},
      {"chunked in HTTP/1.0",
       "HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       "Transfer-Encoding in an HTTP/1.0 answer"},
      // What the RFC lets through is read as ever.
      {"the same length twice", head("Content-Length: 7\r\nContent-Length: 7\r\n") + "1234567", ""},
      {"a list of equal lengths", head("Content-Length: 7 , 7\r\n") + "1234567", ""},
      {"one length", head("content-length:7\r\n") + "1234567", ""},
      {"chunked", head("Transfer-Encoding: Chunked\r\n") + chunked_body, ""},
      {"neither", head("") + "1234567", ""},
  };
  for (const auto& c : cases) {
    server.On("GET", "/x", Reply{.raw = c.raw});
    Counter sink;
    Client client;
    auto r = client.Stream({"GET", server.url() + "/x"}, sink);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(sink.bytes, 7u) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, Failure::Kind::Transport) << c.name;
    EXPECT_EQ(r.error().text, "Get \"" + server.url() + "/x\": invalid answer: " + c.refusal)
        << c.name;
    EXPECT_EQ(sink.statuses, 0) << c.name;
    EXPECT_EQ(sink.bytes, 0u) << c.name;
  }
}

}  // namespace
}  // namespace tarn::http
