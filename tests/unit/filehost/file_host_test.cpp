// The file host over real HTTP, as a download with several connections sees it: closed ranges
// (exact bytes and headers, an end past the file, a start past it), the faults on a closed
// range, the cap on open connections, a held connection that holds no other, and a paced
// answer that still carries the exact bytes.
#include "filehost/file_host.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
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
