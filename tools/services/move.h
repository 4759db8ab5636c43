// The agent's move of a staged download into the final directory. Any local process may ask for
// one, so the request is not trusted: the destination must stay inside the final directory
// however it is spelt and whatever links lie on its way, and the source must be a plain file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarn::services {

// Why a move was not made: the HTTP status to answer with and the reason in both languages.
struct MoveRefusal {
  int status = 0;
  std::string zh;
  std::string en;
};

// Moves the regular file `src` to `dst`, which must name a file below `final_dir`, creating the
// directories between them. Both paths must be absolute. The file appears at `dst` whole or not
// at all: a rename, or across file systems a copy into a temporary file beside `dst` that is
// synced and then renamed over it.
std::expected<void, MoveRefusal> MoveIntoFinal(const std::string& final_dir, std::string_view src,
                                               std::string_view dst);

}  // namespace tarn::services
