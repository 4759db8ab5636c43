/*
 * Records incoming requests and hands them to the handler registered for their exact method and
 * path. Dispatch does the work and Answer turns its reply into bytes; tests or servers on other
 * threads can read the records or wait for a number of them. One mutex guards routes, callbacks
 * and records.
 */
#include "services/router.h"

#include <exception>

namespace tarn::services {

void Router::On(std::string method, std::string path, Reply reply) {
  On(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void Router::On(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mu_);
  // Registering the same method and path again replaces the earlier handler.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void Router::Refuse(Refusal refusal) {
  std::lock_guard lock(mu_);
  refusal_ = std::move(refusal);
}

void Router::Log(LogLine log) {
  std::lock_guard lock(mu_);
  log_ = std::move(log);
}

Reply Router::Dispatch(const RecordedRequest& req) {
  // Copied under the lock and called after its release, so a slow handler holds up nobody and may
  // itself call the router.
  Handler handler;
  Refusal refusal;
  LogLine log;
  {
    std::lock_guard lock(mu_);
    // Recorded before any check, so refused requests count too.
    records_.push_back(req);
    if (const auto it = routes_.find({req.method, req.path}); it != routes_.end()) {
      handler = it->second;
    }
    refusal = refusal_;
    log = log_;
  }
  cv_.notify_all();
  // Size comes first: with a limit of 1000, a body of 1001 bytes gets 413 even on an unknown path,
  // while 1000 passes. A limit of 0 means none.
  const int refused = max_body_ != 0 && req.body.size() > max_body_ ? 413 : handler ? 0 : 404;
  Reply reply;
  if (refused != 0) {
    reply = refusal ? refusal(refused, req) : Reply{.status = refused, .content_type = ""};
  } else {
    try {
      reply = handler(req);
    } catch (const std::exception& e) {
      reply = Reply{500, std::string("handler threw: ") + e.what(), "text/plain"};
    }
  }
  if (log) log(req.method + " " + req.path + " -> " + std::to_string(reply.status));
  return reply;
}

std::string Router::Answer(const RecordedRequest& req) {
  return AnswerBytes(Dispatch(req), req);
}

std::vector<RecordedRequest> Router::requests() const {
  std::lock_guard lock(mu_);
  return records_;
}

std::vector<RecordedRequest> Router::requests(std::string_view method,
                                              std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : records_) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void Router::ClearRequests() {
  std::lock_guard lock(mu_);
  records_.clear();
}

bool Router::WaitForRequests(std::size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return records_.size() >= n || stopping_; });
  // Tests the count again, since a stop also ends the wait.
  return records_.size() >= n;
}

void Router::StopWaiting() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
}

}  // namespace tarn::services
