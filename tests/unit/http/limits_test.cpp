// The limits no server can push the client past: a request that stalls ends, and an answer
// read whole ends at its cap however it is framed or packed.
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
  bool OnStatus(long, std::int64_t) override { return true; }
  bool OnData(std::string_view chunk) override {
    bytes += chunk.size();
    return true;
  }
  std::size_t bytes = 0;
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

TEST(StallLimit, ARequestDuringWhichNothingMovesFails) {
  StandIn server;
  server.On("GET", "/hang", Reply{.fault = Reply::Fault::HangBeforeHeaders});
  server.On("POST", "/hang", Reply{.fault = Reply::Fault::HangBeforeHeaders});
  server.On("GET", "/stall",
            Reply{.body = std::string(100000, 's'), .fault = Reply::Fault::StallBody});
  server.On(
      "GET", "/stall-chunked",
      Reply{.body = std::string(100000, 's'), .fault = Reply::Fault::StallBody, .chunked = true});
  server.On("GET", "/trickle", Reply{.stream = Trickle(8)});
  const std::string base = server.url();
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    ClientOptions options;
    std::optional<Failure> failure;  // nullopt: the request succeeds
  } cases[] = {
      {"no answer",
       "GET",
       "/hang",
       {.stall_limit = 1s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": no data for 1 s"}},
      {"no answer to a post",
       "POST",
       "/hang",
       {.stall_limit = 1s},
       Failure{Failure::Kind::Transport, "Post \"" + base + "/hang\": no data for 1 s"}},
      {"body stops",
       "GET",
       "/stall",
       {.stall_limit = 1s},
       Failure{Failure::Kind::Body, "no data for 1 s while reading the body"}},
      {"chunked body stops",
       "GET",
       "/stall-chunked",
       {.stall_limit = 1s},
       Failure{Failure::Kind::Body, "no data for 1 s while reading the body"}},
      // A client with an overall time-out keeps it, and the stall limit still ends a stall.
      {"stall before the overall limit",
       "GET",
       "/hang",
       {.timeout = 20s, .stall_limit = 1s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": no data for 1 s"}},
      {"overall limit before the stall limit",
       "GET",
       "/hang",
       {.timeout = 500ms, .stall_limit = 30s},
       Failure{Failure::Kind::Transport, "Get \"" + base + "/hang\": timed out after 500 ms"}},
      // Slow is not stalled: a body that keeps moving is read to its end.
      {"slow but moving", "GET", "/trickle", {.stall_limit = 2s}, std::nullopt},
  };
  for (const auto& c : cases) {
    Client client(c.options);
    auto r = client.Send({c.method, base + c.path});
    if (!c.failure) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text;
      EXPECT_EQ(r->body, "tttttttt") << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind, c.failure->kind) << c.name << ": " << r.error().text;
    EXPECT_EQ(r.error().text, c.failure->text) << c.name;
  }
}

TEST(StallLimit, BuiltInValues) {
  EXPECT_EQ(Client::Shared().options().stall_limit, 60s);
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

}  // namespace
}  // namespace tarn::http
