#include <cstring>
#include <string>

#include "platform/fs/fs.h"

namespace tarn::fs {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The system's sentence, run on after a colon: "permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || text[1] < 'A' || text[1] > 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

}  // namespace tarn::fs
