#include "support/hostile.h"

#include <zlib.h>

#include <memory>
#include <stdexcept>
#include <thread>

namespace tarn::testing {

// The sources keep their state by value and start it on their first call: the stand-in calls
// a fresh copy for each answer, so every connection gets the whole stream from its start.

std::function<std::string()> Endless(std::string head, std::string repeat) {
  std::string piece;
  while (piece.size() < 65536) piece += repeat;
  return [head = std::move(head), piece, started = false]() mutable -> std::string {
    if (!started) {
      started = true;
      return head + piece;
    }
    return piece;
  };
}

std::function<std::string()> Drip(std::string head, char drop, std::chrono::milliseconds every) {
  return [head = std::move(head), drop, every, started = false]() mutable -> std::string {
    if (!started) {
      started = true;
      if (!head.empty()) return head;
    }
    // The server's own pace, not a test waiting: this is what the misbehaving server does.
    std::this_thread::sleep_for(every);
    return std::string(1, drop);
  };
}

std::function<std::string()> EndlessGzip(std::string head, char fill) {
  std::shared_ptr<z_stream> z;  // made on the first call of each copy
  return [z, head = std::move(head), fill]() mutable -> std::string {
    static const std::size_t kBlock = 1 << 20;
    std::string pending;
    if (!z) {
      z = std::shared_ptr<z_stream>(new z_stream{}, [](z_stream* s) {
        deflateEnd(s);
        delete s;
      });
      // 16 + window bits: a gzip header and trailer around the deflate data.
      if (deflateInit2(z.get(), 9, Z_DEFLATED, 16 + 15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
      }
      pending = head;
    }
    const std::string block(kBlock, fill);
    std::string out;
    char buffer[65536];
    // Deflate keeps what it can still match against: feed until it gives something out.
    while (out.empty()) {
      const std::string& in = pending.empty() ? block : pending;
      z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      z->avail_in = static_cast<uInt>(in.size());
      do {
        z->next_out = reinterpret_cast<Bytef*>(buffer);
        z->avail_out = sizeof buffer;
        deflate(z.get(), Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - z->avail_out);
      } while (z->avail_in > 0 || z->avail_out == 0);
      pending.clear();
    }
    return out;
  };
}

namespace endless {

Reply CatalogueList() {
  return {.stream = Endless(R"({"code":200,"data":{"list":[)", R"({"model_name":"m"},)")};
}
Reply CatalogueString() {
  return {.stream = Endless(R"({"code":200,"data":{"list":[{"model_name":")", "m")};
}
Reply CatalogueGzipBomb() {
  return {.headers = {{"Content-Encoding", "gzip"}},
          .stream = EndlessGzip(R"({"code":200,"data":{"list":[)", ' ')};
}
Reply LoginMessage() { return {.stream = Endless(R"({"code":200,"message":")", "x")}; }
Reply LoginGzipBomb() {
  return {.headers = {{"Content-Encoding", "gzip"}},
          .stream = EndlessGzip(R"({"code":200,"message":")", 'a')};
}
Reply NodeList() { return {.stream = Endless(R"({"code":200,"data":[)", "{},")}; }
Reply NodeMessage() { return {.stream = Endless(R"({"code":500,"msg":")", "x")}; }
Reply AccountMessage() { return {.stream = Endless(R"({"code":200,"msg":")", "x")}; }
Reply DownloadReference() { return {.stream = Endless(R"({"code":200,"data":")", "/")}; }

}  // namespace endless

}  // namespace tarn::testing
