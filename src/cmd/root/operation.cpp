#include <string>
#include <vector>

#include "cmd/root/run.h"
#include "pkg/service/node.h"
#include "platform/text/box_table.h"
#include "platform/text/printable.h"

namespace tarn::cmd {
namespace {

// A changing action prints nothing on success and only its error's text on failure.
int Report(Env& env, const Result<void>& result) {
  if (result) return 0;
  PrintError(env.io.out, result.error());
  return 1;
}

int ShowList(Env& env) {
  // Only the printed cells are kept, never the records, and the endpoint escaped before the
  // widths are taken.
  text::BoxTableBuilder table({"endpoint", "connect", "enable"});
  std::string endpoint;
  auto listed = env.services.node.ShowList([&](models::NodeIntegrateInfo&& row) {
    table.Row({text::Printable(row.Endpoint, endpoint), row.Connect ? "true" : "false",
               row.Enable ? "true" : "false"});
  });
  // A list that could not be had is a failure, not an empty list: saying "no information"
  // with status 0 would tell a script that no node is integrated when the agent never answered.
  if (!listed) {
    PrintError(env.io.out, listed.error());
    return 1;
  }
  if (table.rows() == 0) {
    env.io.out << "no information\n";
    return 0;
  }
  table.Write(env.io.out);
  return 0;
}

}  // namespace

// One action per run, chosen by a fixed precedence; later flags are ignored.
int operation(Env& env, const std::vector<std::string>&) {
  if (!LibrariesLoad(env.io, false)) return 1;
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
