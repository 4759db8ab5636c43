// granary-sandbox: every outside component tarn talks to, on 127.0.0.1, in one program.
//
//   granary-sandbox [--agent-port N] [--auth-port N] [--model-port N] [--user NAME:PASSWORD]...
//                   [--catalogue FILE] [--node-key KEY] [--file-size BYTES]
//                   [--file-pace BYTES] [--file-max-connections N] [--file-fault FAULT]...
//                   [--final-dir DIR] [--tls-cert FILE --tls-key FILE]
//                   [--auth-endpoint URL] [--model-endpoint URL] [--quiet]
//   granary-sandbox --self-test
//
// It prints one line per component with its address, then serves until SIGTERM or SIGINT.
// Requests are logged on standard error.
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agent.h"
#include "auth.h"
#include "catalogue.h"
#include "models.h"
#include "filehost/file_host.h"
#include "platform/http/client.h"
#include "tarn/build_config.h"
#include "tls.h"
#include "wire.h"

namespace tarn::sandbox {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::string_view kFilesLog = "files";
// How long the servers may take to start serving once bound.
constexpr std::chrono::seconds kStartLimit{10};
// No request any client sends comes near this; a larger body is refused unread.
constexpr std::size_t kMaxBody = 1 << 20;

constexpr std::string_view kUsage =
    "usage: granary-sandbox [options]\n"
    "\n"
    "Plays the local agent, the authentication service, the model service and the file\n"
    "host on 127.0.0.1, prints the address of each, and serves until SIGTERM or SIGINT.\n"
    "\n"
    "  --agent-port N        port of the local agent (default " TARN_AGENT_PORT
    "; 0 picks a free one)\n"
    "  --auth-port N         port of the authentication service (default: a free one)\n"
    "  --model-port N        port of the model service and file host (default: a free one);\n"
    "                        the same port as --auth-port serves both services on one\n"
    "                        address, as when both built-in host names lead to 127.0.0.1\n"
    "  --user NAME:PASSWORD  an account the authentication service accepts; repeatable\n"
    "                        (default: demo:demo)\n"
    "  --catalogue FILE      serve this catalogue (a service answer, a page or a list of\n"
    "                        models) instead of the built-in one\n"
    "  --node-key KEY        the only key a node registration may carry (default: any)\n"
    "  --file-size BYTES     size of every served model file (default 4194304)\n"
    "  --file-pace BYTES     send each connection's file bytes at most this many bytes a\n"
    "                        second, so N connections get N times that (default: as fast\n"
    "                        as it goes); --file-rate is the same\n"
    "  --file-max-connections N\n"
    "                        keep at most N connections to the file host open at once; a\n"
    "                        request on one more gets 503 and no body (default: no cap)\n"
    "  --file-fault FAULT    make the file host misbehave (may be repeated): drop-at=BYTES\n"
    "                        (the first answer reaching that byte breaks off there),\n"
    "                        ignore-ranges (200 and the whole file to a ranged GET),\n"
    "                        wrong-range (a 206 that starts 4096 bytes late), new-validator\n"
    "                        (other bytes and validators under the same names)\n"
    "                        The file host answers open (a-), closed (a-b) and suffix (-n)\n"
    "                        ranges, with If-Range.\n"
    "  --final-dir DIR       the only directory the agent moves files into\n"
    "                        (default " TARN_FINAL_DIR
    ")\n"
    "  --tls-cert FILE       serve the authentication service, the model service and the\n"
    "  --tls-key FILE        file host over HTTPS with this certificate (chain) and key, both\n"
    "                        PEM (tools/sandbox/make-certs makes a throw-away pair); the local\n"
    "                        agent stays plain HTTP, as tarn reaches it\n"
    "  --auth-endpoint URL   the base URLs the agent names as the service endpoints\n"
    "  --model-endpoint URL  (default: the sandbox's own addresses)\n"
    "  --quiet               do not log requests on standard error\n"
    "  --self-test           check the generated file bytes against their plain definition\n"
    "                        and exit\n";

struct Options {
  int agent_port = 0;
  int auth_port = 0;
  int model_port = 0;
  std::map<std::string, std::string> users;
  std::string catalogue;
  std::optional<std::string> node_key;
  FileSettings files;
  std::size_t file_max_connections = 0;
  std::string final_dir = TARN_FINAL_DIR;
  std::string tls_cert;
  std::string tls_key;
  std::string auth_endpoint;
  std::string model_endpoint;
  bool quiet = false;
};

template <class T>
std::optional<T> Number(std::string_view text, T max) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > max) {
    return std::nullopt;
  }
  return value;
}

// nullopt after reporting the problem on standard error.
std::optional<Options> Parse(int argc, char** argv) {
  Options o;
  auto fail = [](const std::string& why) -> std::optional<Options> {
    std::fprintf(stderr, "granary-sandbox: %s\n\n%.*s", why.c_str(),
                 static_cast<int>(kUsage.size()), kUsage.data());
    return std::nullopt;
  };
  // A packager may build with another agent port; one that is no port needs --agent-port.
  o.agent_port = Number<int>(TARN_AGENT_PORT, 65535).value_or(-1);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::exit(0);
    }
    if (arg == "--self-test") {
      if (const auto difference = CheckFillFile()) {
        std::fprintf(stderr, "granary-sandbox: self-test failed: %s\n", difference->c_str());
        std::exit(1);
      }
      std::puts("self-test passed");
      std::exit(0);
    }
    if (arg == "--quiet") {
      o.quiet = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    if (const auto eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      value = argv[++i];
    }
    const std::string flag(name);
    static const std::map<std::string, std::string Options::*> kTexts = {
        {"--catalogue", &Options::catalogue},
        {"--tls-cert", &Options::tls_cert},
        {"--tls-key", &Options::tls_key},
        {"--auth-endpoint", &Options::auth_endpoint},
        {"--model-endpoint", &Options::model_endpoint},
    };
    if (flag != "--agent-port" && flag != "--auth-port" && flag != "--model-port" &&
        flag != "--user" && flag != "--node-key" && flag != "--file-size" &&
        flag != "--file-rate" && flag != "--file-pace" && flag != "--file-max-connections" &&
        flag != "--final-dir" && flag != "--file-fault" &&
        !kTexts.contains(flag)) {
      return fail("unknown option " + std::string(arg));
    }
    if (!value) return fail(flag + " needs a value");
    if (flag.ends_with("-port")) {
      const auto port = Number<int>(*value, 65535);
      if (!port) return fail(flag + ": not a port: " + std::string(*value));
      (flag == "--agent-port"  ? o.agent_port
       : flag == "--auth-port" ? o.auth_port
                               : o.model_port) = *port;
    } else if (flag == "--user") {
      const auto colon = value->find(':');
      if (colon == std::string_view::npos || colon == 0) {
        return fail("--user wants NAME:PASSWORD, got " + std::string(*value));
      }
      o.users[std::string(value->substr(0, colon))] = std::string(value->substr(colon + 1));
    } else if (const auto text = kTexts.find(flag); text != kTexts.end()) {
      o.*(text->second) = *value;
    } else if (flag == "--node-key") {
      o.node_key = std::string(*value);
    } else if (flag == "--file-fault") {
      if (value->starts_with("drop-at=")) {
        const auto at = Number<std::size_t>(value->substr(8), std::size_t{1} << 40);
        if (!at) return fail("--file-fault drop-at=BYTES: not a number of bytes");
        o.files.faults.drop_at = static_cast<std::int64_t>(*at);
      } else if (*value == "ignore-ranges") {
        o.files.faults.ignore_ranges = true;
      } else if (*value == "wrong-range") {
        o.files.faults.wrong_range = true;
      } else if (*value == "new-validator") {
        o.files.faults.new_validator = true;
      } else {
        return fail("--file-fault: unknown fault " + std::string(*value));
      }
    } else if (flag == "--final-dir") {
      if (value->empty()) return fail("--final-dir needs a directory");
      // The agent compares destinations with it, whatever its own working directory.
      std::error_code ec;
      o.final_dir = std::filesystem::absolute(std::string(*value), ec).lexically_normal().string();
      if (ec) return fail("--final-dir: " + ec.message());
    } else {
      const auto size = Number<std::size_t>(*value, std::size_t{1} << 40);
      if (!size) {
        return fail(flag + (flag == "--file-max-connections" ? ": not a number: "
                                                              : ": not a number of bytes: ") +
                    std::string(*value));
      }
      if (flag == "--file-size") {
        o.files.size = *size;
      } else if (flag == "--file-max-connections") {
        o.file_max_connections = *size;
      } else {
        o.files.pace = static_cast<std::int64_t>(*size);
      }
    }
  }
  if (o.agent_port < 0) {
    return fail("the built-in agent port " TARN_AGENT_PORT " is not a port; give --agent-port");
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    return fail("--tls-cert and --tls-key go together");
  }
  if (o.users.empty()) o.users["demo"] = "demo";
  return o;
}

// The standard phrase, as tarn itself names statuses; the class of the status for a code that
// has none.
std::string_view Reason(int status) {
  const std::string_view phrase = tarn::http::ReasonPhrase(status);
  if (!phrase.empty()) return phrase;
  return status < 500 ? "Client Error" : "Server Error";
}

// One server per component. Port reuse stays off so that two sandboxes never share a port
// unnoticed; address reuse lets a restarted sandbox take its port back at once.
struct Component {
  Component(const char* component, int port_wanted) : name(component), wanted_port(port_wanted) {}

  const char* name;
  int wanted_port;
  std::unique_ptr<httplib::Server> server;
  bool tls = false;
  int port = 0;
  std::thread thread;
  std::atomic<bool> ended{false};  // set by `thread` once the server has returned

  // An error text, or nothing once the server has its port.
  std::optional<std::string> Bind(const Options& options) {
    tls = !options.tls_cert.empty();
    if (tls) {
      auto secure =
          std::make_unique<httplib::SSLServer>(options.tls_cert.c_str(), options.tls_key.c_str());
      if (!secure->is_valid()) {
        return "cannot serve HTTPS with the certificate " + options.tls_cert + " and the key " +
               options.tls_key + " (unreadable, not PEM, or not a pair)";
      }
      server = std::move(secure);
    } else {
      server = std::make_unique<httplib::Server>();
    }
    server->set_socket_options([](socket_t sock) {
      int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Real services answer without Nagle's delay: with it, an answer written in two parts on
    // a reused connection waits for the client's delayed acknowledgement (about 40 ms) before
    // its second part goes out, which every client here would be charged for. Linux hands the
    // listening socket's setting on to each accepted one.
    server->set_tcp_nodelay(true);
    server->set_payload_max_length(kMaxBody);
    server->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
      Log(name, req.method + " " + req.path + " -> " + std::to_string(res.status));
    });
    // Every refusal says why, in the envelope the services use, even where no handler ran.
    server->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req,
                                                                      httplib::Response& res) {
      if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      const std::string why = std::string(Reason(res.status)) + ": " + req.method + " " + req.path;
      SendJson(res, Envelope(res.status, "msg", Bilingual("请求被拒绝", why)), res.status);
      return httplib::Server::HandlerResponse::Handled;
    }));
    server->set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
          SendJson(res, Envelope(500, "msg", Bilingual("内部错误", "internal error")), 500);
          Log(name, "a handler failed");
        });
    errno = 0;
    bool bound = false;
    if (wanted_port == 0) {
      port = server->bind_to_any_port(kHost);
      bound = port > 0;
    } else {
      port = wanted_port;
      bound = server->bind_to_port(kHost, wanted_port);
    }
    if (bound) return std::nullopt;
    return "cannot listen on " + std::string(kHost) + ":" + std::to_string(wanted_port) +
           " for the " + name + (errno ? std::string(": ") + std::strerror(errno) : "");
  }

  std::string Url() const {
    return (tls ? "https://" : "http://") + std::string(kHost) + ":" + std::to_string(port);
  }
};

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The answer of the services' own server to a request the file host passes on, as bytes to
// send back on the file host's connection; "" when that server did not answer.
std::string Forward(int port, const filehost::RecordedRequest& req) {
  httplib::Client client(kHost, port);
  client.set_url_encode(false);  // the target goes on as it came
  client.set_decompress(false);  // and the body as it is, with its Content-Encoding
  httplib::Request out;
  out.method = req.method;
  out.path = req.target;
  out.body = req.body;
  for (const auto& [name, value] : req.headers) {
    const std::string lower = Lower(name);
    // The body goes on whole, with its own length.
    if (lower != "host" && lower != "connection" && lower != "keep-alive" &&
        lower != "content-length" && lower != "transfer-encoding" && lower != "expect") {
      out.headers.emplace(name, value);
    }
  }
  const auto res = client.send(out);
  if (!res) return "";
  std::string answer = "HTTP/1.1 " + std::to_string(res->status) + " " +
                       std::string(Reason(res->status)) + "\r\n";
  for (const auto& [name, value] : res->headers) {
    const std::string lower = Lower(name);
    if (lower != "connection" && lower != "keep-alive" && lower != "content-length" &&
        lower != "transfer-encoding") {
      answer += name + ": " + value + "\r\n";
    }
  }
  return answer + "Content-Length: " + std::to_string(res->body.size()) + "\r\n\r\n" +
         (req.method == "HEAD" ? "" : res->body);
}

int Run(const Options& options) {
  SetQuiet(options.quiet);
  Catalogue catalogue = Catalogue::BuiltIn();
  if (!options.catalogue.empty()) {
    auto loaded = Catalogue::FromFile(options.catalogue);
    if (!loaded) {
      std::fprintf(stderr, "granary-sandbox: %s\n", loaded.error().c_str());
      return 1;
    }
    catalogue = std::move(*loaded);
  }

  // Signals are taken by sigwait below; the server threads inherit the blocked mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The agent is plain HTTP whatever the services speak: that is how tarn reaches it.
  Options plain = options;
  plain.tls_cert.clear();
  plain.tls_key.clear();
  Component agent("agent", options.agent_port);
  Component auth("auth", options.auth_port);
  Component model("model", options.model_port);
  // Both built-in host names may lead to one address; then one server plays both services.
  const bool shared = options.auth_port != 0 && options.auth_port == options.model_port;
  Component& services = shared ? auth : model;
  std::vector<Component*> servers = {&agent, &auth};
  if (!shared) servers.push_back(&model);
  if (shared) auth.name = "services";
  // The file host takes the address of the services that serve the files (the model
  // service's, or both services' when they share one) with their TLS: it answers /files/
  // itself and passes every other request there to their server, which listens plain on a
  // free port of its own.
  const int files_port = services.wanted_port;
  services.wanted_port = 0;
  for (Component* c : servers) {
    if (auto failed = c->Bind(c == &agent || c == &services ? plain : options)) {
      std::fprintf(stderr, "granary-sandbox: %s\n", failed->c_str());
      return 1;
    }
  }
  std::shared_ptr<filehost::Tls> tls;
  if (!options.tls_cert.empty()) {
    auto made = ServerTls(options.tls_cert, options.tls_key);
    if (!made) {
      std::fprintf(stderr, "granary-sandbox: %s\n", made.error().c_str());
      return 1;
    }
    tls = *made;
  }
  std::unique_ptr<filehost::FileHost> files;
  try {
    files = std::make_unique<filehost::FileHost>(filehost::FileHostOptions{
        .port = files_port, .tls = tls, .max_connections = options.file_max_connections});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "granary-sandbox: cannot listen on %s:%d for the %s (%s)\n", kHost,
                 files_port, services.name, e.what());
    return 1;
  }
  // The address a component is reached at.
  auto url_of = [&](const Component& c) { return &c == &services ? files->url() : c.Url(); };

  TokenBook tokens;
  LocalAgent local_agent(
      AgentConfig{options.auth_endpoint.empty() ? url_of(auth) : options.auth_endpoint,
                  options.model_endpoint.empty() ? url_of(services) : options.model_endpoint,
                  TARN_SEALING_KEY, options.node_key, options.final_dir});
  AuthService auth_service(options.users, tokens);
  ModelService model_service(catalogue, tokens);
  local_agent.Mount(*agent.server);
  auth_service.Mount(*auth.server);
  model_service.Mount(*services.server);

  for (Component* c : servers) {
    c->thread = std::thread([c] {
      c->server->listen_after_bind();
      c->ended = true;
    });
  }
  // The addresses go out only once every server runs: whoever reads them may connect at once,
  // and a stop before a server runs would be lost. A server that ends before it runs, or never
  // gets going, must not leave whoever waits for the addresses waiting forever.
  const auto deadline = std::chrono::steady_clock::now() + kStartLimit;
  for (Component* c : servers) {
    while (!c->server->is_running()) {
      const char* why = c->ended                                      ? "stopped before it served"
                        : std::chrono::steady_clock::now() > deadline ? "did not start in time"
                                                                      : nullptr;
      if (why != nullptr) {
        std::fprintf(stderr, "granary-sandbox: the %s on %s %s\n", c->name, c->Url().c_str(), why);
        std::fflush(stderr);
        // A server that has not started cannot be stopped, so its thread cannot be joined;
        // end the process without unwinding under the running threads.
        std::_Exit(1);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  files->Resolve([&catalogue, &options](const filehost::RecordedRequest& req) {
    return FileReplyFor(catalogue, options.files, req);
  });
  files->Otherwise([port = services.port](const filehost::RecordedRequest& req) {
    return Forward(port, req);
  });
  files->Log([](const std::string& line) { Log(kFilesLog, line); });
  std::printf("agent %s\nauth %s\nmodel %s\nfiles %s/files/\n", agent.Url().c_str(),
              url_of(auth).c_str(), url_of(services).c_str(), files->url().c_str());
  std::fflush(stdout);
  Log("sandbox", "serving " + std::to_string(catalogue.size()) + " models to " +
                     std::to_string(options.users.size()) + " user(s)" +
                     (tls ? " over HTTPS" : ""));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  Log("sandbox", std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  files.reset();
  for (Component* c : servers) c->server->stop();
  for (Component* c : servers) c->thread.join();
  return 0;
}

}  // namespace
}  // namespace tarn::sandbox

int main(int argc, char** argv) {
  const auto options = tarn::sandbox::Parse(argc, argv);
  if (!options) return 2;
  return tarn::sandbox::Run(*options);
}
