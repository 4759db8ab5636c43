// Decodes an answer while it arrives, so that its body is never held whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/result.h"
#include "platform/http/client.h"
#include "platform/json/json.h"

namespace tarn::service {

template <class T>
class JsonSink : public http::BodySink {
 public:
  explicit JsonSink(T& out) : decoder_(out) {}

  // Any other status is judged by itself; its body is not read.
  bool OnResponse(long status, std::int64_t, const std::vector<http::Header>&) override { return status == 200; }
  bool OnData(std::string_view chunk) override {
    // After a syntax error the rest is still read, without parsing: a body that then breaks
    // off is reported as the broken transfer it is, as if it had been read whole first. A
    // string past its size limit is different: reading on could only waste the rest.
    if (!error_) {
      if (auto r = decoder_.Feed(chunk); !r) {
        error_ = std::move(r.error());
        if (decoder_.limit_reached()) return false;
      }
    }
    return true;
  }
  std::string AbortText() const override { return error_ ? error_->text : "aborted"; }

  // The decoder stopped the transfer: its error is the one to report.
  bool stopped() const { return error_.has_value() && decoder_.limit_reached(); }
  Result<void> Finish() {
    if (error_) return Fail(*error_);
    return decoder_.Finish();
  }

 private:
  json::StreamDecoder<T> decoder_;
  std::optional<Error> error_;
};

}  // namespace tarn::service
