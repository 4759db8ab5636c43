#include "cmd/root/run.h"

namespace tarn::cmd {
// Placeholder until the catalogue service lands.
int download(Env& env, const std::vector<std::string>&) {
  env.io.out << "get is not available yet\n";
  return 1;
}
}  // namespace tarn::cmd
