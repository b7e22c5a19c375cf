// Test support for the TLS tests; see tls_test_util.h.
#include "lib/tls/tls_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "lib/net/socket.h"
#include "lib/tls/vektls_st.h"
#include "support/wait_until.h"

namespace tls_test {

// Supplies the TLS tests with RSA keys, certificates, command results, connected sockets and
// session pairs, plus a counter of socket writes. Keys sit in a static map by slot, and BITS
// matters only on a slot's first use: asking for slot 0 with 2048 after 1024 returns the 1024-bit
// key. Sockets begin in lib/net's ownership count, and session_pair releases them from it before
// the sessions take over closing them. Failures in the helpers are mostly recorded as expectations
// and do not stop the function, so its result can still reach the caller.
crypto_pk_t *shared_key(int slot, int bits) {
  struct pk_deleter {
    void operator()(crypto_pk_t *pk) const { crypto_pk_free_(pk); }
  };
  static std::map<int, std::unique_ptr<crypto_pk_t, pk_deleter>> keys;
  auto &key = keys[slot];
  if (!key) {
    key.reset(crypto_pk_new());
    EXPECT_EQ(0, crypto_pk_generate_key_with_bits(key.get(), bits));
  }
  return key.get();
}

// The caller owns the result. Subject and issuer carry the same name even when SIGNER is another
// key, so only the signature tells who issued it. A NOT_BEFORE of -3600 starts the validity one
// hour before NOW.
X509 *make_x509(crypto_pk_t *subject, crypto_pk_t *signer, time_t now,
                long not_before, long not_after) {
  X509 *x = X509_new();
  EVP_PKEY *pub = crypto_pk_get_openssl_evp_pkey_(subject, 0);
  EVP_PKEY *priv = crypto_pk_get_openssl_evp_pkey_(signer, 1);
  X509_NAME *name = X509_NAME_new();
  X509_NAME_add_entry_by_NID(
      name, NID_commonName, MBSTRING_ASC,
      reinterpret_cast<const unsigned char *>("www.example.com"), -1, -1, 0);
  // Version 2 is the encoding of X.509 v3. Signing comes last because the signature covers all the
  // fields set before it, and the chain stops at the first step that fails.
  const bool ok =
      X509_set_version(x, 2) && ASN1_INTEGER_set(X509_get_serialNumber(x), 7) &&
      X509_set_subject_name(x, name) && X509_set_issuer_name(x, name) &&
      X509_time_adj(X509_getm_notBefore(x), not_before, &now) &&
      X509_time_adj(X509_getm_notAfter(x), not_after, &now) &&
      X509_set_pubkey(x, pub) && X509_sign(x, priv, EVP_sha256());
  EXPECT_TRUE(ok);
  X509_NAME_free(name);
  EVP_PKEY_free(pub);
  EVP_PKEY_free(priv);
  return x;
}

bool is_random_host(const std::string &name, size_t min, size_t max,
                    const std::string &suffix) {
  const std::string prefix = "www.";
  if (name.size() < prefix.size() + suffix.size() ||
      name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return false;
  const std::string middle =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (middle.size() < min || middle.size() > max)
    return false;
  for (char c : middle) {
    // The digits 0, 1, 8 and 9 are not in the base32 alphabet. A dot fails as well, so the middle
    // is a single label.
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')))
      return false;
  }
  return true;
}

// The redirection is appended to the text, so in "a; b" it covers only the last command.
bool run(const std::string &cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run_output(const std::string &cmd) {
  FILE *f = popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!f)
    return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
    out.append(buf, n);
  // Output read before a failure is thrown away, so "" can mean either a failure or a command that
  // printed nothing.
  return pclose(f) == 0 ? out : "";
}

bool have_openssl_tool() {
  // The tool is looked for once per process and the answer kept.
  static const bool have = run("openssl version");
  return have;
}

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sin;
}

// A listening socket on 127.0.0.1 and its port.
int listen_loopback(uint16_t *port) {
  const int fd = vek_open_socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_GE(fd, 0);
  // Port 0 lets the kernel pick a free port, which getsockname then reports; tests running side by
  // side do not collide.
  sockaddr_in sin = loopback(0);
  socklen_t len = sizeof(sin);
  EXPECT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
  EXPECT_EQ(0, listen(fd, 4));
  EXPECT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len));
  *port = ntohs(sin.sin_port);
  return fd;
}

// Starts a non-blocking connection to PORT on 127.0.0.1.
int connect_loopback(uint16_t port) {
  const int fd = vek_open_socket_nonblocking(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  EXPECT_GE(fd, 0);
  const sockaddr_in sin = loopback(port);
  const int r = vek_connect_socket(fd, reinterpret_cast<const sockaddr *>(&sin),
                                   sizeof(sin));
  // An immediate refusal is accepted as well, because refused_socket uses this function too.
  EXPECT_TRUE(r == 0 || errno == EINPROGRESS || errno == ECONNREFUSED)
      << strerror(errno);
  return fd;
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  // Poll reports errors and hang-ups whether asked or not, so true means that something happened
  // on FD, not that EVENTS did.
  return poll(&p, 1, timeout_ms) == 1;
}

}  // namespace

socket_pair tcp_pair() {
  uint16_t port;
  const int listener = listen_loopback(&port);
  socket_pair pair;
  // Connecting before accepting works in one thread because the call does not block and the kernel
  // completes the connection through the listener's backlog.
  pair.client = connect_loopback(port);
  EXPECT_TRUE(wait_for(listener, POLLIN, 5000));
  pair.server = vek_accept_socket_nonblocking(listener, nullptr, nullptr);
  EXPECT_GE(pair.server, 0);
  EXPECT_TRUE(wait_for(pair.client, POLLOUT, 5000));
  vek_close_socket(listener);
  // Small records go out at once instead of waiting for the peer's
  // acknowledgement, so the tests see every byte that was sent.
  const int one = 1;
  for (int fd : {pair.client, pair.server})
    EXPECT_EQ(0, setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one)));
  return pair;
}

int refused_socket() {
  uint16_t port;
  // The listener is opened only to learn a port that was free a moment ago; closing it leaves
  // nobody there to accept.
  vek_close_socket(listen_loopback(&port));
  const int fd = connect_loopback(port);
  // Waits for the refusal to reach the socket, so that the caller's first use of it meets the
  // error.
  EXPECT_TRUE(wait_for(fd, POLLOUT, 5000));
  return fd;
}

session_pair::session_pair() {
  const socket_pair sockets = tcp_pair();
  // The sessions close the sockets from now on.
  vek_release_socket_ownership(sockets.client);
  vek_release_socket_ownership(sockets.server);
  client = vek_tls_new(sockets.client, 0);
  server = vek_tls_new(sockets.server, 1);
  EXPECT_NE(nullptr, client);
  EXPECT_NE(nullptr, server);
}

session_pair::~session_pair() {
  vek_tls_free(client);
  vek_tls_free(server);
}

bool session_pair::handshake() {
  int rc = VEK_TLS_WANTWRITE;
  int rs = VEK_TLS_WANTREAD;
  (void)wait_until(
      "the handshakes' end",
      [&] {
        // A side is called only while its code is negative, so one that has finished is not driven
        // again while the other catches up. The starting retry codes let both run on the first
        // pass.
        if (rc < 0)
          rc = vek_tls_handshake(client);
        if (rs < 0)
          rs = vek_tls_handshake(server);
        return (rc == VEK_TLS_DONE && rs == VEK_TLS_DONE) ||
               rc < VEK_TLS_WANTREAD || rs < VEK_TLS_WANTREAD;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  return rc == VEK_TLS_DONE && rs == VEK_TLS_DONE;
}

std::string session_pair::read_all(vek_tls_t *to, size_t len) {
  std::string out;
  char buf[16384];
  // The caller judges what came.
  (void)wait_until(
      "the reading of " + std::to_string(len) + " bytes",
      [&] {
        int r;
        // Drains all that is ready before LEN is checked, so the result can be longer than LEN. An
        // error or close ends the wait early with whatever had arrived.
        while ((r = vek_tls_read(to, buf, sizeof(buf))) > 0)
          out.append(buf, size_t(r));
        return out.size() >= len || r != VEK_TLS_WANTREAD;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  return out;
}

socket_write_counter::socket_write_counter(vek_tls_t *tls) {
  socket_ = SSL_get_wbio(tls->ssl);
  while (BIO_next(socket_)) socket_ = BIO_next(socket_);
  // The argument is stored before the callback is installed, since on_io uses it without a null
  // check; the destructor undoes the two in the opposite order.
  BIO_set_callback_arg(socket_, reinterpret_cast<char *>(this));
  BIO_set_callback_ex(socket_, on_io);
}

socket_write_counter::~socket_write_counter() {
  BIO_set_callback_ex(socket_, nullptr);
  BIO_set_callback_arg(socket_, nullptr);
}

long socket_write_counter::on_io(BIO *b, int oper, const char *, size_t, int,
                                 long, int ret, size_t *) {
  // Counts the call made after a write, and only if it succeeded, so attempts that would block are
  // left out. Several records sent in one write count once.
  if (oper == (BIO_CB_WRITE | BIO_CB_RETURN) && ret > 0)
    ++reinterpret_cast<socket_write_counter *>(BIO_get_callback_arg(b))
          ->writes_;
  // OpenSSL takes the callback's return value as the outcome of the operation, so RET must be
  // passed through unchanged.
  return ret;
}

}  // namespace tls_test
