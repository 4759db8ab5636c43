// The sandbox's files as a resumable download sees them, over real HTTP: validators, ranges
// with and without a matching If-Range, the end of the file, and each fault switch.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "files.h"
#include "platform/http/client.h"
#include "support/answer.h"

namespace tarn::sandbox {
namespace {

using services::Catalogue;
using services::FileName;
using testing::Answer;

// Each offset and Content-Range total written out in the tests below is worked out from this size,
// so changing it means changing those too.
constexpr std::size_t kSize = 300000;

class FileHostTest : public ::testing::Test {
 protected:
  // A file host with `faults`, on an ephemeral port until the test ends.
  std::string Start(FileFaults faults = {}) {
    client_ = std::make_unique<http::Client>();
    settings_ = {.size = kSize, .faults = faults};
    host_ = std::make_unique<filehost::FileHost>();
    // The resolver reads the catalogue and settings through `this` when a request comes in, so
    // both must outlive the host. They are declared before `host_` and therefore destroyed after
    // it.
    host_->Resolve([this](const filehost::RecordedRequest& req) {
      return FileReplyFor(catalogue_, settings_, req);
    });
    return host_->url() + "/files/" + FileName("yolov6l");
  }
  // Tests that need several hosts also call this by hand between two calls of Start. The run by
  // the framework afterwards is harmless, since resetting an empty pointer does nothing.
  void TearDown() override {
    client_.reset();
    host_.reset();
  }

  Answer Get(const std::string& url, std::vector<http::Header> headers = {}) {
    return testing::Fetch(*client_, url, std::move(headers));
  }

  // The expected content of the half-open span from `from` up to but not including `to`. With
  // `other` the seed is altered, which gives the content expected once `new_validator` is set.
  std::string Bytes(std::size_t from, std::size_t to, bool other = false) {
    const std::uint64_t seed = FileSeed(FileName("yolov6l")) ^ (other ? 0x9e3779b97f4a7c15ULL : 0);
    std::string out(to - from, '\0');
    // Passing the start offset yields a slice from the middle without generating what precedes it.
    FillFile(seed, from, out.data(), out.size());
    return out;
  }

  Catalogue catalogue_ = Catalogue::BuiltIn();
  FileSettings settings_;
  std::unique_ptr<filehost::FileHost> host_;
  std::unique_ptr<http::Client> client_;
};

TEST_F(FileHostTest, ServesValidatorsAndTheRestOfTheFileOnlyForTheSameFile) {
  const std::string url = Start();
  const Answer whole = Get(url);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.Field("Accept-Ranges"), "bytes");
  const std::string etag = whole.Field("ETag");
  EXPECT_TRUE(etag.size() > 2 && etag.front() == '"' && etag.back() == '"') << etag;
  EXPECT_FALSE(whole.Field("Last-Modified").empty());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 300000 bytes.
  EXPECT_TRUE(whole.body == Bytes(0, kSize));

  struct Case {
    std::string what;
    std::vector<http::Header> headers;
    long status;
    std::string range;
    std::string body;
  };
  // Range ends are inclusive while Bytes excludes its end: 1000-1999 is Bytes(1000, 2000). An end
  // past the file is clamped, so 299000-400000 gives the last 1000 bytes. Offset 300000 is one
  // past the last byte, hence 416, and a tag that does not match turns the range into a plain 200
  // with the whole file.
  const Case cases[] = {
      {"same tag",
       {{"Range", "bytes=1000-"}, {"If-Range", etag}},
       206,
       "bytes 1000-299999/300000",
       Bytes(1000, kSize)},
      {"same date",
       {{"Range", "bytes=1000-"}, {"If-Range", whole.Field("Last-Modified")}},
       206,
       "bytes 1000-299999/300000",
       Bytes(1000, kSize)},
      {"closed, past the end",
       {{"Range", "bytes=299000-400000"}, {"If-Range", etag}},
       206,
       "bytes 299000-299999/300000",
       Bytes(299000, kSize)},
      {"closed, the same tag",
       {{"Range", "bytes=1000-1999"}, {"If-Range", etag}},
       206,
       "bytes 1000-1999/300000",
       Bytes(1000, 2000)},
      {"another tag",
       {{"Range", "bytes=1000-"}, {"If-Range", "\"other\""}},
       200,
       "",
       Bytes(0, kSize)},
      {"at the end",
       {{"Range", "bytes=300000-"}, {"If-Range", etag}},
       416,
       "bytes */300000",
       "Range Not Satisfiable\n"},
  };
  for (const auto& c : cases) {
    const Answer a = Get(url, c.headers);
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.Field("Content-Range"), c.range) << c.what;
    EXPECT_TRUE(a.body == c.body) << c.what;
  }
}

TEST_F(FileHostTest, EachFaultSwitchMisbehavesAsNamed) {
  {
    const std::string url = Start({.drop_at = 100000});
    const Answer cut = Get(url);
    EXPECT_TRUE(cut.body == Bytes(0, 100000)) << cut.body.size();
    // Asks the same host again, without a new Start, because the fault applies once.
    EXPECT_TRUE(Get(url).body == Bytes(0, kSize)) << "only the first answer breaks off";
    TearDown();
  }
  {
    const std::string url = Start({.ignore_ranges = true});
    // No If-Range is sent, so a validator mismatch cannot be the reason for the 200.
    const Answer a = Get(url, {{"Range", "bytes=1000-"}});
    EXPECT_EQ(a.status, 200);
    EXPECT_TRUE(a.body == Bytes(0, kSize));
    TearDown();
  }
  {
    const std::string url = Start({.wrong_range = true});
    const Answer a = Get(url, {{"Range", "bytes=1000-"}});
    EXPECT_EQ(a.status, 206);
    // The answer starts 4096 bytes after the requested 1000. Header and body agree with each
    // other, so only comparing Content-Range with the request reveals the shift.
    EXPECT_EQ(a.Field("Content-Range"), "bytes 5096-299999/300000");
    EXPECT_TRUE(a.body == Bytes(5096, kSize));
    TearDown();
  }
  // Takes the tag from a host without faults and shuts it down before the next one starts.
  const std::string before = [&] {
    const std::string url = Start();
    std::string tag = Get(url).Field("ETag");
    TearDown();
    return tag;
  }();
  const std::string url = Start({.new_validator = true});
  // The earlier tag no longer matches, so the range is dropped and the whole of the changed
  // content comes back.
  const Answer changed = Get(url, {{"Range", "bytes=1000-"}, {"If-Range", before}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Field("ETag"), before);
  EXPECT_TRUE(changed.body == Bytes(0, kSize, true));
}

}  // namespace
}  // namespace tarn::sandbox
