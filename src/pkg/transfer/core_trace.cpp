// The core's events and commands as trace lines.
#include "pkg/transfer/core.h"

#include <chrono>
#include <string>
#include <variant>

#include "platform/core/overload.h"

namespace tarn::transfer {
namespace {

// An end below zero leaves the range open: from 100 with last -1 gives "bytes=100-", while from 0
// with last 99 gives "bytes=0-99".
std::string AskedText(const Asked& a) {
  std::string t = a.ranged() ? "bytes=" + std::to_string(a.from) + "-" +
                                   (a.last >= 0 ? std::to_string(a.last) : std::string())
                             : std::string("whole");
  // A request without a validator gets no "if" part, so the trace tells conditional requests from
  // plain ones.
  if (!a.validator.empty()) t += " if " + a.validator;
  return t;
}

}  // namespace

// Each alternative has its own lambda, so a type added to Event needs one here too. All must
// return std::string, as std::visit needs a single result type; hence the wrapped literals.
std::string Describe(const Event& event) {
  return std::visit(
      Overload{[](const Began& e) {
                 // `keepable` is not traced, so two runs that differ only in it begin with the
                 // same line.
                 return "began size " + std::to_string(e.size) +
                        (e.record ? " record total " + std::to_string(e.record->total) +
                                        " missing " + std::to_string(e.record->missing.bytes())
                                  : std::string(" no record"));
               },
               [](const Answered& e) {
                 // Fields print as they stand: an unknown length shows as a negative number, and
                 // an absent Content-Range leaves two spaces in a row.
                 return "answered #" + std::to_string(e.conn) + " " +
                        std::to_string(e.head.status) + " length " + std::to_string(e.head.length) +
                        " " + e.head.content_range + " " + e.head.etag;
               },
               [](const Arrived& e) {
                 return "arrived #" + std::to_string(e.conn) + " " + std::to_string(e.size);
               },
               [](const Ended& e) {
                 return "ended #" + std::to_string(e.conn) +
                        (e.failure ? " " + e.failure->text : std::string(" whole"));
               },
               [](const Done& e) {
                 return "done" + (e.error ? " " + e.error->text : std::string(" ok"));
               },
               [](const Woken&) { return std::string("woken"); }},
      event);
}

// As with events, every lambda returns std::string. Finish prints its failure or "ok", but not
// `shown`.
std::string Describe(const Command& command) {
  return std::visit(
      Overload{
          [](const Ask& c) { return "ask #" + std::to_string(c.conn) + " " + AskedText(c.asked); },
          [](const Cancel& c) { return "cancel #" + std::to_string(c.conn); },
          [](const Write& c) {
            // File offset, then size: "4096+512" covers bytes 4096 to 4607. The chunk's `skip` is
            // left out.
            return "write #" + std::to_string(c.conn) + " " + std::to_string(c.at) + "+" +
                   std::to_string(c.size);
          },
          [](const Adopt&) { return std::string("adopt"); },
          [](const StartOver&) { return std::string("start over"); },
          [](const Keep& c) {
            return "keep " + std::to_string(c.record.total) + " " + c.record.validator;
          },
          [](const Reserve& c) { return "reserve " + std::to_string(c.total); },
          [](const transfer::Commit&) { return std::string("commit"); },
          [](const Show& c) {
            // Bytes done come first, the reverse of the struct's order: total 1000 with initial
            // 250 reads "250/1000".
            return "show " + std::to_string(c.initial) + "/" + std::to_string(c.total);
          },
          [](const Line& c) { return "line " + c.text; },
          [](const Eta& c) {
            // The cast drops any part of a millisecond: 1,999,999 ns prints as "1ms".
            return "eta " +
                   std::to_string(
                       std::chrono::duration_cast<std::chrono::milliseconds>(c.left).count()) +
                   "ms";
          },
          [](const Finish& c) { return "finish " + c.failure.value_or("ok"); }},
      command);
}

}  // namespace tarn::transfer
