// Several transfers at once on one thread, against the file host over real sockets: each on a
// connection of its own, each with exactly the bytes of its range, and each ending as
// Client::Stream would end the same request, while the others go on.
#include "platform/http/multi.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/answer.h"
#include "support/file_host.h"

namespace tarn::http {
namespace {

using testing::Answer;
using testing::FileHost;
using testing::FileHostOptions;
using testing::FileReply;
using namespace std::chrono_literals;

constexpr std::int64_t kSize = 400000;
const std::string kPath = "/model.bin";

FileReply Resumable() {
  return FileReply{.size = kSize, .etag = "\"v1\"", .ranges = true};
}

// Bytes first..last of the file, both included.
std::string Bytes(std::int64_t first, std::int64_t last) {
  static const std::string content = FileHost::Content(kSize);
  return content.substr(static_cast<std::size_t>(first),
                        static_cast<std::size_t>(last - first + 1));
}

Request RangeGet(const std::string& url, std::int64_t first, std::int64_t last) {
  Request r{"GET", url, {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}}};
  r.accept_gzip = false;
  r.pace = Pace::kFile;
  return r;
}

// Four transfers added at once: transfer i asks for `length` bytes from i * `step`, into
// parts[i].
struct FourRanges {
  FourRanges(Multi& multi, const std::string& url, std::int64_t step, std::int64_t length)
      : step(step), length(length) {
    for (int i = 0; i < 4; ++i) ids[i] = multi.Add(RangeGet(url, First(i), Last(i)), parts[i]);
  }
  std::int64_t First(int i) const { return i * step; }
  std::int64_t Last(int i) const { return First(i) + length - 1; }
  // The bytes transfer i must end with.
  std::string Asked(int i) const { return Bytes(First(i), Last(i)); }

  std::int64_t step;
  std::int64_t length;
  Answer parts[4];
  Multi::Id ids[4];
};

// Four overlapping ranges that each cover byte 150000, where a held answer stops.
FourRanges AcrossTheHold(Multi& multi, const std::string& url) {
  return FourRanges(multi, url, 40000, 200000);
}
FileReply Held() {
  FileReply r = Resumable();
  r.hold_at = 150000;
  return r;
}

using Results = std::map<Multi::Id, HttpResult<long>>;

void Collect(Results& results, std::vector<Multi::Ended> ended) {
  for (auto& e : ended) {
    EXPECT_TRUE(results.emplace(e.id, std::move(e.result)).second) << "reported twice: " << e.id;
  }
}

// Runs until `done` holds (true), or a grace passed without it (false): a guard against a
// fault that would hang, not a measure of speed.
template <class Done>
bool DriveUntil(Multi& multi, Results& results, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    Collect(results, multi.Run(50ms));
  }
  return true;
}

// Runs until `expected` transfers in all have been reported (requests that could not start
// among them); false when they never are.
[[nodiscard]] bool Drain(Multi& multi, Results& results, std::size_t expected) {
  return DriveUntil(multi, results, [&] { return results.size() >= expected; });
}

// Four closed ranges of one file fetched at once: four 206 answers with exactly their parts,
// four requests each with its own Range; a request added once they are done takes one of
// their idle connections.
TEST(Multi, FourRangesAtOnceGiveExactlyTheirParts) {
  FileHost host;
  host.Serve(kPath, Resumable());
  Client client;
  Multi multi(client);
  FourRanges four(multi, host.url() + kPath, kSize / 4, kSize / 4);
  Results results;
  ASSERT_TRUE(Drain(multi, results, 4));
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    const auto& r = results.at(four.ids[i]);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text;
    EXPECT_EQ(*r, 206) << i;
    EXPECT_TRUE(four.parts[i].body == four.Asked(i))
        << i << ": " << four.parts[i].body.size() << " bytes";
  }
  const auto requests = host.requests();
  ASSERT_EQ(requests.size(), 4u);
  std::multiset<std::string> ranges;
  std::set<std::size_t> connections;
  for (const auto& q : requests) {
    ranges.insert(q.Header("Range"));
    connections.insert(q.connection);
  }
  EXPECT_EQ(ranges, (std::multiset<std::string>{"bytes=0-99999", "bytes=100000-199999",
                                                "bytes=200000-299999", "bytes=300000-399999"}));

  Answer later;
  const Multi::Id id = multi.Add(RangeGet(host.url() + kPath, 10, 19), later);
  ASSERT_TRUE(Drain(multi, results, 5));
  ASSERT_TRUE(results.at(id).has_value()) << results.at(id).error().text;
  EXPECT_EQ(later.body, Bytes(10, 19));
  ASSERT_EQ(host.requests().size(), 5u);
  EXPECT_TRUE(connections.contains(host.requests()[4].connection));
}

// Four answers held open at once at one offset each range covers: the host sees them all in
// flight together, on four connections. With a cap of two connections, two are held and two
// are refused with 503, and the held ones still finish whole.
TEST(Multi, EachTransferHasAConnectionOfItsOwn) {
  struct Case {
    std::size_t cap;
    int held;
    std::size_t refused;
  } cases[] = {{0, 4, 0}, {2, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE("cap " + std::to_string(c.cap));
    FileHost host(FileHostOptions{.max_connections = c.cap});
    host.Serve(kPath, Held());
    Client client;
    Multi multi(client);
    FourRanges four = AcrossTheHold(multi, host.url() + kPath);
    Results results;
    ASSERT_TRUE(DriveUntil(
        multi, results, [&] { return host.WaitHeld(c.held, 0ms) && results.size() >= c.refused; }));
    ASSERT_EQ(results.size(), c.refused);
    for (const auto& [id, r] : results) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, 503);
    }
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 4u);
    std::set<std::size_t> connections;
    for (const auto& q : requests) connections.insert(q.connection);
    EXPECT_EQ(connections.size(), 4u);

    host.Release();
    ASSERT_TRUE(Drain(multi, results, 4));
    ASSERT_EQ(results.size(), 4u);
    for (int i = 0; i < 4; ++i) {
      const auto& r = results.at(four.ids[i]);
      ASSERT_TRUE(r.has_value()) << r.error().text;
      if (*r == 503) continue;
      EXPECT_EQ(*r, 206) << i;
      EXPECT_TRUE(four.parts[i].body == four.Asked(i)) << i;
    }
  }
}

// Four ranges at once, a fault on the last one's connection only: the other three arrive
// whole, and the last ends with the very failure Stream gives the same request (kind, text,
// flags, the request named).
void ExpectOnlyTheLastFails(const FileReply& reply, const ClientOptions& options, bool stalled) {
  FileHost host;
  host.Serve(kPath, reply);
  Client client(options);
  Multi multi(client);
  FourRanges four(multi, host.url() + kPath, kSize / 4, kSize / 4);
  Results results;
  ASSERT_TRUE(Drain(multi, results, 4));
  ASSERT_EQ(results.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    const auto& r = results.at(four.ids[i]);
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().text;
    EXPECT_TRUE(four.parts[i].body == four.Asked(i)) << i;
  }
  const auto& failed = results.at(four.ids[3]);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind, Failure::Kind::Body) << failed.error().text;
  EXPECT_EQ(failed.error().stalled, stalled);
  EXPECT_TRUE(four.parts[3].body == Bytes(four.First(3), four.First(3) + 50000 - 1))
      << four.parts[3].body.size() << " bytes";

  Answer alone;
  const auto streamed =
      client.Stream(RangeGet(host.url() + kPath, four.First(3), kSize - 1), alone);
  ASSERT_FALSE(streamed.has_value());
  EXPECT_EQ(failed.error().kind, streamed.error().kind);
  EXPECT_EQ(failed.error().text, streamed.error().text);
  EXPECT_EQ(failed.error().stalled, streamed.error().stalled);
  EXPECT_EQ(failed.error().timed_out, streamed.error().timed_out);
  EXPECT_EQ(failed.error().request, streamed.error().request);
}

TEST(Multi, ADroppedConnectionEndsOnlyItsTransferAsStreamWould) {
  FileReply dropped = Resumable();
  dropped.drop_at = 350000;
  dropped.drops = 2;  // the transfer among four, then the same request alone
  ExpectOnlyTheLastFails(dropped, ClientOptions{}, false);
}

TEST(Multi, AStallEndsOnlyItsTransferOnTheFloorAsStreamWould) {
  FileReply stalled = Resumable();
  stalled.stall_after = 350000;
  ExpectOnlyTheLastFails(stalled, ClientOptions{.stall_limit = 1s}, true);
}

// What cannot be sent, or reaches no server, ends as Stream ends it, each on its own.
TEST(Multi, RequestsThatCannotStartOrConnectEndAsStreamEndsThem) {
  FileHost host;
  host.Serve(kPath, Resumable());
  const std::string refusing = FileHost::RefusingUrl();
  const Request requests[] = {
      {"GET", host.url() + kPath + "\r\nX: y"},
      {"GET", host.url() + kPath, {{"Bad Name", "v"}}},
      {"GET", "ftp://127.0.0.1/x"},
      {"GET", refusing + kPath},
      {"GET", host.url() + kPath},  // the one that works, among them
  };
  Client client;
  Multi multi(client);
  std::vector<Answer> sinks(std::size(requests));
  std::vector<Multi::Id> ids;
  for (std::size_t i = 0; i < std::size(requests); ++i)
    ids.push_back(multi.Add(requests[i], sinks[i]));
  Results results;
  ASSERT_TRUE(Drain(multi, results, std::size(requests)));
  ASSERT_EQ(results.size(), std::size(requests));
  for (std::size_t i = 0; i < std::size(requests); ++i) {
    Answer alone;
    const auto streamed = client.Stream(requests[i], alone);
    const auto& r = results.at(ids[i]);
    ASSERT_EQ(r.has_value(), streamed.has_value()) << requests[i].url;
    if (streamed) {
      EXPECT_EQ(*r, *streamed);
      EXPECT_TRUE(sinks[i].body == alone.body);
      continue;
    }
    EXPECT_EQ(r.error().kind, streamed.error().kind) << streamed.error().text;
    EXPECT_EQ(r.error().text, streamed.error().text);
    EXPECT_EQ(r.error().request, streamed.error().request);
  }
}

// A transfer cancelled mid-body is never reported and its sink hears nothing more; the others
// finish whole.
TEST(Multi, CancelStopsOneTransferAndTheOthersFinish) {
  FileHost host;
  host.Serve(kPath, Held());
  Client client;
  Multi multi(client);
  FourRanges four = AcrossTheHold(multi, host.url() + kPath);
  Results results;
  ASSERT_TRUE(DriveUntil(multi, results, [&] { return host.WaitHeld(4, 0ms); }));
  // Everything up to the hold has been sent; the client takes it in before the cancel.
  ASSERT_TRUE(DriveUntil(multi, results, [&] { return four.parts[1].body.size() == 110000; }));
  ASSERT_TRUE(results.empty());
  const std::size_t heard = four.parts[1].body.size();
  multi.Cancel(four.ids[1]);
  host.Release();
  ASSERT_TRUE(Drain(multi, results, 3));
  EXPECT_EQ(results.size(), 3u);
  EXPECT_FALSE(results.contains(four.ids[1]));
  EXPECT_EQ(four.parts[1].body.size(), heard);
  for (int i : {0, 2, 3}) {
    const auto& r = results.at(four.ids[i]);
    ASSERT_TRUE(r.has_value()) << r.error().text;
    EXPECT_TRUE(four.parts[i].body == four.Asked(i)) << i;
  }
}

// From inside Run a sink may cancel another transfer and add a new one: the cancelled one is
// never reported and hears nothing more, the added one runs to its end.
TEST(Multi, ASinkMayCancelAndAddFromItsCallbacks) {
  FileHost host;
  host.Serve(kPath, Resumable());
  FileReply slow = Resumable();
  slow.pace = 100000;  // seconds to finish, were it not cancelled
  host.Serve("/slow", slow);
  Client client;
  Multi multi(client);

  struct Driver : Answer {
    Multi* multi = nullptr;
    Multi::Id victim = 0;
    Answer* victim_sink = nullptr;
    std::size_t victim_heard = 0;
    Request next;
    Answer added;
    Multi::Id added_id = 0;
    bool OnData(std::string_view chunk) override {
      if (added_id == 0) {
        victim_heard = victim_sink->body.size();
        multi->Cancel(victim);
        added_id = multi->Add(next, added);
      }
      return Answer::OnData(chunk);
    }
  };
  Answer victim;
  Driver driver;
  driver.multi = &multi;
  driver.victim_sink = &victim;
  driver.next = RangeGet(host.url() + kPath, 1000, 1999);
  driver.victim = multi.Add(RangeGet(host.url() + "/slow", 0, kSize - 1), victim);
  const Multi::Id driver_id = multi.Add(RangeGet(host.url() + kPath, 0, kSize - 1), driver);
  Results results;
  ASSERT_TRUE(Drain(multi, results, 2));
  ASSERT_NE(driver.added_id, 0u);
  EXPECT_EQ(results.size(), 2u);
  EXPECT_FALSE(results.contains(driver.victim));
  EXPECT_EQ(victim.body.size(), driver.victim_heard);
  ASSERT_TRUE(results.at(driver_id).has_value());
  EXPECT_TRUE(driver.body == Bytes(0, kSize - 1));
  const auto& added = results.at(driver.added_id);
  ASSERT_TRUE(added.has_value()) << added.error().text;
  EXPECT_EQ(*added, 206);
  EXPECT_EQ(driver.added.body, Bytes(1000, 1999));
}

}  // namespace
}  // namespace tarn::http
