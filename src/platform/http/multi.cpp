#include "platform/http/multi.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "platform/http/curl_api.h"
#include "platform/http/exchange.h"

namespace tarn::http {
namespace {

// libcurl's own loop for a single request wakes at least once a second, so that the progress
// callback, where the rate floor is kept, runs while nothing arrives. Run never waits longer
// at a time, so a transfer here meets its floor as it would there.
constexpr std::chrono::milliseconds kLongestWait{1000};

}  // namespace

struct Multi::Impl {
  struct Job {
    Job(Id id, const Request& request) : id(id), request(request) {}
    Id id;
    Request request;  // the copy libcurl reads the body from as it sends
    std::string name;
    std::unique_ptr<internal::Exchange> exchange;
    CURL* easy = nullptr;
    bool added = false;      // on the multi handle
    bool begun = false;      // libcurl has had a step to drive it
    bool cancelled = false;  // cancelled from inside a step: leaves libcurl after it
  };

  explicit Impl(Client& c) : client(c) {}

  // Takes the job off libcurl and forgets it; its handle is kept for the next request.
  void Remove(Job& job) {
    if (job.added) api->multi_remove_handle(multi, job.easy);
    job.exchange.reset();  // unhooks the handle from a transfer that did not finish
    spare.push_back(job.easy);
    jobs.erase(job.id);
  }

  void Report(Id id, HttpResult<long> result) { ended.push_back(Ended{id, std::move(result)}); }

  void Start(Job& job) {
    if (const CURLMcode rc = api->multi_add_handle(multi, job.easy); rc != CURLM_OK) {
      const Id id = job.id;
      Failure failure = internal::TransportFailure(
          job.name, std::string("cannot start the transfer: ") + api->multi_strerror(rc));
      Remove(job);
      Report(id, std::unexpected(std::move(failure)));
      return;
    }
    job.added = true;
  }

  // What sinks did from inside a step: cancelled transfers leave libcurl, added ones join it.
  void Settle() {
    std::vector<Job*> cancelled;
    std::vector<Job*> waiting;
    for (auto& [id, job] : jobs) {
      if (job->cancelled) {
        cancelled.push_back(job.get());
      } else if (!job->added) {
        waiting.push_back(job.get());
      }
    }
    for (Job* job : cancelled) Remove(*job);
    for (Job* job : waiting) Start(*job);
  }

  // One round of libcurl over every transfer; those that ended join `ended`.
  void Step() {
    for (auto& [id, job] : jobs) {
      if (job->added && !job->begun) {
        job->exchange->Begin();
        job->begun = true;
      }
    }
    int still_running = 0;
    in_step = true;
    const CURLMcode rc = api->multi_perform(multi, &still_running);
    in_step = false;
    Settle();
    if (rc != CURLM_OK) {
      // libcurl could not drive its transfers (out of memory): each ends as a transfer of its
      // own would on that failure.
      std::vector<Job*> running;
      for (auto& [id, job] : jobs) {
        if (job->added) running.push_back(job.get());
      }
      for (Job* job : running) {
        const Id id = job->id;
        HttpResult<long> result = job->exchange->Finish(CURLE_OUT_OF_MEMORY);
        Remove(*job);
        Report(id, std::move(result));
      }
      return;
    }
    int queued = 0;
    while (CURLMsg* msg = api->multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* job_pointer = nullptr;
      api->easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &job_pointer);
      Job& job = *reinterpret_cast<Job*>(job_pointer);
      // The message goes with the handle: read before the job is removed.
      HttpResult<long> result = job.exchange->Finish(msg->data.result);
      const Id id = job.id;
      Remove(job);
      Report(id, std::move(result));
    }
  }

  Client& client;
  const CurlApi* api = nullptr;
  CURLM* multi = nullptr;
  std::string unusable;  // why no transfer can start here, when none can
  Id next_id = 1;
  std::map<Id, std::unique_ptr<Job>> jobs;  // added and neither reported nor cancelled
  std::vector<CURL*> spare;                 // handles of transfers gone, for the next ones
  std::vector<Ended> ended;                 // ended and not yet returned by Run
  bool in_step = false;  // libcurl runs callbacks: no handle may be added or removed
  bool in_run = false;
};

Multi::Multi(Client& client) : impl_(std::make_unique<Impl>(client)) {
  const auto api = Curl();
  if (!api) return;  // each request fails as Stream's would, with the loader's reason
  impl_->api = *api;
  impl_->multi = impl_->api->multi_init();
  if (!impl_->multi) {
    impl_->unusable = "cannot create a libcurl multi handle";
    return;
  }
  // One connection per transfer: none waits behind another on a connection, and none shares
  // an HTTP/2 connection with another.
  impl_->api->multi_setopt(impl_->multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
}

Multi::~Multi() {
  Impl& m = *impl_;
  while (!m.jobs.empty()) m.Remove(*m.jobs.begin()->second);
  for (CURL* easy : m.spare) m.api->easy_cleanup(easy);
  if (m.multi) m.api->multi_cleanup(m.multi);
}

Multi::Id Multi::Add(const Request& request, BodySink& sink) {
  Impl& m = *impl_;
  const Id id = m.next_id++;
  const auto checked = internal::Check(request);
  if (!checked) {
    m.Report(id, std::unexpected(checked.error()));
    return id;
  }
  if (!m.multi) {
    m.Report(id, std::unexpected(internal::TransportFailure(checked->name, m.unusable)));
    return id;
  }
  CURL* easy = nullptr;
  if (m.spare.empty()) {
    easy = m.api->easy_init();
  } else {
    easy = m.spare.back();
    m.spare.pop_back();
  }
  if (!easy) {
    m.Report(id, std::unexpected(
                     internal::TransportFailure(checked->name, "cannot create a libcurl handle")));
    return id;
  }
  auto job = std::make_unique<Impl::Job>(id, request);
  job->name = checked->name;
  job->easy = easy;
  // Options as the client has them now, as Stream reads them when a request starts.
  job->exchange = std::make_unique<internal::Exchange>(*checked, job->request, sink,
                                                       m.client.options(), request.max_answer);
  if (auto configured = job->exchange->Configure(easy); !configured) {
    job->exchange.reset();
    m.spare.push_back(easy);
    m.Report(id, std::unexpected(configured.error()));
    return id;
  }
  m.api->easy_setopt(easy, CURLOPT_PRIVATE, static_cast<void*>(job.get()));
  Impl::Job& added = *job;
  m.jobs.emplace(id, std::move(job));
  if (!m.in_step) m.Start(added);  // from inside a step it starts once the step is over
  return id;
}

void Multi::Cancel(Id id) {
  Impl& m = *impl_;
  std::erase_if(m.ended, [id](const Ended& e) { return e.id == id; });
  const auto it = m.jobs.find(id);
  if (it == m.jobs.end()) return;
  Impl::Job& job = *it->second;
  if (m.in_step) {
    job.cancelled = true;
    job.exchange->Silence();
    return;
  }
  m.Remove(job);
}

std::vector<Multi::Ended> Multi::Run(std::chrono::milliseconds timeout) {
  Impl& m = *impl_;
  if (m.in_run) return {};  // called from a sink: libcurl cannot be driven from inside itself
  m.in_run = true;
  struct Leave {
    bool& in_run;
    ~Leave() { in_run = false; }
  } leave{m.in_run};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (m.multi) m.Step();
    if (!m.ended.empty()) break;
    // Without a multi handle nothing can ever run: there is nothing to wait for.
    if (!m.multi) break;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    const auto wait =
        std::min(std::chrono::ceil<std::chrono::milliseconds>(deadline - now), kLongestWait);
    // libcurl shortens the wait to its own next deadline (a connect or overall time-out).
    m.api->multi_poll(m.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
  }
  return std::exchange(m.ended, {});
}

}  // namespace tarn::http
