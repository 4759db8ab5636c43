// A stand-in file host on 127.0.0.1 with an ephemeral port: serves generated files of any size
// without holding them in memory, as fast as the socket takes them, with the faults a download
// meets scripted per path: no declared length, a declared length larger than the body, an error
// status, a slow trickle, a body that stalls. Records every request it receives.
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
};

class FileHost {
 public:
  FileHost();
  ~FileHost();
  FileHost(const FileHost&) = delete;
  FileHost& operator=(const FileHost&) = delete;

  std::string url() const;  // "http://127.0.0.1:PORT"
  // GET on path answers with reply; an unscripted path answers 404.
  void Serve(std::string path, FileReply reply);
  std::vector<RecordedRequest> requests() const;

  // The bytes of a served body of `size` bytes (a pattern that tells offsets apart).
  static std::string Content(std::int64_t size);
  // An address where nothing listens: connecting is refused.
  static std::string RefusingUrl();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::testing
