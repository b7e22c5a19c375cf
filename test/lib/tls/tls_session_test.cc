// TLS sessions over TCP loopback pairs: handshake, reads and writes with
// the retry rule, certificates on both ends, keying-material export, the
// codes of closes and socket failures, and the byte accounting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "lib/net/socket.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_context_st.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/tls/vektls_st.h"
#include "lib/tls/x509_internal.h"

namespace {

using tls_test::der_of;
using tls_test::identity_key;
using tls_test::session_pair;

// Runs real client and server sessions in one process over loopback sockets and checks return
// codes, log lines, certificates and counters. The suite builds the process-wide contexts once; a
// session takes whichever context is current when it is made, so tests after a rotation run on the
// newer one. Calls do not block, so reads and handshakes that may need the peer's bytes are polled
// until a code other than a retry request appears. Where a test looks at logs, the capture starts
// after the set-up, so that it holds just the step under test.
constexpr unsigned kSessionKeyLifetime = 7 * 86400;

// A null TLS is passed straight on; StateDescriptions relies on that yielding a fixed text.
std::string state_of(vek_tls_t *tls) {
  char buf[256];
  vek_tls_get_state_description(tls, buf, sizeof(buf));
  return buf;
}

// Reads at most LEN bytes from TLS until something other than a retry
// request comes back.
int read_until_result(vek_tls_t *tls, size_t len = 4096) {
  char buf[4096];
  // Starting at the retry code makes a timeout visible: if no result comes within 30 seconds the
  // caller gets VEK_TLS_WANTREAD, which none of them expects.
  int r = VEK_TLS_WANTREAD;
  // The caller judges the result.
  (void)wait_until(
      "a TLS read result",
      [&] {
        // LEN is capped by the buffer: 10 asks for 10 bytes, 5000 would ask for 4096.
        r = vek_tls_read(tls, buf, len < sizeof(buf) ? len : sizeof(buf));
        return r != VEK_TLS_WANTREAD;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1));
  return r;
}

// Shares one set of contexts among the tests and checks after each that OpenSSL's per-thread error
// queue is empty. An entry left behind could be blamed on a later, unrelated call.
class TlsSession : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tls_test::global_setup();
    // The same RSA key serves as both identity arguments, so only one has to be generated.
    ASSERT_EQ(0, vek_tls_context_init(0, identity_key(), identity_key(),
                                      kSessionKeyLifetime));
  }
  static void TearDownTestSuite() { vek_tls_free_all(); }
  // Peeking leaves the entry in the queue, so one leftover error also fails the tests that follow
  // until something clears it.
  void TearDown() override { EXPECT_EQ(0u, ERR_peek_error()); }
};

TEST_F(TlsSession, HandshakeAndPlainText) {
  session_pair p;
  EXPECT_NE(std::string::npos, state_of(p.client).find(" in HANDSHAKE"));
  EXPECT_TRUE(vek_tls_is_server(p.server));
  EXPECT_FALSE(vek_tls_is_server(p.client));
  // The session must be reachable from its bare SSL object, which is all that an OpenSSL callback
  // receives.
  EXPECT_EQ(p.client, vek_tls_get_by_ssl(p.client->ssl));
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ("SSL negotiation finished successfully in OPEN",
            state_of(p.server));
  EXPECT_EQ(TLS1_3_VERSION, SSL_version(p.client->ssl));

  const std::string hello(100, 'h');
  EXPECT_EQ(100, vek_tls_write(p.client, hello.data(), hello.size()));
  // An empty write succeeds with 0 and is not a retry request.
  EXPECT_EQ(0, vek_tls_write(p.client, hello.data(), 0));
  // A short read leaves the rest of the record decrypted and pending.
  ASSERT_EQ(10, read_until_result(p.server, 10));
  // The client sent one 100-byte write; 10 bytes were taken, so 90 wait inside the SSL object and
  // not on the socket. Polling the socket would not show them.
  EXPECT_EQ(90, vek_tls_get_pending_bytes(p.server));
  EXPECT_EQ(std::string(90, 'h'), p.read_all(p.server, 90));
  EXPECT_EQ(0, vek_tls_get_pending_bytes(p.server));
  EXPECT_EQ(5, vek_tls_write(p.server, "reply", 5));
  EXPECT_EQ("reply", p.read_all(p.client, 5));

  // Both ends count the same raw bytes.
  size_t c_read, c_written, s_read, s_written;
  // The totals can match only because both directions have been read to the end: the server took
  // all 100 bytes and the client read up to "reply", past anything the server sent before it.
  vek_tls_get_n_raw_bytes(p.client, &c_read, &c_written);
  vek_tls_get_n_raw_bytes(p.server, &s_read, &s_written);
  EXPECT_EQ(c_written, s_read);
  EXPECT_EQ(s_written, c_read);
  EXPECT_GT(c_written, 100u);
  // A second call with no traffic in between returns zeros, because the counters report what moved
  // since the previous call and not a running total.
  vek_tls_get_n_raw_bytes(p.client, &c_read, &c_written);
  EXPECT_EQ(0u, c_read);
  EXPECT_EQ(0u, c_written);
  EXPECT_GT(tls_get_write_overhead_ratio(), 1.0);

  // The distinct starting values show that the failing call leaves its outputs alone: the first
  // must still be 1 and the last still 4.
  size_t sizes[4] = {1, 2, 3, 4};
  EXPECT_EQ(-1, vek_tls_get_buffer_sizes(p.client, &sizes[0], &sizes[1],
                                         &sizes[2], &sizes[3]));
  EXPECT_EQ(1u, sizes[0]);
  EXPECT_EQ(4u, sizes[3]);
}

// Both ends must derive the same key from the same label and context. Each key is also compared
// with the one from the row before, so the order of the rows decides which inputs are contrasted.
TEST_F(TlsSession, ExportedKeysMatch) {
  session_pair p;
  ASSERT_TRUE(p.handshake());
  struct row {
    const char *name;
    const char *label;
    const char *context;
  };
  const row rows[] = {
      {"long label", "EXPORTER FOR VEK TLS CLIENT BINDING AUTH0003", "ctx"},
      {"short label", "short", "ctx"},
      {"empty context", "EXPORTER FOR VEK TLS CLIENT BINDING AUTH0003", ""},
  };
  // Empty at first, so the inequality check starts to matter with the second row.
  std::string previous;
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    const auto *ctx = reinterpret_cast<const uint8_t *>(r.context);
    uint8_t a[VEK_TLS_EXPORTED_KEY_LEN], b[VEK_TLS_EXPORTED_KEY_LEN];
    ASSERT_EQ(0, vek_tls_export_key_material(p.client, a, ctx,
                                             strlen(r.context), r.label));
    ASSERT_EQ(0, vek_tls_export_key_material(p.server, b, ctx,
                                             strlen(r.context), r.label));
    EXPECT_EQ(0, memcmp(a, b, sizeof(a)));
    const std::string key(reinterpret_cast<char *>(a), sizeof(a));
    EXPECT_NE(previous, key);
    previous = key;
  }
  EXPECT_FALSE(vek_tls_tls13_is_disabled());
}

TEST_F(TlsSession, Certificates) {
  session_pair p;
  ASSERT_TRUE(p.handshake());
  // These two pointers are borrowed from the context and are not freed here, unlike the results of
  // vek_tls_get_peer_cert and vek_tls_get_own_cert below, which the caller must free.
  const vek_x509_cert_t *link, *id;
  ASSERT_EQ(0, vek_tls_get_my_certs(1, &link, &id));

  EXPECT_TRUE(vek_tls_peer_has_cert(p.client));
  vek_x509_cert_t *peer = vek_tls_get_peer_cert(p.client);
  ASSERT_NE(nullptr, peer);
  EXPECT_EQ(der_of(link), der_of(peer));
  vek_x509_cert_free(peer);
  EXPECT_TRUE(vek_tls_cert_matches_key(p.client, link));
  // The server proves itself with its link key, so the identity certificate, which belongs to the
  // same context, must not match.
  EXPECT_FALSE(vek_tls_cert_matches_key(p.client, id));

  vek_x509_cert_t *own = vek_tls_get_own_cert(p.server);
  ASSERT_NE(nullptr, own);
  EXPECT_EQ(der_of(link), der_of(own));
  vek_x509_cert_free(own);

  // The client presents no certificate.
  EXPECT_FALSE(vek_tls_peer_has_cert(p.server));
  EXPECT_EQ(nullptr, vek_tls_get_peer_cert(p.server));
  EXPECT_FALSE(vek_tls_cert_matches_key(p.server, link));
  EXPECT_EQ(nullptr, vek_tls_get_own_cert(p.client));
}

// Makes two separate connections, since the name is chosen per session. Even the shortest form, 4
// characters out of 32, allows 1,048,576 names, so an accidental match is unlikely.
TEST_F(TlsSession, RandomServerNames) {
  std::string names[2];
  for (std::string &name : names) {
    session_pair p;
    ASSERT_TRUE(p.handshake());
    const char *sni =
        SSL_get_servername(p.server->ssl, TLSEXT_NAMETYPE_host_name);
    ASSERT_NE(nullptr, sni);
    // The string belongs to the SSL object, which goes away with the pair at the end of this pass,
    // so it is copied.
    name = sni;
    EXPECT_TRUE(tls_test::is_random_host(name, 4, 25, ".com")) << name;
  }
  EXPECT_NE(names[0], names[1]);
}

// Ways the peer can go away, and what the next read says.
enum class peer_exit { clean_close, drop, drop_mid_record, reset };

// Ends PEER in the given way. The pointer is a reference so that what vek_tls_free does to it
// reaches the session_pair member, which the destructor passes to vek_tls_free again. A failed
// ASSERT here leaves only this function; the calling test carries on.
void end_peer(vek_tls_t *&peer, peer_exit how) {
  const int fd = peer->socket;
  // Take in what the other side sent after its handshake: closing a socket
  // with unread bytes resets the connection instead of ending it.
  char buf[512];
  // UNREAD starts at 1 so that a failing ioctl, which also ends the wait, is caught by the check
  // for 0 below.
  int unread = 1, read = VEK_TLS_WANTREAD;
  ASSERT_TRUE(wait_until(
      "the taking in of every byte sent",
      [&] {
        read = vek_tls_read(peer, buf, sizeof(buf));
        return read != VEK_TLS_WANTREAD ||
               ioctl(fd, FIONREAD, &unread) != 0 || unread == 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(10)));
  ASSERT_EQ(VEK_TLS_WANTREAD, read);
  ASSERT_EQ(0, unread);
  switch (how) {
    case peer_exit::clean_close:
      // A result of 0 means that our close_notify went out and the other side's has not come. The
      // session and its socket stay open until the pair is destroyed, so the reader sees the alert
      // and not the end of the connection.
      ASSERT_EQ(0, SSL_shutdown(peer->ssl));  // close_notify sent
      return;
    case peer_exit::drop:
      vek_tls_free(peer);
      return;
    // The literal is split in two because a hex escape takes in every hex digit that follows:
    // joined up, "\x40abcdef" would be read as one oversized escape.
    case peer_exit::drop_mid_record: {
      // The header of an application-data record and a few of its bytes.
      const char partial[] =
          "\x17\x03\x03\x00\x40"
          "abcdefgh";
      // Sends 13 bytes, 5 of header and 8 of body, though the length field 0x0040 announces 64.
      // They go straight to the descriptor, past the SSL object, so the reader is left waiting
      // inside a record.
      ASSERT_EQ(ssize_t(sizeof(partial) - 1),
                write(fd, partial, sizeof(partial) - 1));
      vek_tls_free(peer);
      return;
    }
    case peer_exit::reset: {
      // Lingering switched on with a time of zero makes close send a reset instead of an orderly
      // end. It has to be set before vek_tls_free, which closes the socket.
      const linger l{1, 0};
      ASSERT_EQ(0, setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l)));
      vek_tls_free(peer);
      return;
    }
  }
}

TEST_F(TlsSession, CloseAndDropCodes) {
  struct row {
    const char *name;
    peer_exit how;
    int code;
    const char *log;
  };
  const row rows[] = {
      {"clean close", peer_exit::clean_close, VEK_TLS_CLOSE,
       "read returned r=0; TLS is closed"},
      {"dropped", peer_exit::drop, VEK_TLS_ERROR_UNEXPECTED_CLOSE,
       "TLS error: unexpected close while reading"},
      {"dropped mid-record", peer_exit::drop_mid_record,
       VEK_TLS_ERROR_UNEXPECTED_CLOSE,
       "TLS error: unexpected close while reading"},
      {"reset", peer_exit::reset, VEK_TLS_ERROR_CONNRESET,
       "TLS error: <syscall error while reading> (errno=104"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    session_pair p;
    ASSERT_TRUE(p.handshake());
    end_peer(p.client, r.how);
    // Opened after the peer has gone, so that only the server's read is captured; the severity
    // loop below would otherwise judge the handshake's messages too.
    log_capture logs;
    EXPECT_EQ(r.code, read_until_result(p.server));
    EXPECT_TRUE(logs.has(r.log)) << logs.dump();
    for (const auto &e : logs.all())
      EXPECT_EQ(LOG_DEBUG, e.severity) << e.msg;
    // Only the clean close is expected to move the session to the closed state; the other rows are
    // judged by code and log line.
    if (r.code == VEK_TLS_CLOSE) {
      EXPECT_EQ(VEK_TLS_ST_CLOSED, p.server->state);
      EXPECT_NE(std::string::npos, state_of(p.server).find(" in CLOSED"));
    }
  }
}

TEST_F(TlsSession, PlainHttpToServer) {
  const tls_test::socket_pair sockets = tls_test::tcp_pair();
  // Only the server's descriptor is handed over. The client stays a bare socket in lib/net's count
  // and is closed with vek_close_socket at the end.
  vek_release_socket_ownership(sockets.server);
  vek_tls_t *server = vek_tls_new(sockets.server, 1);
  ASSERT_NE(nullptr, server);
  vek_tls_set_logged_address(server, "127.0.0.1:4000");
  const char request[] = "GET /vek/server/authority HTTP/1.0\r\n\r\n";
  ASSERT_EQ(ssize_t(sizeof(request) - 1),
            write_all_to_socket(sockets.client, request, sizeof(request) - 1));
  log_capture logs;
  int r = VEK_TLS_WANTREAD;
  EXPECT_TRUE(wait_until(
      "the handshake's end",
      [&] {
        r = vek_tls_handshake(server);
        return r != VEK_TLS_WANTREAD;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1)));
  EXPECT_EQ(VEK_TLS_ERROR_MISC, r);
  EXPECT_TRUE(logs.has(LOG_INFO,
                       "TLS error while handshaking with 127.0.0.1:4000: "
                       "http request (in SSL routines:"))
      << logs.dump();
  // Severities are numbered as in syslog, larger meaning quieter, so this rejects anything louder
  // than info: a stray web request must not fill the log.
  for (const auto &e : logs.all())
    EXPECT_GE(e.severity, LOG_INFO) << e.msg;
  EXPECT_STREQ("http request", vek_tls_get_last_error_msg(server));
  vek_tls_free(server);
  vek_close_socket(sockets.client);
}

// A peer that answers with something other than TLS fails the handshake.
TEST_F(TlsSession, ClientHandshakeWithNonTlsPeer) {
  const tls_test::socket_pair sockets = tls_test::tcp_pair();
  vek_release_socket_ownership(sockets.client);
  vek_tls_t *client = vek_tls_new(sockets.client, 0);
  ASSERT_NE(nullptr, client);
  const char reply[] = "HTTP/1.0 400 Bad request\r\n\r\n";
  ASSERT_EQ(ssize_t(sizeof(reply) - 1),
            write_all_to_socket(sockets.server, reply, sizeof(reply) - 1));
  log_capture logs;
  // Starts at a retry code because a client may be asked to wait for either direction. The loop
  // goes on while R lies from VEK_TLS_WANTREAD up to -1, which holds both retry codes; lower
  // values are errors.
  int r = VEK_TLS_WANTWRITE;
  EXPECT_TRUE(wait_until(
      "the handshake's end",
      [&] {
        r = vek_tls_handshake(client);
        return r < VEK_TLS_WANTREAD || r >= 0;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1)));
  EXPECT_EQ(VEK_TLS_ERROR_MISC, r);
  EXPECT_TRUE(logs.has(LOG_INFO,
                       "TLS error while handshaking: wrong version "
                       "number (in SSL routines:"))
      << logs.dump();
  vek_tls_free(client);
  vek_close_socket(sockets.server);
}

TEST_F(TlsSession, RefusedConnection) {
  const int fd = tls_test::refused_socket();
  vek_release_socket_ownership(fd);
  vek_tls_t *client = vek_tls_new(fd, 0);
  ASSERT_NE(nullptr, client);
  log_capture logs;
  // One call is enough, since refused_socket has already waited for the refusal to arrive.
  EXPECT_EQ(VEK_TLS_ERROR_CONNREFUSED, vek_tls_handshake(client));
  EXPECT_TRUE(logs.has(LOG_INFO,
                       "TLS error: <syscall error while "
                       "handshaking> (errno=111"))
      << logs.dump();
  vek_tls_free(client);
}

// Writes CHUNK-sized pieces from CLIENT until the library asks for a retry
// (the server reads nothing meanwhile); the bytes accepted.
size_t fill_until_retry(vek_tls_t *client, const std::string &chunk) {
  size_t sent = 0;
  // The bound keeps a socket that never fills from hanging the test: with 8000-byte chunks it
  // allows 800 MB.
  for (int i = 0; i < 100000; ++i) {
    const int r = vek_tls_write(client, chunk.data(), chunk.size());
    if (r < 0) {
      EXPECT_EQ(VEK_TLS_WANTWRITE, r);
      // The chunk that met the retry is not counted in SENT, though part of its record may already
      // be on the wire.
      return sent;
    }
    sent += size_t(r);
  }
  ADD_FAILURE() << "the socket never filled";
  return sent;
}

TEST_F(TlsSession, WriteRetryRule) {
  session_pair p;
  ASSERT_TRUE(p.handshake());
  const std::string chunk(8000, 'w');
  const size_t sent = fill_until_retry(p.client, chunk);
  // The session remembers the size of the refused write, 8000, as the least that the next write
  // must offer.
  EXPECT_EQ(int(chunk.size()), vek_tls_get_forced_write_size(p.client));

  // Room again; the retry offers more bytes from another buffer.
  EXPECT_EQ(sent, p.read_all(p.server, sent).size());
  const std::string longer = chunk + std::string(100, 'w');
  int r = VEK_TLS_WANTWRITE;
  for (int i = 0; i < 5000 && r == VEK_TLS_WANTWRITE; ++i)
    r = vek_tls_write(p.client, longer.data(), longer.size());
  // Of the 8100 bytes offered only 8000 are reported, because the retry finishes the record
  // already encrypted from the first attempt. The extra 100 would need a write of their own.
  EXPECT_EQ(int(chunk.size()), r);
  EXPECT_EQ(0, vek_tls_get_forced_write_size(p.client));
  EXPECT_EQ(chunk, p.read_all(p.server, chunk.size()));
}

TEST_F(TlsSession, ShortRetryIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  session_pair p;
  ASSERT_TRUE(p.handshake());
  const std::string chunk(8000, 'w');
  fill_until_retry(p.client, chunk);
  // The retry offers 7999 bytes where 8000 are owed. The threadsafe style runs the test again in a
  // new process, so the handshake and the filling happen there too. Logging is sent to descriptor
  // 2 because the expected text is matched against the child's stderr.
  EXPECT_DEATH(
      {
        log_severity_list_t sev;
        set_log_severity_config(LOG_ERR, LOG_ERR, &sev);
        add_stream_log(&sev, "<stderr>", 2);
        vek_tls_write(p.client, chunk.data(), chunk.size() - 1);
      },
      "Assertion n >= size_t\\(tls->wantwrite_n\\) failed");
}

TEST_F(TlsSession, SessionKeepsItsContextAcrossRotation) {
  session_pair p;
  vek_tls_context_t *old_server = vek_tls_context_get(1);
  // One reference is the process-wide one and the other is held by the pair's server session, so
  // no other server session may be alive here.
  EXPECT_EQ(2, old_server->refcnt);
  ASSERT_EQ(
      0, vek_tls_context_init(0, identity_key(), identity_key(), kSessionKeyLifetime));
  // The addresses can be compared because the old context is still alive, so the new one cannot
  // reuse its memory.
  EXPECT_NE(old_server, vek_tls_context_get(1));
  EXPECT_EQ(1, old_server->refcnt);  // only the session holds it now
  ASSERT_TRUE(p.handshake());
  const vek_x509_cert_t *new_link, *id;
  ASSERT_EQ(0, vek_tls_get_my_certs(1, &new_link, &id));
  EXPECT_FALSE(vek_tls_cert_matches_key(p.client, new_link));
  // OLD_SERVER may be read here only because the pair still holds its reference; once the session
  // is freed the pointer dangles.
  EXPECT_TRUE(vek_tls_cert_matches_key(p.client, old_server->my_link_cert));
}

TEST_F(TlsSession, ReleasedSocketStaysOpen) {
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "released" : "kept");
    session_pair p;
    const int fd = p.client->socket;
    if (release)
      vek_tls_release_socket(p.client);
    vek_tls_free(p.client);
    // Asking for the descriptor's flags fails once it is closed. Nothing may open a descriptor
    // between the free and this check, or the number could be in use again.
    EXPECT_EQ(release, fcntl(fd, F_GETFD) != -1);
    if (release)
      close(fd);
  }
  // Releasing a null session must be harmless.
  vek_tls_release_socket(nullptr);
}

TEST_F(TlsSession, StateDescriptions) {
  session_pair p;
  // Indexed by the numeric state, so the order must follow vek_tls_state_t. Index 7 stands for a
  // value with no description of its own.
  const char *suffixes[] = {" in HANDSHAKE",
                            " in OPEN",
                            " in GOTCLOSE",
                            " in SENTCLOSE",
                            " in CLOSED",
                            " in RENEGOTIATE",
                            "",
                            " in unknown TLS state"};
  // Taken once, since no handshake step runs in the loop and OpenSSL's part of the text stays the
  // same.
  const std::string base = SSL_state_string_long(p.client->ssl);
  for (int state = 0; state < 8; ++state) {
    SCOPED_TRACE(state);
    p.client->state = vek_tls_state_t(state);
    EXPECT_EQ(base + suffixes[state], state_of(p.client));
  }
  // Put back so that the pair is destroyed in the state it really is in.
  p.client->state = VEK_TLS_ST_HANDSHAKE;
  EXPECT_EQ("(No SSL object)", state_of(nullptr));
  char small[8];
  EXPECT_EQ(-1, vek_tls_get_state_description(p.client, small, sizeof(small)));

  log_capture logs;
  EXPECT_EQ(nullptr, vek_tls_get_last_error_msg(nullptr));
  EXPECT_EQ(nullptr, vek_tls_get_last_error_msg(p.client));
}

}  // namespace
