/*
 * Answers the local agent's HTTP API, keeping one account record and a list of nodes in memory and
 * leaving file moves to MoveIntoFinal. Mount ties each route to a method, which reads the request,
 * does its work and answers with a JSON envelope through SendJson. The account and the nodes are
 * shared between requests, so the handlers touch them only while holding mu_; config_ is only read
 * here and needs no lock. Accounts and nodes are refused through Refuse, with the code in the
 * envelope, while malformed bodies and failed moves also set the HTTP status.
 */
#include "agent.h"

#include <httplib.h>

#include <utility>

#include "move.h"
#include "wire.h"

namespace tarn::sandbox {
namespace {

constexpr std::string_view kAgent = "agent";

// Handlers that return something add a "data" member to this object before sending it.
json::object Success() {
  return Envelope(200, "msg", "success");
}

// The agent explains a refusal in "msg", as the JSON text of a bilingual record.
void Refuse(httplib::Response& res, std::int64_t code, std::string_view zh, std::string_view en) {
  // The code goes into the envelope alone; no HTTP status is handed to SendJson, unlike in
  // BadRequest.
  SendJson(res, Envelope(code, "msg", Bilingual(zh, en)));
  Log(kAgent, "refused: " + std::string(en));
}

// A body that is not a request at all is an HTTP-level fault, not a refusal.
void BadRequest(httplib::Response& res, std::string_view what) {
  SendJson(res, Envelope(400, "msg", Bilingual("请求格式错误", what)), 400);
  Log(kAgent, "bad request: " + std::string(what));
}

struct NodeRequest {
  std::string host;
  std::int64_t type = 0;
  std::string key;
  std::string enable;
};

// All four members must be there with their types: the client always sends them.
std::optional<NodeRequest> ParseNodeRequest(std::string_view text) {
  const auto body = ParseObject(text);
  if (!body) return std::nullopt;
  NodeRequest r;
  auto host = StringMember(*body, "host");
  auto key = StringMember(*body, "key");
  auto enable = StringMember(*body, "enable");
  const json::value* type = body->if_contains("nodeType");
  // The type must be a JSON integer: 1 passes, while 1.0 and "1" do not. Empty strings pass here,
  // since which of them are acceptable depends on the action.
  if (!host || !key || !enable || type == nullptr || !type->is_int64()) return std::nullopt;
  r.host = std::move(*host);
  r.key = std::move(*key);
  r.enable = std::move(*enable);
  r.type = type->get_int64();
  return r;
}

}  // namespace

LocalAgent::LocalAgent(AgentConfig config) : config_(std::move(config)) {}

// The handlers capture this, so the agent must outlive the server's use of them.
void LocalAgent::Mount(httplib::Server& server) {
  server.Get("/api/v1/gr/account",
             [this](const httplib::Request&, httplib::Response& res) { ReadAccount(res); });
  server.Post("/api/v1/gr/account", [this](const httplib::Request& req, httplib::Response& res) {
    WriteAccount(req, res);
  });
  server.Delete("/api/v1/gr/account",
                [this](const httplib::Request&, httplib::Response& res) { ClearAccount(res); });
  server.Get("/api/v1/gr/endpoint",
             [this](const httplib::Request&, httplib::Response& res) { Endpoints(res); });
  server.Post("/api/v1/gr/rename",
              [this](const httplib::Request& req, httplib::Response& res) { Rename(req, res); });
  // The last piece of the path is the action: a POST to /api/v1/node/remove calls ChangeNode with
  // "remove". Each handler owns its copy of the string.
  for (const char* action : {"register", "remove", "reconnect", "refresh-enable"}) {
    server.Post(
        std::string("/api/v1/node/") + action,
        [this, action = std::string(action)](const httplib::Request& req, httplib::Response& res) {
          ChangeNode(action, req, res);
        });
  }
  server.Post("/api/v1/node/list",
              [this](const httplib::Request&, httplib::Response& res) { ListNodes(res); });
}

void LocalAgent::ReadAccount(httplib::Response& res) {
  std::lock_guard lock(mu_);
  if (!account_) return Refuse(res, 404, "未找到已登录的账户", "No account is stored");
  // The record goes back as it came, so the client unseals exactly what it sealed.
  boost::system::error_code ec;
  // The stored text already passed ParseObject in WriteAccount; this overload reports through ec
  // instead of throwing.
  json::value record = json::parse(*account_, ec);
  json::object body = Success();
  body["data"] = std::move(record);
  SendJson(res, body);
}

void LocalAgent::WriteAccount(const httplib::Request& req, httplib::Response& res) {
  auto record = ParseObject(req.body);
  if (!record) return BadRequest(res, "the body is not a JSON object");
  auto account = record ? StringMember(*record, "account") : std::nullopt;
  if (!account || !StringMember(*record, "password")) {
    return BadRequest(res, "an account record needs account and password");
  }
  {
    // The lock covers only the assignment, so unsealing and logging do not hold up other requests.
    std::lock_guard lock(mu_);
    account_ = req.body;
  }
  // Unsealing serves the log line alone: a record that does not unseal is stored and answered with
  // success all the same.
  const auto name = Unseal(*account, config_.sealing_key);
  Log(kAgent, name ? "stored the account of " + *name
                   : std::string("stored an account that does not unseal with the built-in key"));
  SendJson(res, Success());
}

// Clearing succeeds even when nothing is stored; a later read gets the 404 refusal.
void LocalAgent::ClearAccount(httplib::Response& res) {
  std::lock_guard lock(mu_);
  account_.reset();
  Log(kAgent, "cleared the account");
  SendJson(res, Success());
}

void LocalAgent::Endpoints(httplib::Response& res) {
  json::object body = Success();
  body["data"] =
      json::object{{"auth_endpoint", config_.auth_url}, {"model_endpoint", config_.model_url}};
  SendJson(res, body);
}

void LocalAgent::Rename(const httplib::Request& req, httplib::Response& res) {
  auto body = ParseObject(req.body);
  if (!body) return BadRequest(res, "the body is not a JSON object");
  auto src = body ? StringMember(*body, "src") : std::nullopt;
  auto dst = body ? StringMember(*body, "dst") : std::nullopt;
  if (!src || !dst || src->empty() || dst->empty()) {
    return BadRequest(res, "a rename needs src and dst");
  }
  // A refused move gives its status twice, in the envelope and as the HTTP status.
  if (auto moved = MoveIntoFinal(config_.final_dir, *src, *dst); !moved) {
    const MoveRefusal& why = moved.error();
    SendJson(res, Envelope(why.status, "msg", Bilingual(why.zh, why.en)), why.status);
    Log(kAgent, "rename refused: " + why.en);
    return;
  }
  Log(kAgent, "moved " + *src + " -> " + *dst);
  SendJson(res, Success());
}

// Call with mu_ held. The pointer leads into nodes_, so adding or erasing a node may invalidate
// it. Hosts are compared exactly.
LocalAgent::Node* LocalAgent::FindNode(const std::string& host) {
  for (Node& node : nodes_) {
    if (node.host == host) return &node;
  }
  return nullptr;
}

void LocalAgent::ChangeNode(const std::string& action, const httplib::Request& req,
                            httplib::Response& res) {
  const auto request = ParseNodeRequest(req.body);
  if (!request) return BadRequest(res, "a node request needs host, nodeType, key and enable");
  const std::string& host = request->host;
  const std::string& key = request->key;
  constexpr std::string_view kBadKeyZh = "Velmo 密钥无效";
  constexpr std::string_view kBadKey = "Invalid velmo key";

  // Held from the lookup to the change, so that no other request can move or remove the node in
  // between.
  std::lock_guard lock(mu_);
  if (action == "register") {
    if (host.empty()) return Refuse(res, 400, "节点地址不能为空", "Node host is required");
    // Without a configured node_key any non-empty key registers; with node_key "k2", a request
    // carrying "k1" gets 403.
    if (key.empty() || (config_.node_key && key != *config_.node_key)) {
      return Refuse(res, 403, kBadKeyZh, kBadKey);
    }
    // Registering a known host again brings its integration back up with the new key.
    if (Node* node = FindNode(host)) {
      *node = Node{host, key, request->type, true, true};
    } else {
      nodes_.push_back(Node{host, key, request->type, true, true});
    }
    Log(kAgent, "registered node " + host);
    return SendJson(res, Success());
  }

  // The remaining actions need a node that is already registered.
  Node* node = FindNode(host);
  if (node == nullptr) return Refuse(res, 404, "节点不存在", "Node not found: " + host);
  // The key may be left out of a change; a key that is given must be the node's own.
  if (!key.empty() && key != node->key) return Refuse(res, 403, kBadKeyZh, kBadKey);
  if (action == "remove") {
    // The pointer's distance from the start gives the index to erase: 2 for the third node. node
    // must not be used afterwards; the log line below takes host from the request instead.
    nodes_.erase(nodes_.begin() + (node - nodes_.data()));
  } else if (action == "reconnect") {
    node->connect = true;
  } else if (request->enable == "true" || request->enable == "false") {
    node->enable = request->enable == "true";
  } else {
    return Refuse(res, 400, "enable 只能是 true 或 false", "enable must be true or false");
  }
  Log(kAgent, action + " node " + host);
  SendJson(res, Success());
}

void LocalAgent::ListNodes(httplib::Response& res) {
  json::array rows;
  {
    // The rows are copied under the lock and sent after it is released. Keys are left out of them,
    // and with no nodes "data" is an empty array.
    std::lock_guard lock(mu_);
    for (const Node& node : nodes_) {
      rows.push_back(json::object{
          {"endpoint", node.host}, {"connect", node.connect}, {"enable", node.enable}});
    }
  }
  json::object body = Success();
  body["data"] = std::move(rows);
  SendJson(res, body);
}

}  // namespace tarn::sandbox
