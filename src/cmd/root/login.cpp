#include "cmd/root/run.h"

namespace tarn::cmd {
// Placeholder until the authentication service lands.
int login(Env& env, const std::vector<std::string>&) {
  env.io.out << "login is not available yet\n";
  return 1;
}
}  // namespace tarn::cmd
