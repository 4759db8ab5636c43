// The file host: serves generated files of any size on 127.0.0.1 without holding them in
// memory, with the faults a download meets scripted per path: no declared length, a declared
// length larger than the body, an error status, a slow trickle, a body that stalls or breaks
// off, ranges ignored or answered from the wrong byte, a busy answer, a changed file, a packed
// answer, an untagged part, a request closed unanswered, a slow head, a second back-end, a
// fault aimed at the connection that relieves a slow one. It answers open, closed and suffix
// ranges with If-Range, paces each connection, caps the connections it keeps open, and serves
// every connection on its own thread. It records every request with the time it arrived, and
// once answered how and when its answer ended. The tests, granary-sandbox and the benchmarks'
// file host program all use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filehost/request.h"
#include "filehost/server_loop.h"

namespace tarn::filehost {

struct FileReply {
  int status = 200;
  std::int64_t size = 0;          // body bytes sent: the first `size` bytes of the file
  bool chunked = false;           // chunked coding and no Content-Length
  std::int64_t declared = -1;     // Content-Length sent instead of size; larger: closed early
  std::int64_t stall_after = -1;  // after this many body bytes, nothing more until the host stops
  std::int64_t piece = 0;         // >0: the body goes out in pieces of this size...
  std::chrono::milliseconds pause{0};  // ...with this pause after each (a slow trickle)

  // Resuming. With `ranges`, a GET with one range ("bytes=a-", "bytes=a-b" or "bytes=-n")
  // whose If-Range (if any) equals the strong ETag or the Last-Modified date answers 206 with
  // those bytes (an end past the file ends at its last byte), or 416 "bytes */size" when the
  // range starts at or past the end. Several ranges, or a range that is not one, get the whole
  // file.
  std::string etag{};           // sent as ETag when set
  std::string last_modified{};  // sent as Last-Modified when set
  bool ranges = false;
  std::uint32_t seed =
      0;  // the bytes are FileHost::Content(size, seed): another seed, another file
  // Faults of a resumable host. `drop_at`: an answer reaching this file offset ends there and
  // the connection closes, for the first `drops` answers that reach it (-1: every one).
  std::int64_t drop_at = -1;
  int drops = 1;
  bool dead_after_drop = false;  // after the drops, every request is closed unanswered
  // Faults of the answers to ranged GETs; they reach only the first `range_faults` ranged GETs
  // (-1: all of them).
  bool ignore_ranges = false;      // a ranged GET gets 200 and the whole file
  std::int64_t shift_start = 0;    // a 206 says and sends its range from a + shift_start
  std::string content_encoding{};  // sent as Content-Encoding on a 206
  bool multipart = false;          // a 206 as multipart/byteranges around the one range
  std::int64_t wrong_total = 0;    // a 206's Content-Range names a total this much larger
  bool unsatisfiable = false;      // a 416 "bytes */size" for a range inside the file
  // A faulty answer waits, before its head, until no other answer of the host is being sent:
  // it arrives after the other connections have finished.
  bool late = false;
  int range_faults = -1;
  std::int64_t overrun = 0;  // a 206 goes on this many bytes past its end (chunked only)
  // A ranged answer breaks off halfway through its range, and the connection closes: every
  // 206 the host sends.
  bool halve_ranges = false;
  // The first `hang_ups` ranged GETs (-1: every one) are closed without any answer, as a
  // balancer does whose back-end went away.
  int hang_ups = 0;
  // A file that changes mid-way, as during a roll-out: from the GET counted `at` (0: the first)
  // on, every answer on the path is of another file, with `etag`, the bytes of `seed` and
  // `size` bytes (-1: the same size); a later change replaces an earlier one. With `wholes`,
  // `at` counts only the GETs of the whole file (no Range) before: the change comes after
  // that many. With `twins`, the change comes with the twin counted `at` (0: the first; see
  // `twin_fault`) and stays. Such a host ignores If-Range unless `change_honours_if_range`.
  struct Change {
    int at = 0;
    bool wholes = false;
    bool twins = false;
    std::string etag{};
    std::uint32_t seed = 0;
    std::int64_t size = -1;
  };
  std::vector<Change> changes{};
  bool change_honours_if_range = false;
  // A 206 goes without its ETag: with `changes`, new bytes that no tag tells apart.
  bool untagged_ranges = false;
  // Two back-ends behind a balancer that tag the same bytes differently: the answers on every
  // other TCP connection (the even ones, counted from 1) carry this ETag instead of `etag`,
  // and that back-end judges If-Range against its own tag (another one gets 200 and the whole
  // file, under its tag).
  std::string second_tag{};
  // A trickling segment: the ranged GET counted `slow_answer` (from 1; 0: none) goes out at
  // `slow_pace` bytes a second.
  int slow_answer = 0;
  std::int64_t slow_pace = 0;
  // A fault aimed at the twin of that slow answer: a ranged GET that asks for the rest of its
  // range (it starts inside that range and ends where it ends) gets `twin_fault`, for the
  // first `twin_faults` such GETs (-1: every one). kWhole: 200 and the whole file; kWrongTotal:
  // a 206 whose total is 4096 too large; kGzip: a 206 with Content-Encoding: gzip; kRedirect:
  // 302 to `location`; kTooMany, kUnavailable: 429, 503 with `retry_after`; kHangUp: closed
  // unanswered; kStall: the 206's head and then nothing, until the host stops, is cut or
  // Release (WaitHeld tells when it got there), when the connection closes.
  enum class Fault {
    kNone,
    kWhole,
    kUnsatisfiable,
    kWrongTotal,
    kMultipart,
    kGzip,
    kRedirect,
    kTooMany,
    kUnavailable,
    kHangUp,
    kStall,
  };
  Fault twin_fault = Fault::kNone;
  int twin_faults = 1;
  // A cold cache: the ranged GET counted n (from 1) waits head_waits[(n - 1) % size] before
  // its head, so that a segment's first bytes come late.
  std::vector<std::chrono::milliseconds> head_waits{};
  // `hold_at`: an answer stops sending at this file offset and waits until the host stops
  // (or Release); WaitHeld tells when it got there.
  std::int64_t hold_at = -1;
  // `busy_status` (say 503 or 429, or a redirect): the first `busy_answers` GETs it reaches
  // (ranged ones, unless `busy_reach` says otherwise; -1: every one) get this status and no
  // file, with `retry_after` sent as Retry-After, exactly as given (a number too large for any
  // clock too), and `location` as Location when set. A GET gets one of the scripted answers
  // that come instead of the file at most: a busy answer first, then a hang-up, a packed
  // answer, a twin fault.
  int busy_status = 0;
  int busy_answers = 1;
  std::string retry_after{};
  std::string location{};
  // Only the first `retry_afters` busy answers (-1: every one) carry the Retry-After.
  int retry_afters = -1;
  // Which GETs the busy answers reach: ranged ones, those of the whole file (no Range), or
  // both, counted together; the first `busy_spared` GETs they reach are served as usual.
  enum class Reach { kRanged, kWholes, kAll };
  Reach busy_reach = Reach::kRanged;
  int busy_spared = 0;
  // A packed answer no one asked for: a 200 with `Content-Encoding: gzip` and the file's ETag,
  // whose body is not the file's bytes but those of `coded_seed` (as long), so that a body
  // written into the file shows. It reaches ranged GETs with `coded_ranged` (a host that also
  // ignores the range) and GETs of the whole file with `coded_wholes`; of those, the first
  // `coded_answers` (-1: every one).
  bool coded_ranged = false;
  bool coded_wholes = false;
  int coded_answers = -1;
  std::uint32_t coded_seed = 7;

  // Bytes a second each connection's body goes out at, at most (a token bucket per
  // connection: N connections get N times the rate); 0 for as fast as the socket takes them.
  std::int64_t pace = 0;
  std::string content_type = "application/octet-stream";
  // Writes bytes [offset, offset + n) of the file to out; unset, the file is Content's
  // pattern with `seed`.
  std::function<void(std::int64_t offset, char* out, std::size_t n)> fill{};
};

struct FileHostOptions {
  int port = 0;                // 0: an ephemeral one
  std::shared_ptr<Tls> tls{};  // set: HTTPS
  // Connections kept open at once; a request on one past this gets 503 and no body, and the
  // connection closes. 0: no cap.
  std::size_t max_connections = 0;
};

class FileHost {
 public:
  // What to answer a request that no Serve script names: a reply, or nothing to pass it on
  // to the Otherwise handler.
  using Resolver = std::function<std::optional<FileReply>(const RecordedRequest&)>;
  // The whole answer, as bytes, to a request that is not for a file; the connection stays
  // open after it.
  using Other = std::function<std::string(const RecordedRequest&)>;

  // Listens at once; throws std::runtime_error when it cannot.
  explicit FileHost(FileHostOptions options = {});
  ~FileHost();
  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT" (https with a Tls)
  int port() const;
  // GET (or HEAD) on path answers with reply; an unscripted path answers 404. The reply's drops
  // are counted from this call on, and so are its busy answers.
  void Serve(std::string path, FileReply reply);
  // For paths without a script; set before the first request.
  void Resolve(Resolver resolver);
  void Otherwise(Other other);
  // A line per answer ("GET /path -> 206"), for a program that logs; set before the first
  // request.
  void Log(std::function<void(const std::string&)> log);
  // Changes the cap on open connections (0: none), for the connections opened from now on.
  void SetMaxConnections(std::size_t n);

  std::vector<RecordedRequest> requests() const;
  // Body bytes handed to the sockets so far, every answer together: what the host sent.
  std::int64_t sent() const;
  // Blocks until at least n requests have been recorded (true), or the grace passed.
  bool WaitRequests(std::size_t n, std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Blocks until at least n requests have been recorded and the answers to the first n have
  // ended (true), or the grace passed.
  bool WaitEnded(std::size_t n, std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Blocks until an answer has sent everything up to its hold_at (true), or the grace passed.
  bool WaitHeld(std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Blocks until at least n answers have reached their hold_at (true), or the grace passed.
  bool WaitHeld(int n, std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Lets held answers go on.
  void Release();
  // A host that gives up on its client: every answer being sent ends at once (its connection
  // closes) and every later request gets 404, which no download retries. For a test that must
  // end a run that would otherwise go on for ever.
  void Cut();

  // The bytes of a served body of `size` bytes (a pattern that tells offsets apart).
  static std::string Content(std::int64_t size, std::uint32_t seed = 0);
  // An address where nothing listens: connecting is refused.
  static std::string RefusingUrl();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::filehost
