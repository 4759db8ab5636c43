/*
 * Looks up a recorded request's headers by scanning them in the order received, ignoring case.
 */
#include "filehost/request.h"

#include <strings.h>

#include <algorithm>

namespace tarn::filehost {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // A repeated header gives its first value, and one sent empty looks absent here; HasHeader
    // tells the two apart.
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return "";
}

bool RecordedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

}  // namespace tarn::filehost
