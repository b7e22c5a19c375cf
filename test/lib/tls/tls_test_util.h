// Test support for the TLS tests: library set-up with logging, shared RSA
// keys (generation is slow under the sanitizers), certificates with chosen
// validity windows and their DER bytes, the openssl command-line tool, and
// TCP loopback pairs of sessions pumped without blocking, and a count of
// a session's socket writes.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

#include <csignal>
#include <ctime>
#include <string>

#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/log/log.h"
#include "lib/tls/vektls.h"
#include "lib/tls/x509.h"

namespace tls_test {

// Brings logging and the crypto library up once; ignores SIGPIPE, which a
// write to a socket the peer dropped would otherwise raise.
inline void global_setup() {
  static const bool done = [] {
    signal(SIGPIPE, SIG_IGN);
    init_logging(1);
    return crypto_early_init() == 0;
  }();
  ASSERT_TRUE(done);
}

// A shared RSA key of BITS bits per slot, made on first use; never freed.
crypto_pk_t *shared_key(int slot, int bits);
inline crypto_pk_t *identity_key() { return shared_key(0, 1024); }

// A certificate for SUBJECT's key signed with SIGNER's, valid from
// NOW + NOT_BEFORE to NOW + NOT_AFTER (seconds, may be negative).
X509 *make_x509(crypto_pk_t *subject, crypto_pk_t *signer, time_t now,
                long not_before, long not_after);

// The DER encoding CERT holds, as bytes.
inline std::string der_of(const vek_x509_cert_t *cert) {
  const uint8_t *der;
  size_t len;
  vek_x509_cert_get_der(cert, &der, &len);
  return std::string(reinterpret_cast<const char *>(der), len);
}

// Whether NAME is "www." + MIN..MAX lower-case base32 characters + SUFFIX.
bool is_random_host(const std::string &name, size_t min, size_t max,
                    const std::string &suffix);

// Runs CMD with its output discarded; true when it exits with 0.
bool run(const std::string &cmd);
// CMD's standard output, or "" when it fails.
std::string run_output(const std::string &cmd);
bool have_openssl_tool();

// Two ends of a TCP connection over 127.0.0.1, non-blocking, counted as
// owned by lib/net until handed over.
struct socket_pair {
  int client = -1;
  int server = -1;
};
socket_pair tcp_pair();
// A socket connected (without blocking) to a port nobody listens on.
int refused_socket();

// A client and a server session over a TCP pair made from the current
// contexts. The sessions own their sockets.
struct session_pair {
  vek_tls_t *client = nullptr;
  vek_tls_t *server = nullptr;
  session_pair();
  ~session_pair();
  session_pair(const session_pair &) = delete;
  session_pair &operator=(const session_pair &) = delete;

  // Drives both handshakes until both are done or one fails (or nothing
  // moves for a while). True when both are open.
  bool handshake();
  // Reads from TO whatever FROM has sent until LEN bytes arrived or the
  // read fails; the bytes read.
  std::string read_all(vek_tls_t *to, size_t len);
};

// Counts the writes that move bytes on TLS's socket (the last BIO of its
// write chain) while it lives; TLS must outlive it.
class socket_write_counter {
 public:
  explicit socket_write_counter(vek_tls_t *tls);
  ~socket_write_counter();
  socket_write_counter(const socket_write_counter &) = delete;
  socket_write_counter &operator=(const socket_write_counter &) = delete;
  int writes() const { return writes_; }

 private:
  static long on_io(BIO *b, int oper, const char *, size_t, int, long,
                    int ret, size_t *);
  BIO *socket_;
  int writes_ = 0;
};

}  // namespace tls_test
