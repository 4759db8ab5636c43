// Several streamed requests at once, driven from one thread through libcurl's multi interface.
//
// Each request runs on a TCP connection of its own: never multiplexed on one HTTP/2
// connection (HTTP/1.1 is asked for, and the multi handle is told not to multiplex), never
// pipelined behind another. A connection left idle by a request that ended may serve one
// added later. Each runs under its client's options (read when it is added) and its request's
// pace exactly as Client::Stream runs it: the same limits, floor, head checks and failures,
// with the same texts.
//
// One thread owns a Multi: it adds, cancels and runs. A body sink is called from inside Run. From
// there it may stop its own transfer (return false, as with Stream), and it may call Add or Cancel
// on this Multi: an added request starts once libcurl's current step is over, and a transfer
// cancelled there hears nothing more and is taken off libcurl at the same point (libcurl forbids
// removing a handle from inside its own callback). Run itself must not be called from a sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/transfers.h"

namespace tarn::http {

class Multi final : public Transfers {
 public:
  // libcurl is loaded here, if no request has loaded it yet.
  explicit Multi(Client& client);
  // Cancels whatever still runs.
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  // A request Stream would refuse, or one on a libcurl without the multi interface, is
  // reported as ended by the next Run.
  Id Add(const Request& request, BodySink& sink) override;
  void Cancel(Id id) override;
  std::vector<Ended> Run(std::chrono::milliseconds timeout) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarn::http
