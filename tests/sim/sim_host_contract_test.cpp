// The simulated host's contract as an http::Transfers, with sinks of the test's own: Add calls
// no sink; Run delivers heads, chunks and ends in the order of ids and moves the clock only as
// far as asked; a cancelled transfer is never reported; a sink may end its own transfer and add
// another from inside its callbacks; ranges and If-Range are answered as an HTTP/1.1 server
// answers them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/content.h"
#include "sim/random.h"
#include "sim/sim_clock.h"
#include "sim/sim_host.h"
#include "sim/sim_plan.h"

namespace tarn::sim {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kUrl = "http://files.sim/model.bin";
constexpr std::int64_t kSize = (1 << 20) + 12345;

Version TheFile() {
  return {"\"v1\"", "Sun, 01 Mar 2026 10:00:00 GMT", kSize, 0x1234};
}

// A sink that records what it hears, and can act from inside its callbacks.
class Recorder : public http::BodySink {
 public:
  explicit Recorder(std::vector<std::string>* log = nullptr, std::string name = "")
      : log_(log), name_(std::move(name)) {}

  bool OnResponse(long status, std::int64_t length, const std::vector<http::Header>&) override {
    heard.push_back("head " + std::to_string(status) + " " + std::to_string(length));
    if (log_) log_->push_back(name_ + " head");
    if (on_head) on_head();
    return take_body;
  }
  bool OnData(std::string_view chunk) override {
    body += chunk;
    EXPECT_LE(chunk.size(), 16u << 10);
    if (log_) log_->push_back(name_ + " data");
    if (on_data) on_data();
    return static_cast<std::int64_t>(body.size()) < stop_after;
  }
  std::string AbortText() const override { return "the sink had enough"; }

  std::vector<std::string> heard;
  std::string body;
  bool take_body = true;
  std::int64_t stop_after = std::numeric_limits<std::int64_t>::max();
  std::function<void()> on_head;
  std::function<void()> on_data;

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

http::Request FileRequest(std::string range = "") {
  http::Request r{"GET", kUrl, {}, {}};
  r.accept_gzip = false;
  r.pace = http::Pace::kFile;
  if (!range.empty()) r.headers.push_back({"Range", range});
  return r;
}

// What Run reported, kept until a test asks for it: the ends come in whatever order they
// happen.
class Ends {
 public:
  explicit Ends(SimHost& host) : host_(host) {}
  // Runs until `id` is reported, at most an hour of simulated time.
  std::optional<http::Transfers::Ended> Of(http::Transfers::Id id) {
    for (int i = 0; i < 3600 && !ended_.contains(id); ++i) {
      for (auto& e : host_.Run(milliseconds(1000))) ended_.emplace(e.id, std::move(e));
    }
    const auto it = ended_.find(id);
    if (it == ended_.end()) return std::nullopt;
    return it->second;
  }

 private:
  SimHost& host_;
  std::map<http::Transfers::Id, http::Transfers::Ended> ended_;
};

std::optional<http::Transfers::Ended> Await(SimHost& host, http::Transfers::Id id) {
  return Ends(host).Of(id);
}

std::string Bytes(std::int64_t from, std::int64_t to) {
  return Content(TheFile().seed, to).substr(static_cast<std::size_t>(from));
}

TEST(SimHostContract, AddCallsNoSinkAndRunDeliversInTheOrderOfIds) {
  SimClock clock;
  HostPlan plan = HostPlan::Healthy(TheFile());
  plan.latency_max = milliseconds(0);
  plan.rate_min = plan.rate_max = 1 << 20;  // two transfers, chunks due at the same times
  SimHost host(clock, Random(7), plan, kUrl);
  std::vector<std::string> log;
  Recorder first(&log, "1"), second(&log, "2");
  const auto one = host.Add(FileRequest("bytes=0-99"), first);
  const auto two = host.Add(FileRequest("bytes=0-99"), second);
  EXPECT_TRUE(log.empty());
  EXPECT_EQ(clock.Now(), SimClock::kStart);
  const auto ended = host.Run(seconds(1));
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].id, one);
  EXPECT_EQ(ended[1].id, two);
  EXPECT_EQ(log, (std::vector<std::string>{"1 head", "2 head", "1 data", "2 data"}));
  EXPECT_EQ(first.heard, std::vector<std::string>{"head 206 100"});
  EXPECT_EQ(first.body, Bytes(0, 100));
  EXPECT_EQ(host.sent(), 200);
  EXPECT_EQ(host.sent_versions(), std::vector<Version>{TheFile()});
  // Nothing left to happen: the time is simply up.
  const TimePoint before = clock.Now();
  EXPECT_TRUE(host.Run(milliseconds(250)).empty());
  EXPECT_EQ(clock.Now(), before + milliseconds(250));
}

TEST(SimHostContract, ACancelledTransferIsNeverReported) {
  SimClock clock;
  SimHost host(clock, Random(7), HostPlan::Healthy(TheFile()), kUrl);
  Recorder a, b;
  const auto first = host.Add(FileRequest(), a);
  // Cancelled from inside the other transfer's callback, as the driver drops a twin.
  b.on_data = [&] { host.Cancel(first); };
  const auto second = host.Add(FileRequest("bytes=0-99"), b);
  const auto ended = Await(host, second);
  ASSERT_TRUE(ended && ended->result);
  EXPECT_EQ(*ended->result, 206);
  EXPECT_EQ(b.body, Bytes(0, 100));
  EXPECT_TRUE(host.Run(seconds(5)).empty());
  EXPECT_EQ(host.running(), 0u);
  EXPECT_EQ(host.requests()[0].end, "cancelled");
}

TEST(SimHostContract, ASinkEndsItsOwnTransferAndAddsAnother) {
  SimClock clock;
  SimHost host(clock, Random(7), HostPlan::Healthy(TheFile()), kUrl);
  Recorder skipper, stopper, added;
  skipper.take_body = false;
  stopper.stop_after = 1;
  std::optional<http::Transfers::Id> later;
  stopper.on_head = [&] { later = host.Add(FileRequest("bytes=10-"), added); };
  const auto skip = host.Add(FileRequest(), skipper);
  const auto stop = host.Add(FileRequest(), stopper);
  Ends ends(host);
  const auto skipped = ends.Of(skip);
  ASSERT_TRUE(skipped && skipped->result);
  EXPECT_EQ(*skipped->result, 200);  // a skipped body ends the exchange well
  EXPECT_TRUE(skipper.body.empty());
  const auto stopped = ends.Of(stop);
  ASSERT_TRUE(stopped && !stopped->result);
  EXPECT_EQ(stopped->result.error().kind, http::Failure::Kind::Body);
  EXPECT_EQ(stopped->result.error().text, "the sink had enough");
  ASSERT_TRUE(later);
  const auto rest = ends.Of(*later);
  ASSERT_TRUE(rest && rest->result);
  EXPECT_EQ(*rest->result, 206);
  EXPECT_EQ(added.body, Bytes(10, kSize));
}

TEST(SimHostContract, RangesAndIfRangeAsAnHttpServerAnswersThem) {
  struct Case {
    std::string range;
    std::string if_range;
    std::string answer;
    std::int64_t from = 0;  // the file's bytes [from, to) are the body
    std::int64_t to = kSize;
  };
  const std::string size = std::to_string(kSize);
  const std::string last = std::to_string(kSize - 1);
  const Case cases[] = {
      {"bytes=0-99", "", "206 bytes 0-99/" + size, 0, 100},
      {"bytes=100-", "\"v1\"", "206 bytes 100-" + last + "/" + size, 100},
      {"bytes=100-", "Sun, 01 Mar 2026 10:00:00 GMT", "206 bytes 100-" + last + "/" + size, 100},
      {"bytes=100-", "\"v0\"", "200 of " + size},
      {"bytes=100-", "W/\"v1\"", "200 of " + size},
      {"bytes=" + size + "-", "\"v1\"", "416 bytes */" + size, 0, 0},
      {"bytes=-10", "", "206 bytes " + std::to_string(kSize - 10) + "-" + last + "/" + size,
       kSize - 10},
      {"bytes=5-2", "", "200 of " + size},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range + " " + c.if_range);
    SimClock clock;
    SimHost host(clock, Random(7), HostPlan::Healthy(TheFile()), kUrl);
    Recorder sink;
    http::Request r = FileRequest(c.range);
    if (!c.if_range.empty()) r.headers.push_back({"If-Range", c.if_range});
    const auto ended = Await(host, host.Add(r, sink));
    ASSERT_TRUE(ended && ended->result);
    EXPECT_EQ(host.requests()[0].answer, c.answer);
    if (c.to > 0) {
      EXPECT_TRUE(sink.body == Bytes(c.from, c.to));
    }
  }
}

TEST(SimHostContract, TheHostServesItsOneFile) {
  SimClock clock;
  SimHost host(clock, Random(7), HostPlan::Healthy(TheFile()), kUrl);
  Recorder sink;
  http::Request r = FileRequest();
  r.url = "http://files.sim/other.bin";
  const auto ended = Await(host, host.Add(r, sink));
  ASSERT_TRUE(ended && ended->result);
  EXPECT_EQ(*ended->result, 404);
  EXPECT_EQ(sink.heard, std::vector<std::string>{"head 404 10"});  // "Not Found\n"
  EXPECT_TRUE(host.sent_versions().empty());
}

}  // namespace
}  // namespace tarn::sim
