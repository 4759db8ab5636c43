#include <string>
#include <vector>

#include "cmd/root/run.h"
#include "pkg/service/node.h"
#include "platform/text/box_table.h"

namespace tarn::cmd {
namespace {

// A changing action prints nothing on success and only its error's text on failure.
int Report(Env& env, const Result<void>& result) {
  if (result) return 0;
  env.io.out << result.error().text << '\n';
  return 1;
}

int ShowList(Env& env) {
  auto rows = env.services.node.ShowList();
  // A list that could not be had is a failure, not an empty list: saying "no information"
  // with status 0 would tell a script that no node is integrated when the agent never answered.
  if (!rows) {
    env.io.out << rows.error().text << '\n';
    return 1;
  }
  if (rows->empty()) {
    env.io.out << "no information\n";
    return 0;
  }
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows->size());
  for (const auto& row : *rows) {
    cells.push_back({row.Endpoint, row.Connect ? "true" : "false", row.Enable ? "true" : "false"});
  }
  env.io.out << text::BoxTable({"endpoint", "connect", "enable"}, cells);
  return 0;
}

}  // namespace

// One action per run, chosen by a fixed precedence; later flags are ignored.
int operation(Env& env, const std::vector<std::string>&) {
  const FlagValues& f = env.flags;
  service::NodeService& node = env.services.node;
  if (f.enable || f.disable) {
    return Report(env, node.RefreshEnable(f.host, f.type, f.key, f.enable ? "true" : "false"));
  }
  if (f.list) return ShowList(env);
  if (f.del) return Report(env, node.DelNode(f.host, f.type, f.key));
  if (f.reconnect) return Report(env, node.ReconnectNode(f.host, f.type, f.key));
  // Only registering checks its inputs; the other actions leave that to the agent.
  if (f.key.empty()) {
    env.io.out << "key is required\n";
    return 1;
  }
  if (f.host.empty()) {
    env.io.out << "host is required\n";
    return 1;
  }
  if (int status = Report(env, node.Connect(f.host, f.type, f.key)); status != 0) {
    return status;
  }
  env.io.out << "register successfully.\n";
  return 0;
}

}  // namespace tarn::cmd
