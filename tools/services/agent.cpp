/*
 * Serves the local agent's account, endpoint, rename and node paths. Mount ties the paths to
 * handlers, which parse the body, act on it and return a Reply holding an envelope. The account
 * record, the node list and the endpoint URLs are guarded by mu_, which is not recursive: a method
 * that locks it must not be called by one that already holds it. Refuse reports through the
 * envelope alone, while BadRequest sets the HTTP status as well.
 */
#include "services/agent.h"

#include <utility>

#include "pkg/utils/crypto.h"
#include "services/json_text.h"
#include "services/move.h"
#include "services/paths.h"

namespace tarn::services {
namespace {

Reply Json(std::string body, int status = 200) {
  return Reply{.status = status, .body = std::move(body)};
}

Reply Success() {
  return Json(Envelope(200, {.msg = "success"}));
}

// enable stays text because registering, removing and reconnecting ignore its value. ChangeNode
// checks it only when it is about to be applied.
struct NodeRequest {
  std::string host;
  std::int64_t type = 0;
  std::string key;
  std::string enable;
};

// All four members must be there with their kinds: the client always sends them.
std::optional<NodeRequest> ParseNodeRequest(std::string_view text) {
  const auto body = ParseObject(text);
  if (!body) return std::nullopt;
  auto host = StringMember(*body, "host");
  auto key = StringMember(*body, "key");
  auto enable = StringMember(*body, "enable");
  const auto type = IntMember(*body, "nodeType");
  // Empty strings pass here. Which members may be empty depends on the action, and ChangeNode
  // decides that.
  if (!host || !key || !enable || !type) return std::nullopt;
  return NodeRequest{std::move(*host), *type, std::move(*key), std::move(*enable)};
}

}  // namespace

// The data member is handed over as finished JSON text, so the URLs have to be quoted and escaped
// here.
std::string EndpointsJson(std::string_view auth, std::string_view model) {
  return Envelope(200, {.msg = "success",
                        .data = "{\"auth_endpoint\":" + JsonQuote(auth) +
                                ",\"model_endpoint\":" + JsonQuote(model) + "}"});
}

std::string NodeRowsJson(const std::vector<NodeRow>& rows) {
  std::string out = "[";
  for (const auto& row : rows) {
    // Before the first row out holds just the bracket, so a longer text means a row precedes this
    // one. No rows give [].
    if (out.size() > 1) out += ',';
    out += "{\"endpoint\":" + JsonQuote(row.endpoint) +
           ",\"connect\":" + (row.connect ? "true" : "false") +
           ",\"enable\":" + (row.enable ? "true" : "false") + "}";
  }
  return out + "]";
}

LocalAgent::LocalAgent(AgentConfig config) : config_(std::move(config)) {}

// The handlers capture this, so the agent must stay alive and at its address while the router can
// call them. Account is mounted once per method and tells them apart by req.method.
void LocalAgent::Mount(Router& router) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    router.On(method, std::string(kAccountPath),
              [this](const RecordedRequest& req) { return Account(req); });
  }
  router.On("GET", std::string(kEndpointPath),
            [this](const RecordedRequest& req) { return Endpoints(req); });
  router.On("POST", std::string(kRenamePath),
            [this](const RecordedRequest& req) { return Rename(req); });
  for (const std::string_view path : kNodePaths) {
    router.On("POST", std::string(path), [this](const RecordedRequest& req) { return Node(req); });
  }
}

// Some callers hold mu_ and some do not, so the log function must not call back into a method of
// the agent that locks. Without a log function the line is dropped.
void LocalAgent::Note(const std::string& line) const {
  if (config_.log) config_.log(line);
}

// The agent explains a refusal in "msg", as the JSON text of a bilingual record.
Reply LocalAgent::Refuse(std::int64_t code, std::string_view zh, const std::string& en) {
  Note("refused: " + en);
  return Json(Envelope(code, {.msg = Bilingual(zh, en)}));
}

// A body that is not a request at all is an HTTP-level fault, not a refusal.
Reply LocalAgent::BadRequest(const std::string& what) {
  Note("bad request: " + what);
  return Json(Envelope(400, {.msg = Bilingual("请求格式错误", what)}), 400);
}

// POST is passed on before the lock is taken, because WriteAccount locks mu_ itself through Store
// and a second lock on the same thread would be undefined behaviour. A method other than POST or
// DELETE is treated as a read.
Reply LocalAgent::Account(const RecordedRequest& req) {
  if (req.method == "POST") return WriteAccount(req);
  std::lock_guard lock(mu_);
  if (req.method == "DELETE") {
    account_.reset();
    Note("cleared the account");
    return Success();
  }
  if (!account_) {
    Note("no account is stored");
    // The 404 is in the body only. The HTTP status stays 200, so a client has to read the envelope
    // to learn that there is no account.
    return Json(std::string(kNoAccountBody));
  }
  // The record goes back as it came, so the client unseals exactly what it sealed.
  return Json(Envelope(200, {.msg = "success", .data = *account_}));
}

// Parsing serves only as a check: the raw body is what gets stored, so spacing, member order and
// further members survive. Empty strings are accepted. A refused body leaves the earlier record in
// place.
Reply LocalAgent::WriteAccount(const RecordedRequest& req) {
  const auto record = ParseObject(req.body);
  if (!record) return BadRequest("the body is not a JSON object");
  const auto account = StringMember(*record, "account");
  if (!account || !StringMember(*record, "password")) {
    return BadRequest("an account record needs account and password");
  }
  Store(req.body);
  // The record is already stored by now. A failed decryption changes the log line and not the
  // answer.
  if (!config_.sealing_key.empty()) {
    const auto name = utils::AesDecryptCBC(*account, config_.sealing_key);
    Note(name ? "stored the account of " + *name
              : "stored an account that does not unseal with the built-in key");
  }
  return Success();
}

Reply LocalAgent::Endpoints(const RecordedRequest&) {
  std::lock_guard lock(mu_);
  return Json(EndpointsJson(config_.auth_url, config_.model_url));
}

// Works without mu_: final_dir is set at construction and no method changes it afterwards, so a
// slow move does not hold up the other handlers.
Reply LocalAgent::Rename(const RecordedRequest& req) {
  const auto body = ParseObject(req.body);
  if (!body) return BadRequest("the body is not a JSON object");
  const auto src = StringMember(*body, "src");
  const auto dst = StringMember(*body, "dst");
  if (!src || !dst || src->empty() || dst->empty()) {
    return BadRequest("a rename needs src and dst");
  }
  if (auto moved = MoveIntoFinal(config_.final_dir, *src, *dst); !moved) {
    const MoveRefusal& why = moved.error();
    Note("rename refused: " + why.en);
    // Unlike Refuse, this sends the refusal's status both as the envelope's code and as the HTTP
    // status.
    return Json(Envelope(why.status, {.msg = Bilingual(why.zh, why.en)}), why.status);
  }
  Note("moved " + *src + " -> " + *dst);
  return Success();
}

// Compares hosts exactly. The pointer leads into nodes_, so adding or erasing an entry can
// invalidate it, and it may be used only under the lock it was found under.
LocalAgent::NodeEntry* LocalAgent::FindNode(const std::string& host) {
  for (NodeEntry& node : nodes_) {
    if (node.host == host) return &node;
  }
  return nullptr;
}

// The last path segment is the action, so a path ending in /reconnect gives "reconnect". A path
// without a slash would be taken whole, since npos + 1 is 0.
Reply LocalAgent::Node(const RecordedRequest& req) {
  if (req.path == kNodeList) return ListNodes();
  return ChangeNode(req.path.substr(req.path.rfind('/') + 1), req);
}

// One lock spans lookup, checks and change, so the node found cannot be moved or removed by
// another request in between. An action other than register, remove or reconnect is handled as a
// change of enable.
Reply LocalAgent::ChangeNode(const std::string& action, const RecordedRequest& req) {
  const auto request = ParseNodeRequest(req.body);
  if (!request) return BadRequest("a node request needs host, nodeType, key and enable");
  const std::string& host = request->host;
  const std::string& key = request->key;
  constexpr std::string_view kBadKeyZh = "Velmo 密钥无效";
  const std::string bad_key = "Invalid velmo key";

  std::lock_guard lock(mu_);
  if (action == "register") {
    if (host.empty()) return Refuse(400, "节点地址不能为空", "Node host is required");
    // With node_key unset, any non-empty key registers a node. With it set, only that key does.
    if (key.empty() || (config_.node_key && key != *config_.node_key)) {
      return Refuse(403, kBadKeyZh, bad_key);
    }
    // Registering a known host again brings its integration back up with the new key.
    if (NodeEntry* node = FindNode(host)) {
      *node = NodeEntry{host, key, request->type, true, true};
    } else {
      // Reached only for a host not yet listed, which keeps hosts unique and makes FindNode's
      // first match the only one.
      nodes_.push_back(NodeEntry{host, key, request->type, true, true});
    }
    Note("registered node " + host);
    return Success();
  }

  NodeEntry* node = FindNode(host);
  if (node == nullptr) return Refuse(404, "节点不存在", "Node not found: " + host);
  // The key may be left out of a change; a key that is given must be the node's own.
  if (!key.empty() && key != node->key) return Refuse(403, kBadKeyZh, bad_key);
  if (action == "remove") {
    // The pointer difference is the entry's index. Later entries move down and keep their order,
    // and node no longer refers to the removed one. The log line below can still use host, which
    // belongs to the request.
    nodes_.erase(nodes_.begin() + (node - nodes_.data()));
  } else if (action == "reconnect") {
    node->connect = true;
  } else if (request->enable == "true" || request->enable == "false") {
    node->enable = request->enable == "true";
  } else {
    // Only the exact lower-case words are accepted, and the node is left as it was.
    return Refuse(400, "enable 只能是 true 或 false", "enable must be true or false");
  }
  Note(action + " node " + host);
  return Success();
}

// Copies the rows under the lock and builds the JSON after releasing it. The nodes' keys are not
// copied, so the list does not show them.
Reply LocalAgent::ListNodes() {
  std::vector<NodeRow> rows;
  {
    std::lock_guard lock(mu_);
    for (const NodeEntry& node : nodes_) rows.push_back({node.host, node.connect, node.enable});
  }
  return Json(Envelope(200, {.msg = "success", .data = NodeRowsJson(rows)}));
}

// Returns a copy, so the caller can use the record without the lock while another thread replaces
// it.
std::optional<std::string> LocalAgent::Stored() const {
  std::lock_guard lock(mu_);
  return account_;
}

void LocalAgent::Store(std::string record) {
  std::lock_guard lock(mu_);
  account_ = std::move(record);
}

void LocalAgent::Clear() {
  std::lock_guard lock(mu_);
  account_.reset();
}

// Both URLs change under one lock, and Endpoints reads them under the same one, so an answer
// cannot pair an old URL with a new one.
void LocalAgent::SetEndpoints(std::string auth_url, std::string model_url) {
  std::lock_guard lock(mu_);
  config_.auth_url = std::move(auth_url);
  config_.model_url = std::move(model_url);
}

}  // namespace tarn::services
