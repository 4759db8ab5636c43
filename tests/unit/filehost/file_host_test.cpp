// The file host over real HTTP, as a download with several connections sees it: closed ranges
// (exact bytes and headers, an end past the file, a start past it), the faults on a closed
// range, the hostile answers to ranged and whole GETs in turn, the fault aimed at a slow
// answer's twin, a second back-end's tag, slow heads, the cap on open connections, a held
// connection that holds no other, a cut that ends everything, and a paced answer that still
// carries the exact bytes.
#include "filehost/file_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "support/answer.h"

namespace tarn::filehost {
namespace {

using testing::Answer;
using testing::Fetch;

constexpr std::int64_t kSize = 300000;
const std::string kPath = "/model.bin";

// A resumable file: ranges, a strong tag and a date.
FileReply Resumable() {
  return {.size = kSize,
          .etag = "\"v1\"",
          .last_modified = "Tue, 15 Dec 2026 12:00:00 GMT",
          .ranges = true};
}

std::string Bytes(std::int64_t from, std::int64_t to, std::uint32_t seed = 0) {
  return FileHost::Content(to, seed).substr(static_cast<std::size_t>(from));
}

TEST(FileHostTest, ClosedRangesAnswerExactlyTheBytesAsked) {
  FileHost host;
  host.Serve(kPath, Resumable());
  http::Client client;
  struct Case {
    std::string what;
    std::vector<http::Header> headers;
    long status;
    std::string range;  // Content-Range
    std::string body;
  };
  const Case cases[] = {
      {"closed", {{"Range", "bytes=1000-1999"}}, 206, "bytes 1000-1999/300000", Bytes(1000, 2000)},
      {"one byte", {{"Range", "bytes=0-0"}}, 206, "bytes 0-0/300000", Bytes(0, 1)},
      {"the last byte",
       {{"Range", "bytes=299999-299999"}},
       206,
       "bytes 299999-299999/300000",
       Bytes(299999, kSize)},
      {"end past the file: clamped",
       {{"Range", "bytes=299990-999999"}},
       206,
       "bytes 299990-299999/300000",
       Bytes(299990, kSize)},
      {"start at the end",
       {{"Range", "bytes=300000-300100"}},
       416,
       "bytes */300000",
       "Range Not Satisfiable\n"},
      {"same tag",
       {{"Range", "bytes=1000-1999"}, {"If-Range", "\"v1\""}},
       206,
       "bytes 1000-1999/300000",
       Bytes(1000, 2000)},
      {"same date",
       {{"Range", "bytes=1000-1999"}, {"If-Range", "Tue, 15 Dec 2026 12:00:00 GMT"}},
       206,
       "bytes 1000-1999/300000",
       Bytes(1000, 2000)},
      {"another tag: the whole file",
       {{"Range", "bytes=1000-1999"}, {"If-Range", "\"v0\""}},
       200,
       "",
       Bytes(0, kSize)},
      {"another tag past the end: the whole file",
       {{"Range", "bytes=300000-300100"}, {"If-Range", "\"v0\""}},
       200,
       "",
       Bytes(0, kSize)},
      {"open",
       {{"Range", "bytes=299000-"}},
       206,
       "bytes 299000-299999/300000",
       Bytes(299000, kSize)},
      {"suffix",
       {{"Range", "bytes=-100"}},
       206,
       "bytes 299900-299999/300000",
       Bytes(299900, kSize)},
      {"end before start: ignored", {{"Range", "bytes=2000-1000"}}, 200, "", Bytes(0, kSize)},
      {"several: the whole file", {{"Range", "bytes=0-9,20-29"}}, 200, "", Bytes(0, kSize)},
  };
  for (const auto& c : cases) {
    const Answer a = Fetch(client, host.url() + kPath, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.Field("Content-Range"), c.range) << c.what;
    EXPECT_EQ(a.Field("Content-Length"), std::to_string(c.body.size())) << c.what;
    EXPECT_TRUE(a.body == c.body) << c.what << ": " << a.body.size() << " bytes";
  }
}

TEST(FileHostTest, FaultsApplyToClosedRanges) {
  struct Case {
    std::string what;
    FileReply reply;
    std::vector<http::Header> headers;
    long status;
    std::string range;
    std::string body;
    bool whole;
    std::string field = "";  // a header and the value it must have
    std::string value = "";
  };
  auto with = [](auto change) {
    FileReply r = Resumable();
    change(r);
    return r;
  };
  const std::vector<http::Header> closed = {{"Range", "bytes=1000-100999"}, {"If-Range", "\"v1\""}};
  const Case cases[] = {
      {"drop_at inside the range", with([](FileReply& r) { r.drop_at = 50000; }), closed, 206,
       "bytes 1000-100999/300000", Bytes(1000, 50000), false},
      {"drop_at past the range: not reached", with([](FileReply& r) { r.drop_at = 200000; }),
       closed, 206, "bytes 1000-100999/300000", Bytes(1000, 101000), true},
      {"ignore_ranges", with([](FileReply& r) { r.ignore_ranges = true; }), closed, 200, "",
       Bytes(0, kSize), true},
      {"shift_start", with([](FileReply& r) { r.shift_start = 4096; }), closed, 206,
       "bytes 5096-100999/300000", Bytes(5096, 101000), true},
      {"content_encoding", with([](FileReply& r) { r.content_encoding = "gzip"; }), closed, 206,
       "bytes 1000-100999/300000", Bytes(1000, 101000), true, "Content-Encoding", "gzip"},
      {"busy", with([](FileReply& r) {
         r.busy_status = 503;
         r.retry_after = "7";
       }),
       closed, 503, "", "Service Unavailable\n", true, "Retry-After", "7"},
      {"a redirect for every ranged GET", with([](FileReply& r) {
         r.busy_status = 302;
         r.busy_answers = -1;
         r.location = "http://127.0.0.1:9/elsewhere";
       }),
       closed, 302, "", "Found\n", true, "Location", "http://127.0.0.1:9/elsewhere"},
      {"multipart", with([](FileReply& r) { r.multipart = true; }), closed, 206, "",
       "--tarn-file-host-boundary\r\nContent-Type: application/octet-stream\r\n"
       "Content-Range: bytes 1000-100999/300000\r\n\r\n" +
           Bytes(1000, 101000) + "\r\n--tarn-file-host-boundary--\r\n",
       true, "Content-Type", "multipart/byteranges; boundary=tarn-file-host-boundary"},
      {"halve_ranges", with([](FileReply& r) { r.halve_ranges = true; }), closed, 206,
       "bytes 1000-100999/300000", Bytes(1000, 51000), false},
      {"wrong_total", with([](FileReply& r) { r.wrong_total = 5; }), closed, 206,
       "bytes 1000-100999/300005", Bytes(1000, 101000), true},
      {"unsatisfiable", with([](FileReply& r) { r.unsatisfiable = true; }), closed, 416,
       "bytes */300000", "Range Not Satisfiable\n", true},
      {"changed at the first ranged GET, If-Range ignored",
       with([](FileReply& r) { r.changes = {{.at = 0, .etag = "\"v2\"", .seed = 3}}; }), closed,
       206, "bytes 1000-100999/300000", Bytes(1000, 101000, 3), true, "ETag", "\"v2\""},
      {"changed to another size, If-Range honoured", with([](FileReply& r) {
         r.changes = {{.at = 0, .etag = "\"v2\"", .seed = 3, .size = 200000}};
         r.change_honours_if_range = true;
       }),
       closed, 200, "", Bytes(0, 200000, 3), true, "ETag", "\"v2\""},
      {"a new validator", with([](FileReply& r) {
         r.etag = "\"v2\"";
         r.last_modified = "Wed, 16 Dec 2026 12:00:00 GMT";
         r.seed = 1;
       }),
       closed, 200, "", Bytes(0, kSize, 1), true, "ETag", "\"v2\""},
  };
  for (const auto& c : cases) {
    FileHost host;
    host.Serve(kPath, c.reply);
    http::Client client;
    const Answer a = Fetch(client, host.url() + kPath, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.Field("Content-Range"), c.range) << c.what;
    EXPECT_TRUE(a.body == c.body) << c.what << ": " << a.body.size() << " bytes";
    EXPECT_EQ(a.whole, c.whole) << c.what;
    if (!c.field.empty()) {
      EXPECT_EQ(a.Field(c.field), c.value) << c.what;
    }
  }
}

// Each held answer on a connection of its own, on a thread of its own.
struct HeldGets {
  std::vector<Answer> answers;
  std::vector<std::thread> threads;
  HeldGets(const std::string& url, int n) : answers(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, url, i] {
        http::Client client;
        answers[static_cast<std::size_t>(i)] = Fetch(client, url);
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
  }
};

// The faults that reach only some ranged GETs, counted from the first: a change from the second
// on, a trickle on the third, the first faulty answer held until no other is being sent; and
// the count of body bytes the host sent.
TEST(FileHostTest, FaultsReachTheRangedGetsTheyNameAndTheHostCountsWhatItSent) {
  FileHost host;
  FileReply r = Resumable();
  r.changes = {{.at = 1, .etag = "\"v2\"", .seed = 9}};
  r.slow_answer = 3;
  r.slow_pace = 1 << 20;
  host.Serve(kPath, r);
  http::Client client;
  const std::vector<http::Header> first = {{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}};
  const Answer before = Fetch(client, host.url() + kPath, first);
  EXPECT_EQ(before.Field("ETag"), "\"v1\"");
  EXPECT_TRUE(before.body == Bytes(0, 10));
  const Answer after = Fetch(client, host.url() + kPath, first);
  EXPECT_EQ(after.status, 206);
  EXPECT_EQ(after.Field("ETag"), "\"v2\"");
  EXPECT_TRUE(after.body == Bytes(0, 10, 9));
  const Answer slow = Fetch(client, host.url() + kPath, {{"Range", "bytes=10-19"}});
  EXPECT_TRUE(slow.body == Bytes(10, 20, 9));
  // A plain GET after the change: the new file too.
  const Answer whole = Fetch(client, host.url() + kPath);
  EXPECT_EQ(whole.Field("ETag"), "\"v2\"");
  // Counted once each answer has ended: a client may have every byte before the host counts it.
  ASSERT_TRUE(host.WaitEnded(4));
  EXPECT_EQ(host.sent(), 10 + 10 + 10 + kSize);

  // The late answer's head comes only once the held one has ended.
  FileHost late_host;
  FileReply held = Resumable();
  held.hold_at = 1000;
  late_host.Serve("/held", held);
  FileReply late = Resumable();
  late.ignore_ranges = true;
  late.late = true;
  late.range_faults = 1;
  late_host.Serve(kPath, late);
  HeldGets gets(late_host.url() + "/held", 1);
  ASSERT_TRUE(late_host.WaitHeld());
  Answer answer;
  std::atomic<bool> released{false};
  bool came_after_release = false;
  std::thread asker([&] {
    http::Client c;
    answer = Fetch(c, late_host.url() + kPath, {{"Range", "bytes=0-9"}});
    came_after_release = released;
  });
  ASSERT_TRUE(late_host.WaitRequests(2));
  released = true;
  late_host.Release();
  asker.join();
  gets.Join();
  EXPECT_EQ(answer.status, 200);
  EXPECT_TRUE(came_after_release) << "the late answer did not wait for the held one";
  EXPECT_TRUE(gets.answers[0].whole);
}

TEST(FileHostTest, PastTheCapARequestGets503AndTheOpenOnesFinish) {
  FileHost host({.max_connections = 2});
  FileReply held = Resumable();
  held.hold_at = 1000;
  host.Serve(kPath, held);
  HeldGets gets(host.url() + kPath, 2);
  ASSERT_TRUE(host.WaitHeld(2));

  http::Client client;
  const Answer refused = Fetch(client, host.url() + kPath);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.Field("Content-Length"), "0");
  EXPECT_TRUE(refused.body.empty());

  host.Release();
  gets.Join();
  for (const Answer& a : gets.answers) {
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.whole && a.body == Bytes(0, kSize)) << a.body.size();
  }
  EXPECT_EQ(host.requests().size(), 3u);
}

TEST(FileHostTest, AHeldConnectionHoldsNoOther) {
  FileHost host;
  FileReply held = Resumable();
  held.hold_at = 1000;
  host.Serve("/held", held);
  host.Serve(kPath, Resumable());
  HeldGets gets(host.url() + "/held", 1);
  ASSERT_TRUE(host.WaitHeld());

  http::Client client;
  const Answer other = Fetch(client, host.url() + kPath, {{"Range", "bytes=100-199"}});
  EXPECT_EQ(other.status, 206);
  EXPECT_TRUE(other.body == Bytes(100, 200));

  host.Release();
  gets.Join();
  EXPECT_TRUE(gets.answers[0].whole && gets.answers[0].body == Bytes(0, kSize));
}

// One GET of a sequence and what it must get; a field expected "" must be absent.
struct Step {
  std::vector<http::Header> headers;
  long status;
  std::string body;
  bool whole = true;
  std::vector<std::pair<std::string, std::string>> fields = {};
  std::string fault = "";  // as the host records it
};

// Plays the steps in turn on `host`, each on a fresh connection, then checks what the host
// recorded of each.
void Play(FileHost& host, const std::string& what, const std::vector<Step>& steps) {
  const std::size_t before = host.requests().size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& step = steps[i];
    http::Client client;
    const Answer a = Fetch(client, host.url() + kPath, step.headers);
    const std::string at = what + ", GET " + std::to_string(i + 1);
    EXPECT_EQ(a.status, step.status) << at;
    EXPECT_TRUE(a.body == step.body) << at << ": " << a.body.size() << " bytes";
    EXPECT_EQ(a.whole, step.whole) << at;
    for (const auto& [name, value] : step.fields) EXPECT_EQ(a.Field(name), value) << at;
  }
  ASSERT_TRUE(host.WaitEnded(before + steps.size())) << what;
  const auto records = host.requests();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const RecordedRequest& r = records[before + i];
    EXPECT_EQ(r.status, steps[i].status) << what << ", GET " << i + 1;
    EXPECT_EQ(r.fault, steps[i].fault) << what << ", GET " << i + 1;
    EXPECT_GE(r.ended, r.received) << what << ", GET " << i + 1;
  }
}

// The hostile answers to the GETs they name, and only to those: a packed whole answer, a 206
// without its tag (of a changed file too), ranged GETs closed unanswered, every ranged answer
// halved, busy answers for whole GETs, a Retry-After only on the first, and one sent as given.
TEST(FileHostTest, HostileAnswersReachTheGetsTheyName) {
  using Reach = FileReply::Reach;
  const std::vector<http::Header> closed = {{"Range", "bytes=1000-100999"}, {"If-Range", "\"v1\""}};
  const std::vector<http::Header> whole = {};
  const std::string part = Bytes(1000, 101000);
  const std::string file = Bytes(0, kSize);
  const std::string packed = Bytes(0, kSize, 7);
  const std::pair<std::string, std::string> gzip = {"Content-Encoding", "gzip"};
  const std::pair<std::string, std::string> plain = {"Content-Encoding", ""};
  const std::pair<std::string, std::string> tagged = {"ETag", "\"v1\""};
  const std::pair<std::string, std::string> untagged = {"ETag", ""};
  struct Case {
    std::string what;
    std::function<void(FileReply&)> change;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a packed answer to the first ranged GET",
       [](FileReply& r) {
         r.coded_ranged = true;
         r.coded_answers = 1;
       },
       {{closed, 200, packed, true, {gzip, tagged, {"Content-Range", ""}}, "coded"},
        {closed, 206, part, true, {plain, tagged}},
        {whole, 200, file, true, {plain}}}},
      {"a packed answer to every whole GET",
       [](FileReply& r) { r.coded_wholes = true; },
       {{whole, 200, packed, true, {gzip, tagged}, "coded"},
        {whole, 200, packed, true, {gzip, tagged}, "coded"},
        {closed, 206, part, true, {plain}}}},
      {"a 206 without its tag",
       [](FileReply& r) { r.untagged_ranges = true; },
       {{closed, 206, part, true, {untagged}}, {whole, 200, file, true, {tagged}}}},
      {"a 206 without its tag, of a changed file",
       [](FileReply& r) {
         r.untagged_ranges = true;
         r.changes = {{.at = 1, .etag = "\"v2\"", .seed = 3}};
       },
       {{whole, 200, file, true, {tagged}},
        {closed, 206, Bytes(1000, 101000, 3), true, {untagged}},
        {whole, 200, Bytes(0, kSize, 3), true, {{"ETag", "\"v2\""}}}}},
      {"the first two ranged GETs closed unanswered",
       [](FileReply& r) { r.hang_ups = 2; },
       {{whole, 200, file},
        {closed, 0, "", false, {}, "hang-up"},
        {closed, 0, "", false, {}, "hang-up"},
        {closed, 206, part}}},
      {"every ranged GET closed unanswered",
       [](FileReply& r) { r.hang_ups = -1; },
       {{closed, 0, "", false, {}, "hang-up"},
        {closed, 0, "", false, {}, "hang-up"},
        {whole, 200, file}}},
      {"every ranged answer halved",
       [](FileReply& r) { r.halve_ranges = true; },
       {{closed, 206, Bytes(1000, 51000), false},
        {{{"Range", "bytes=2000-2999"}}, 206, Bytes(2000, 2500), false},
        {{{"Range", "bytes=299000-"}}, 206, Bytes(299000, 299500), false},
        {whole, 200, file}}},
      {"every whole GET after the first busy",
       [](FileReply& r) {
         r.busy_status = 503;
         r.busy_answers = -1;
         r.retry_after = std::string("7");  // not from a literal: g++ 12 -Wrestrict
         r.busy_reach = Reach::kWholes;
         r.busy_spared = 1;
       },
       {{whole, 200, file},
        {whole, 503, "Service Unavailable\n", true, {{"Retry-After", "7"}}, "busy"},
        {closed, 206, part},
        {whole, 503, "Service Unavailable\n", true, {{"Retry-After", "7"}}, "busy"}}},
      {"two busy answers to any GET, a Retry-After on the first",
       [](FileReply& r) {
         r.busy_status = 429;
         r.busy_answers = 2;
         r.retry_after = "100000";
         r.retry_afters = 1;
         r.busy_reach = Reach::kAll;
       },
       {{whole, 429, "Too Many Requests\n", true, {{"Retry-After", "100000"}}, "busy"},
        {closed, 429, "Too Many Requests\n", true, {{"Retry-After", ""}}, "busy"},
        {whole, 200, file}}},
      {"a Retry-After too large for any clock, sent as given",
       [](FileReply& r) {
         r.busy_status = 503;
         r.retry_after = "18446744073709552";
       },
       {{closed,
         503,
         "Service Unavailable\n",
         true,
         {{"Retry-After", "18446744073709552"}},
         "busy"},
        {closed, 206, part}}},
  };
  for (const Case& c : cases) {
    FileHost host;
    FileReply r = Resumable();
    c.change(r);
    host.Serve(kPath, r);
    Play(host, c.what, c.steps);
  }
}

// A fault aimed at the twin of a slow answer reaches the GET for the rest of its range, and no
// other: not the slow answer, not a GET that ends elsewhere, not the next twin (once), every
// twin (every time); a change that comes with the twin stays.
TEST(FileHostTest, ATwinFaultReachesOnlyTheRestOfTheSlowRange) {
  using Fault = FileReply::Fault;
  const std::vector<http::Header> slow = {{"Range", "bytes=1000-100999"}, {"If-Range", "\"v1\""}};
  const std::vector<http::Header> elsewhere = {{"Range", "bytes=50000-99999"}};
  const std::vector<http::Header> twin = {{"Range", "bytes=50000-100999"}, {"If-Range", "\"v1\""}};
  const std::string rest = Bytes(50000, 101000);
  const Step slow_step{slow, 206, Bytes(1000, 101000), true, {}, "slow"};
  const Step elsewhere_step{elsewhere, 206, Bytes(50000, 100000)};
  const Step served{twin, 206, rest};
  struct Case {
    std::string what;
    Fault fault;
    Step faulted;
    int times = 1;
  };
  const Case cases[] = {
      {"the whole file", Fault::kWhole, {twin, 200, Bytes(0, kSize), true, {}, "twin"}},
      {"416",
       Fault::kUnsatisfiable,
       {twin, 416, "Range Not Satisfiable\n", true, {{"Content-Range", "bytes */300000"}}, "twin"}},
      {"a wrong total",
       Fault::kWrongTotal,
       {twin, 206, rest, true, {{"Content-Range", "bytes 50000-100999/304096"}}, "twin"}},
      {"multipart",
       Fault::kMultipart,
       {twin,
        206,
        "--tarn-file-host-boundary\r\nContent-Type: application/octet-stream\r\n"
        "Content-Range: bytes 50000-100999/300000\r\n\r\n" +
            rest + "\r\n--tarn-file-host-boundary--\r\n",
        true,
        {},
        "twin"}},
      {"gzip", Fault::kGzip, {twin, 206, rest, true, {{"Content-Encoding", "gzip"}}, "twin"}},
      {"a redirect",
       Fault::kRedirect,
       {twin, 302, "Found\n", true, {{"Location", "http://127.0.0.1:9/elsewhere"}}, "twin"}},
      {"429",
       Fault::kTooMany,
       {twin, 429, "Too Many Requests\n", true, {{"Retry-After", "3"}}, "twin"}},
      {"503",
       Fault::kUnavailable,
       {twin, 503, "Service Unavailable\n", true, {{"Retry-After", "3"}}, "twin"}},
      {"a hang-up", Fault::kHangUp, {twin, 0, "", false, {}, "twin"}},
      {"503 every time",
       Fault::kUnavailable,
       {twin, 503, "Service Unavailable\n", true, {{"Retry-After", "3"}}, "twin"},
       -1},
  };
  for (const Case& c : cases) {
    FileHost host;
    FileReply r = Resumable();
    r.slow_answer = 1;
    r.slow_pace = 1 << 20;
    r.twin_fault = c.fault;
    r.twin_faults = c.times;
    r.retry_after = "3";
    r.location = "http://127.0.0.1:9/elsewhere";
    host.Serve(kPath, r);
    Play(host, c.what,
         {slow_step, elsewhere_step, c.faulted, c.times < 0 ? c.faulted : served, elsewhere_step});
  }

  // A stalled twin: its head, then nothing until released.
  FileHost host;
  FileReply r = Resumable();
  r.slow_answer = 1;
  r.slow_pace = 1 << 20;
  r.twin_fault = Fault::kStall;
  host.Serve(kPath, r);
  Play(host, "a stall, before it", {slow_step});
  Answer stalled;
  std::thread asker([&] {
    http::Client client;
    stalled = Fetch(client, host.url() + kPath, twin);
  });
  ASSERT_TRUE(host.WaitHeld());
  host.Release();
  asker.join();
  EXPECT_EQ(stalled.status, 206);
  EXPECT_TRUE(stalled.body.empty()) << stalled.body.size();
  EXPECT_FALSE(stalled.whole);
  Play(host, "a stall, after it", {served});

  // A change that comes with the first twin, untagged, and stays.
  FileHost changing;
  r = Resumable();
  r.slow_answer = 1;
  r.slow_pace = 1 << 20;
  r.changes = {{.at = 0, .twins = true, .etag = "\"v2\"", .seed = 3}};
  r.untagged_ranges = true;
  changing.Serve(kPath, r);
  Play(changing, "a change with the twin",
       {slow_step,
        elsewhere_step,
        {twin, 206, Bytes(50000, 101000, 3), true, {{"ETag", ""}}},
        {{}, 200, Bytes(0, kSize, 3), true, {{"ETag", "\"v2\""}}}});
}

// Two back-ends behind a balancer: the same bytes under tag v1 on odd connections and v1b on
// even ones, each judging If-Range against its own tag.
TEST(FileHostTest, TheSecondBackEndTagsTheSameBytesItsOwnWay) {
  FileHost host;
  FileReply r = Resumable();
  r.second_tag = "\"v1b\"";
  host.Serve(kPath, r);
  const auto asking = [](const std::string& tag) {
    return std::vector<http::Header>{{"Range", "bytes=1000-1999"}, {"If-Range", tag}};
  };
  // Each step on a connection of its own: the first on connection 1, and so on.
  Play(host, "two back-ends",
       {{{}, 200, Bytes(0, kSize), true, {{"ETag", "\"v1\""}}},
        {{}, 200, Bytes(0, kSize), true, {{"ETag", "\"v1b\""}}},
        {asking("\"v1\""), 206, Bytes(1000, 2000), true, {{"ETag", "\"v1\""}}},
        {asking("\"v1\""), 200, Bytes(0, kSize), true, {{"ETag", "\"v1b\""}}},
        {asking("\"v1b\""), 200, Bytes(0, kSize), true, {{"ETag", "\"v1\""}}},
        {asking("\"v1b\""), 206, Bytes(1000, 2000), true, {{"ETag", "\"v1b\""}}}});
  const auto records = host.requests();
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].connection, i + 1);
}

// A cold cache: each ranged GET waits its turn's pause before its head, as the host's own
// record shows (its answer ended no sooner); a whole GET waits for nothing.
TEST(FileHostTest, SlowHeadsComeNoSoonerThanTheirWait) {
  using std::chrono::milliseconds;
  FileHost host;
  FileReply r = Resumable();
  r.head_waits = {milliseconds(30), milliseconds(60)};
  host.Serve(kPath, r);
  const std::vector<http::Header> closed = {{"Range", "bytes=0-99"}};
  Play(host, "slow heads",
       {{closed, 206, Bytes(0, 100)},
        {closed, 206, Bytes(0, 100)},
        {{}, 200, Bytes(0, kSize)},
        {closed, 206, Bytes(0, 100)}});
  const auto records = host.requests();
  const milliseconds waits[] = {milliseconds(30), milliseconds(60), milliseconds(0),
                                milliseconds(30)};
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_GE(records[i].ended - records[i].received, waits[i]) << "GET " << i + 1;
  }
}

// A cut ends the answers being sent, a held one too, and every later request gets 404.
TEST(FileHostTest, ACutEndsEveryAnswerAndRefusesTheRest) {
  FileHost host;
  FileReply held = Resumable();
  held.hold_at = 1000;
  host.Serve(kPath, held);
  HeldGets gets(host.url() + kPath, 1);
  ASSERT_TRUE(host.WaitHeld());
  host.Cut();
  gets.Join();
  EXPECT_EQ(gets.answers[0].status, 200);
  EXPECT_FALSE(gets.answers[0].whole);
  EXPECT_EQ(gets.answers[0].body.size(), 1000u);
  Play(host, "after the cut",
       {{{}, 404, "Not Found\n"}, {{{"Range", "bytes=0-9"}}, 404, "Not Found\n"}});
}

// Only what is not timing: a paced body, whole or ranged, chunked or not, on connections at
// once, is still exactly the file's bytes.
TEST(FileHostTest, PacedAnswersCarryTheExactBytes) {
  FileHost host;
  FileReply paced = Resumable();
  paced.pace = 4 << 20;
  host.Serve(kPath, paced);
  FileReply chunked = paced;
  chunked.chunked = true;
  chunked.piece = 70000;
  host.Serve("/chunked", chunked);
  FileReply generated = paced;
  generated.fill = [](std::int64_t offset, char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((offset + i) % 251);
  };
  host.Serve("/generated", generated);

  std::string counted(static_cast<std::size_t>(kSize), '\0');
  for (std::size_t i = 0; i < counted.size(); ++i) counted[i] = static_cast<char>(i % 251);
  HeldGets at_once(host.url() + kPath, 3);
  http::Client client;
  EXPECT_TRUE(Fetch(client, host.url() + kPath, {{"Range", "bytes=1000-99999"}}).body ==
              Bytes(1000, 100000));
  EXPECT_TRUE(Fetch(client, host.url() + "/chunked").body == Bytes(0, kSize));
  EXPECT_TRUE(Fetch(client, host.url() + "/generated", {{"Range", "bytes=7-"}}).body ==
              counted.substr(7));
  at_once.Join();
  for (const Answer& a : at_once.answers) EXPECT_TRUE(a.whole && a.body == Bytes(0, kSize));
}

}  // namespace
}  // namespace tarn::filehost
