// granary-sandbox: every outside component tarn talks to, on 127.0.0.1, in one program.
//
//   granary-sandbox [--agent-port N] [--auth-port N] [--model-port N] [--user NAME:PASSWORD]...
//                   [--catalogue FILE | --generate-catalogue MODELSxVARIANTS]
//                   [--node-key KEY] [--file-size BYTES]
//                   [--file-pace BYTES] [--file-max-connections N] [--file-fault FAULT]...
//                   [--final-dir DIR] [--tls-cert FILE --tls-key FILE]
//                   [--auth-endpoint URL] [--model-endpoint URL] [--quiet]
//   granary-sandbox --self-test
//
// It prints one line per component with its address, then serves until SIGTERM or SIGINT.
// Requests are logged on standard error.
#include <malloc.h>
#include <signal.h>

#include <atomic>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "crypto.h"
#include "filehost/file_host.h"
#include "files.h"
#include "platform/http/client.h"
#include "services/agent.h"
#include "services/catalogue.h"
#include "services/json_text.h"
#include "services/login.h"
#include "services/model_sets.h"
#include "services/models.h"
#include "services/server.h"
#include "tarn/build_config.h"
#include "tls.h"

namespace tarn::sandbox {
namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::string_view kFilesLog = "files";
// No request any client sends comes near this; a larger body is read, dropped and refused.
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
    "  --generate-catalogue MODELSxVARIANTS\n"
    "                        serve a generated catalogue of MODELS models with VARIANTS\n"
    "                        variants each instead (10000x10 is about 40 MB of JSON), the\n"
    "                        same every time\n"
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
  std::optional<std::pair<std::size_t, std::size_t>> generate;  // models, variants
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

// Bounds that keep a generated catalogue within the memory of a small machine.
constexpr std::size_t kMaxModels = 1000000;
constexpr std::size_t kMaxVariants = 1000;

// "MODELSxVARIANTS" within the bounds above.
std::optional<std::pair<std::size_t, std::size_t>> CatalogueSize(std::string_view text) {
  const auto x = text.find('x');
  if (x == std::string_view::npos) return std::nullopt;
  const auto models = Number<std::size_t>(text.substr(0, x), kMaxModels);
  const auto variants = Number<std::size_t>(text.substr(x + 1), kMaxVariants);
  if (!models || !variants) return std::nullopt;
  return std::pair(*models, *variants);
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
        flag != "--final-dir" && flag != "--file-fault" && flag != "--generate-catalogue" &&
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
    } else if (flag == "--generate-catalogue") {
      o.generate = CatalogueSize(*value);
      if (!o.generate) {
        return fail("--generate-catalogue wants MODELSxVARIANTS (at most " +
                    std::to_string(kMaxModels) + "x" + std::to_string(kMaxVariants) + "), got " +
                    std::string(*value));
      }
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
        return fail(
            flag +
            (flag == "--file-max-connections" ? ": not a number: " : ": not a number of bytes: ") +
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
  if (!o.catalogue.empty() && o.generate) {
    return fail("--catalogue and --generate-catalogue exclude each other");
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

std::atomic<bool> quiet{false};
std::mutex log_mu;

// One line on standard error, unless the sandbox runs quietly. Safe from any thread.
void Log(std::string_view component, std::string_view line) {
  if (quiet) return;
  std::string text;
  text.reserve(component.size() + line.size() + 3);
  text.append(component).append(": ").append(line).push_back('\n');
  std::lock_guard lock(log_mu);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

services::Router::LogLine LogAs(std::string component) {
  return [component = std::move(component)](const std::string& line) { Log(component, line); };
}

// A service's requests, with the limit on their bodies and every refusal saying why in the
// envelope the services use, even where no handler ran.
void Prepare(services::Router& router, const std::string& name) {
  router.Refuse([](int status, const services::RecordedRequest& req) {
    const std::string why = std::string(Reason(status)) + ": " + req.method + " " + req.path;
    return services::Reply{
        .status = status,
        .body = services::Envelope(status, {.msg = services::Bilingual("请求被拒绝", why)})};
  });
  router.Log(LogAs(name));
}

// A server of a service on its port; nullptr after saying why it cannot listen.
std::unique_ptr<services::Server> Listen(const std::string& name, int port,
                                         std::shared_ptr<filehost::Tls> tls) {
  try {
    auto server = std::make_unique<services::Server>(services::ServerOptions{
        .name = name, .port = port, .tls = std::move(tls), .max_body = kMaxBody});
    Prepare(*server, name);
    return server;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "granary-sandbox: cannot listen on %s:%d for the %s (%s)\n", kHost, port,
                 name.c_str(), e.what());
    return nullptr;
  }
}

int Run(const Options& options) {
  quiet = options.quiet;
  services::Catalogue catalogue = services::Catalogue::BuiltIn();
  if (options.generate) {
    const auto [models, variants] = *options.generate;
    catalogue = services::Catalogue::FromRecords(services::GeneratedModels(models, variants));
  } else if (!options.catalogue.empty()) {
    auto loaded = services::Catalogue::FromFile(options.catalogue);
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

  std::shared_ptr<filehost::Tls> tls;
  if (!options.tls_cert.empty()) {
    auto made = ServerTls(options.tls_cert, options.tls_key);
    if (!made) {
      std::fprintf(stderr, "granary-sandbox: %s\n", made.error().c_str());
      return 1;
    }
    tls = *made;
  }

  // Both built-in host names may lead to one address; then one address plays both services.
  const bool shared = options.auth_port != 0 && options.auth_port == options.model_port;
  // The file host takes the model service's address (or both services', when they share one)
  // with its TLS: it answers /files/ itself and passes every other request there to the
  // services behind it, which have no socket of their own.
  services::Router behind(kMaxBody);
  Prepare(behind, shared ? "services" : "model");
  // The agent is plain HTTP whatever the services speak: that is how tarn reaches it.
  auto agent = Listen("agent", options.agent_port, nullptr);
  if (!agent) return 1;
  std::unique_ptr<services::Server> auth;
  if (!shared && !(auth = Listen("auth", options.auth_port, tls))) return 1;
  std::unique_ptr<filehost::FileHost> files;
  try {
    files = std::make_unique<filehost::FileHost>(filehost::FileHostOptions{
        .port = options.model_port, .tls = tls, .max_connections = options.file_max_connections});
  } catch (const std::exception& e) {
    std::fprintf(stderr, "granary-sandbox: cannot listen on %s:%d for the %s (%s)\n", kHost,
                 options.model_port, shared ? "services" : "model", e.what());
    return 1;
  }
  const std::string auth_url = shared ? files->url() : auth->url();

  services::LocalAgent local_agent(services::AgentConfig{
      .auth_url = options.auth_endpoint.empty() ? auth_url : options.auth_endpoint,
      .model_url = options.model_endpoint.empty() ? files->url() : options.model_endpoint,
      .node_key = options.node_key,
      .final_dir = options.final_dir,
      .sealing_key = TARN_SEALING_KEY,
      .log = LogAs("agent")});
  services::Login login(LogAs("auth"));
  for (const auto& [name, password] : options.users) login.AddUser(name, Md5Hex(password));
  services::Models models(catalogue, login.tokens(), LogAs("model"));
  local_agent.Mount(*agent);
  login.Mount(shared ? behind : *auth);
  models.Mount(behind);
  files->Resolve([&catalogue, &options](const filehost::RecordedRequest& req) {
    return FileReplyFor(catalogue, options.files, req);
  });
  files->Otherwise([&behind](const filehost::RecordedRequest& req) { return behind.Answer(req); });
  files->Log([](const std::string& line) { Log(kFilesLog, line); });
  // The addresses go out only once every service is mounted: whoever reads them may connect at
  // once.
  std::printf("agent %s\nauth %s\nmodel %s\nfiles %s/files/\n", agent->url().c_str(),
              auth_url.c_str(), files->url().c_str(), files->url().c_str());
  std::fflush(stdout);
  Log("sandbox", "serving " + std::to_string(catalogue.size()) + " models to " +
                     std::to_string(options.users.size()) + " user(s)" +
                     (tls ? " over HTTPS" : ""));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  Log("sandbox", std::string("stopping on ") + (signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
  // The servers go before the services they call: the file host first, whose connections
  // pass requests to the services behind it.
  files.reset();
  auth.reset();
  agent.reset();
  return 0;
}

}  // namespace
}  // namespace tarn::sandbox

int main(int argc, char** argv) {
  // A catalogue answer is built whole, tens of MB of it for a generated catalogue, and memory
  // fresh from the kernel is slow to touch on small machines: what an answer frees stays in
  // one heap for the next, so that the sandbox is not what a benchmarked client waits for.
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
  const auto options = tarn::sandbox::Parse(argc, argv);
  if (!options) return 2;
  return tarn::sandbox::Run(*options);
}
