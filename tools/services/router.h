// What a service answers, request by request: handlers by method and path, a record of every
// request, and a line of log per answer. A Server (server.h) serves a router over its own
// connections; a server that passes requests on (the file host of the sandbox) uses one alone.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/reply.h"

namespace tarn::services {

class Router {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;
  // The answer to a request refused before any handler: 404 for one no route takes, 413 for a
  // body over the limit.
  using Refusal = std::function<Reply(int status, const RecordedRequest&)>;
  using LogLine = std::function<void(const std::string&)>;

  // Bodies longer than max_body bytes are refused (0: no limit).
  explicit Router(std::size_t max_body = 0) : max_body_(max_body) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Later scripts for the same method and path replace earlier ones. Unrouted: refused as
  // Refuse says, by default a bare 404.
  void On(std::string method, std::string path, Reply reply);
  void On(std::string method, std::string path, Handler handler);
  void Refuse(Refusal refusal);
  // "METHOD /path -> STATUS" for each request answered.
  void Log(LogLine log);

  // Records req, then gives the reply its handler makes.
  Reply Dispatch(const RecordedRequest& req);
  // The whole answer to req as bytes, for a request another server read and passes on.
  std::string Answer(const RecordedRequest& req);

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path) const;
  void ClearRequests();
  // Blocks until at least n requests have been recorded since the last clear (false when the
  // server stops first). A request is recorded before its answer starts.
  bool WaitForRequests(std::size_t n) const;

  std::size_t max_body() const { return max_body_; }

 protected:
  // Wakes whoever waits for requests: the server is stopping.
  void StopWaiting();

 private:
  const std::size_t max_body_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  Refusal refusal_;
  LogLine log_;
  std::vector<RecordedRequest> records_;
};

}  // namespace tarn::services
