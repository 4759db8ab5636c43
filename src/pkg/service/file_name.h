// The hidden names a download keeps beside its target NAME, in the target's own directory:
// fixed per target, so that the next run finds them.
#pragma once

#include <string>
#include <string_view>

namespace tarn::service {

inline constexpr std::string_view kPartialSuffix = ".tarn-partial";
inline constexpr std::string_view kSidecarSuffix = ".tarn-partial.meta";
inline constexpr std::string_view kSidecarTempSuffix = ".tarn-partial.meta.tmp";

inline std::string HiddenName(std::string_view name, std::string_view suffix) {
  std::string out;
  out.reserve(1 + name.size() + suffix.size());
  out += '.';
  out.append(name);
  out.append(suffix);
  return out;
}

// ".NAME.tarn-partial": the unfinished bytes.
inline std::string PartialName(std::string_view name) {
  return HiddenName(name, kPartialSuffix);
}
// ".NAME.tarn-partial.meta": where they came from and how many are durable.
inline std::string SidecarName(std::string_view name) {
  return HiddenName(name, kSidecarSuffix);
}
// ".NAME.tarn-partial.meta.tmp": the record's next version before it is renamed into place.
inline std::string SidecarTempName(std::string_view name) {
  return HiddenName(name, kSidecarTempSuffix);
}

}  // namespace tarn::service
