/*
 * Puts OpenSSL behind the file host's Tls interface. ServerTls builds one context from the
 * certificate and the key, OpenSslTls makes an SSL object from it for each accepted connection,
 * and Session reads and writes through that object. Handshake, read and write share one pattern:
 * try the call, let WaitFor wait on the ServerLoop for the direction OpenSSL asks for, and try
 * again.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

namespace tarn::sandbox {
namespace {

// A handshake that has not finished by then is a client gone quiet.
constexpr int kHandshakeMs = 30000;

// Owns the SSL object but not the descriptor, which SSL_set_fd attaches without taking over its
// closing. The loop is held by reference and must outlive the session.
class Session : public filehost::Tls::Session {
 public:
  Session(SSL* ssl, int fd, const filehost::ServerLoop& loop) : ssl_(ssl), fd_(fd), loop_(loop) {}
  ~Session() override {
    SSL_shutdown(ssl_);  // a close_notify, without waiting for the peer's
    SSL_free(ssl_);
  }

  // Returns 0 only after the peer's close_notify. A connection that just ends gives -1, so a cut
  // stream can be told from a finished one.
  ssize_t Read(char* out, std::size_t n) override {
    for (;;) {
      std::size_t got = 0;
      const int rc = SSL_read_ex(ssl_, out, n, &got);
      if (rc == 1) return static_cast<ssize_t>(got);
      const int err = SSL_get_error(ssl_, rc);
      if (err == SSL_ERROR_ZERO_RETURN) return 0;
      if (!WaitFor(err, -1)) return -1;
    }
  }

  // True once OpenSSL has taken all of data. A call may accept only a part, so the view moves on
  // by put and the rest is offered again.
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      std::size_t put = 0;
      const int rc = SSL_write_ex(ssl_, data.data(), data.size(), &put);
      if (rc == 1) {
        data.remove_prefix(put);
        continue;
      }
      if (!WaitFor(SSL_get_error(ssl_, rc), -1)) return false;
    }
    return true;
  }

  // Waits for what OpenSSL needs to go on after err; false when it cannot go on.
  bool WaitFor(int err, int timeout_ms) {
    // SSL_get_error also consults the thread's error queue, so an entry left here could make a
    // later call look failed. The caller has already obtained err.
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_READ) return loop_.Wait(fd_, POLLIN, timeout_ms) == 1;
    if (err == SSL_ERROR_WANT_WRITE) return loop_.Wait(fd_, POLLOUT, timeout_ms) == 1;
    return false;
  }

 private:
  SSL* ssl_;
  int fd_;
  const filehost::ServerLoop& loop_;
};

// Owns the context. Each SSL made from it holds a reference of its own, so a session may outlast
// this object.
class OpenSslTls : public filehost::Tls {
 public:
  explicit OpenSslTls(SSL_CTX* ctx) : ctx_(ctx) {}
  ~OpenSslTls() override { SSL_CTX_free(ctx_); }

  std::unique_ptr<Session> Accept(int fd, const filehost::ServerLoop& loop) override {
    SSL* ssl = SSL_new(ctx_);
    if (ssl == nullptr) return nullptr;
    SSL_set_fd(ssl, fd);
    // The session owns ssl from before the handshake, so each return below frees it on failure.
    // The qualified name is needed because plain Session means the base's nested type inside this
    // class.
    auto session = std::make_unique<sandbox::Session>(ssl, fd, loop);
    for (;;) {
      const int rc = SSL_accept(ssl);
      if (rc == 1) return session;
      if (!session->WaitFor(SSL_get_error(ssl, rc), kHandshakeMs)) return nullptr;
    }
  }

 private:
  SSL_CTX* ctx_;
};

}  // namespace

std::expected<std::shared_ptr<filehost::Tls>, std::string> ServerTls(const std::string& cert,
                                                                      const std::string& key) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx != nullptr && SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
      SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
      SSL_CTX_check_private_key(ctx) == 1) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    return std::make_shared<OpenSslTls>(ctx);
  }
  ERR_clear_error();
  // SSL_CTX_free accepts null, so this also covers a context that could not be created.
  SSL_CTX_free(ctx);
  return std::unexpected("cannot serve HTTPS with the certificate " + cert + " and the key " + key +
                         " (unreadable, not PEM, or not a pair)");
}

}  // namespace tarn::sandbox
