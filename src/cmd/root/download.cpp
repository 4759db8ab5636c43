#include "cmd/root/run.h"
#include "pkg/service/get.h"

namespace tarn::cmd {

// A failed download ends with status 1, so that scripts can tell it from a success without
// reading the output.
int download(Env& env, const std::vector<std::string>&) {
  // The stored account is unsealed before the file comes.
  if (!LibrariesLoad(env.io, true)) return 1;
  const FlagValues& f = env.flags;
  auto done = env.services.get.Download(f.model, f.precision, f.chipset, f.backend, f.local_dir);
  if (!done) {
    if (!done.error().reported) PrintError(env.io.out, done.error());
    return 1;
  }
  return 0;
}

}  // namespace tarn::cmd
