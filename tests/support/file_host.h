// A stand-in file host on 127.0.0.1 with an ephemeral port: serves generated files of any size
// without holding them in memory, as fast as the socket takes them, with the faults a download
// meets scripted per path: no declared length, a declared length larger than the body, an error
// status, a slow trickle, a body that stalls, a busy answer to a resumed request. Records every
// request it receives, with the time it arrived.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/stand_in.h"

namespace tarn::testing {

struct FileReply {
  int status = 200;
  std::int64_t size = 0;          // body bytes sent: the first `size` bytes of FileHost::Content
  bool chunked = false;           // chunked coding and no Content-Length
  std::int64_t declared = -1;     // Content-Length sent instead of size; larger: closed early
  std::int64_t stall_after = -1;  // after this many body bytes, nothing more until the host stops
  std::int64_t piece = 0;         // >0: the body goes out in pieces of this size...
  std::chrono::milliseconds pause{0};  // ...with this pause after each (a slow trickle)

  // Resuming. With `ranges`, a GET with "Range: bytes=N-" whose If-Range (if any) equals the
  // validator answers 206 with the rest, or 416 "bytes */size" when N >= size.
  std::string etag{};           // sent as ETag when set
  std::string last_modified{};  // sent as Last-Modified when set
  bool ranges = false;
  std::uint32_t seed =
      0;  // the bytes are FileHost::Content(size, seed): another seed, another file
  // Faults of a resumable host. `drop_at`: an answer reaching this file offset ends there and
  // the connection closes, for the first `drops` answers that reach it (-1: every one).
  std::int64_t drop_at = -1;
  int drops = 1;
  bool dead_after_drop = false;    // after the drops, every request is closed unanswered
  bool ignore_ranges = false;      // a ranged GET gets 200 and the whole file
  std::int64_t shift_start = 0;    // a 206 says and sends the rest from N + shift_start
  std::string content_encoding{};  // sent as Content-Encoding on a 206
  std::int64_t overrun = 0;        // a 206 goes on this many bytes past its end (chunked only)
  // `hold_at`: an answer stops sending at this file offset and waits until the host stops
  // (or Release); WaitHeld tells when it got there.
  std::int64_t hold_at = -1;
  // `busy_status` (say 503 or 429): the first `busy_answers` ranged GETs get this status and
  // no body, with `retry_after` sent as Retry-After when set.
  int busy_status = 0;
  int busy_answers = 1;
  std::string retry_after{};
};

class FileHost {
 public:
  FileHost();
  ~FileHost();
  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // GET on path answers with reply; an unscripted path answers 404. The reply's drops are
  // counted from this call on, and so are its busy answers.
  void Serve(std::string path, FileReply reply);
  std::vector<RecordedRequest> requests() const;
  // Blocks until an answer has sent everything up to its hold_at (true), or the grace passed.
  bool WaitHeld(std::chrono::milliseconds grace = std::chrono::seconds(30));
  // Lets held answers go on.
  void Release();

  // The bytes of a served body of `size` bytes (a pattern that tells offsets apart).
  static std::string Content(std::int64_t size, std::uint32_t seed = 0);
  // An address where nothing listens: connecting is refused.
  static std::string RefusingUrl();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testing
