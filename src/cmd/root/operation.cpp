#include "cmd/root/run.h"

namespace tarn::cmd {
// Placeholder until the node service lands.
int operation(Env& env, const std::vector<std::string>&) {
  env.io.out << "node is not available yet\n";
  return 1;
}
}  // namespace tarn::cmd
