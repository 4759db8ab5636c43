/*
 * Words an errno value through strerror, with its first letter lowered.
 */
#include <cstring>
#include <string>

#include "platform/fs/path.h"
#include "platform/text/ascii.h"

namespace tarn::fs {

std::string ErrnoText(int err) {
  return text::LowerFirst(std::strerror(err));
}

}  // namespace tarn::fs
