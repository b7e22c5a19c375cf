// The Extended ORPort: the cookie file, the authentication handshake and
// the command phase of a connection on one end of a socket pair, fed
// through its input buffer and read from its output buffer, and the
// hand-over to an ordinary OR connection.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/loop_fixture.h"
#include "core/or/orconn_messages.h"
#include "core/or/channel/connection_or.h"
#include "core/or/sched/scheduler.h"
#include "core/or/channel/or_connection_st.h"
#include "feature/relay/ext_orport.h"
#include "lib/buf/buffers.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/time/compat_time.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"
#include "support/relay_keys_env.h"
#include "support/temp_dir.h"

namespace {

// The path comes back as a fresh allocation that the caller frees, or null when neither a
// configured path nor a data directory is known. An empty configured path counts as unset, so ""
// with /var/lib/vek gives the default name inside that directory.
TEST(ExtOrCookieFile, ConfiguredPathElseDataDirectory) {
  struct row_t {
    const char *name;
    const char *configured, *datadir, *expected;
  };
  const row_t rows[] = {
      {"configured", "/run/vek/ext_cookie", "/var/lib/vek",
       "/run/vek/ext_cookie"},
      {"empty means default", "", "/var/lib/vek",
       "/var/lib/vek/extended_orport_auth_cookie"},
      {"default", nullptr, "/var/lib/vek",
       "/var/lib/vek/extended_orport_auth_cookie"},
      {"no directory known", nullptr, nullptr, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    or_options_t options{};
    // The options struct lives on the stack and is only read here, so its fields can point at
    // string literals; nothing may free them.
    options.ExtORPortCookieAuthFile = const_cast<char *>(row.configured);
    options.DataDirectory_ = const_cast<char *>(row.datadir);
    char *fname = get_ext_or_auth_cookie_file_name(&options);
    if (row.expected) {
      EXPECT_STREQ(row.expected, fname);
    } else {
      EXPECT_EQ(nullptr, fname);
    }
    vek_free(fname);
  }
}

// Builds a string from byte values, zeros included, which a plain C string literal would cut
// short: bytes({1, 0}) is two bytes long.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list)
    out += char(b);
  return out;
}

// A command frame.
std::string frame(uint16_t command, const std::string &body) {
  // Command and body length are both 16 bits, high byte first. For example, frame(0x0003, "x")
  // yields 00 03 00 01 78, and an empty body gives a bare four-byte header.
  return bytes({command >> 8, command & 0xff, int(body.size() >> 8),
                int(body.size() & 0xff)}) +
         body;
}

// Computes either side's handshake hash; the two sides differ only in the label, the nonce order
// stays client then server. The key is the cookie held at the time of the call, so the cookie must
// be initialised first.
std::string hmac(const std::string &label, const std::string &client_nonce,
                 const std::string &server_nonce) {
  const std::string msg = label + client_nonce + server_nonce;
  char out[DIGEST256_LEN];
  crypto_hmac_sha256(out, reinterpret_cast<const char *>(ext_or_auth_cookie()),
                     EXT_OR_PORT_AUTH_COOKIE_LEN, msg.data(), msg.size());
  // The explicit length keeps zero bytes that may occur inside the digest.
  return std::string(out, sizeof(out));
}

// Tests push bytes straight into the input buffer and call the handler themselves, so no data
// passes through the socket pair. The connection starts with authentication begun and the offered
// types 01 00 waiting in its output buffer, which a test has to drain before it checks later
// output.
class ExtOrTest : public LoopTest {
 protected:
  void SetUp() override {
    LoopTest::SetUp();
    ASSERT_EQ(0, crypto_early_init());
    seen.clear();
    ASSERT_EQ(0, vek_mainloop_connect_pubsub(orconn_builder_with_recorder()));
    vek_mainloop_connect_pubsub_events();
    // With immediate delivery a status message is in the recorder as soon as it is published, so a
    // test can look for it without running the loop.
    ASSERT_EQ(0, vek_mainloop_set_delivery_strategy("orconn",
                                                    DELIVERY_IMMEDIATE));
    or_options_t *options = get_options_mutable();
    // The data directory has to be set before the cookie is initialised, since the default cookie
    // file is written there.
    options->DataDirectory_ = vek_strdup(dir.path().c_str());
    ASSERT_EQ(0, init_ext_or_cookie_authentication(true));
    int fds[2];
    ASSERT_EQ(0, vek_socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    conn = or_connection_new(CONN_TYPE_EXT_OR, AF_UNIX);
    set_socket_nonblocking(fds[0]);
    conn->base_.s = fds[0];
    conn->base_.address = vek_strdup("127.0.0.1");  // as when accepted
    vek_addr_parse(&conn->base_.addr, "127.0.0.1");
    peer = fds[1];
    connection_add(&conn->base_);
    ASSERT_EQ(0, connection_ext_or_start_auth(conn));
  }
  // Table tests call this and then SetUp between rows, so it has to leave nothing behind that
  // would disturb a second set-up: the peer socket is closed and the cookie forgotten.
  void TearDown() override {
    LoopTest::TearDown();
    vek_mainloop_disconnect_pubsub();
    vek_close_socket(peer);
    ext_orport_free_all();
  }
  // BYTES arrive in one read; the handler's result.
  int feed(const std::string &in) {
    // Whatever the handler does not consume stays in the buffer, so a message can be split over
    // several calls.
    buf_add(conn->base_.inbuf, in.data(), in.size());
    return connection_ext_or_process_inbuf(conn);
  }
  // What the connection has written and not yet sent (then forgotten).
  std::string output() {
    std::string out = buf_contents(conn->base_.outbuf);
    buf_drain(conn->base_.outbuf, out.size());
    return out;
  }
  // The proxy's side of a successful handshake.
  void authenticate() {
    // Expects the offered types still unread, so a test must not call output() before this.
    ASSERT_EQ(bytes({1, 0}), output());
    const std::string client_nonce(32, 'c');
    ASSERT_EQ(0, feed(bytes({1}) + client_nonce));
    const std::string reply = output();
    // The reply is a 32-byte server hash followed by the 32-byte server nonce; the client's own
    // hash needs that nonce, so it can only be computed now.
    ASSERT_EQ(64u, reply.size());
    const std::string server_nonce = reply.substr(32);
    ASSERT_EQ(hmac(EXT_OR_PORT_AUTH_SERVER_LABEL, client_nonce, server_nonce),
              reply.substr(0, 32));
    ASSERT_EQ(0, feed(hmac(EXT_OR_PORT_AUTH_CLIENT_LABEL, client_nonce,
                           server_nonce)));
    ASSERT_EQ(bytes({1}), output());
    ASSERT_EQ(EXT_OR_CONN_STATE_OPEN, conn->base_.state);
  }
  bool marked() const { return conn->base_.marked_for_close; }

  log_capture logs;
  temp_dir dir;
  or_connection_t *conn = nullptr;
  int peer = -1;
};

TEST_F(ExtOrTest, CookieFileHoldsTheHeaderAndTheCookie) {
  const std::string path = dir.sub("extended_orport_auth_cookie");
  FILE *f = fopen(path.c_str(), "rb");
  ASSERT_NE(nullptr, f);
  // Larger than the expected 64 bytes, so that a file that is too long shows up in the count.
  char buf[100];
  const size_t n = fread(buf, 1, sizeof(buf), f);
  fclose(f);
  ASSERT_EQ(64u, n);
  EXPECT_EQ(std::string(EXT_OR_PORT_AUTH_COOKIE_HEADER), std::string(buf, 32));
  EXPECT_EQ(0, memcmp(buf + 32, ext_or_auth_cookie(), 32));
  struct stat st;
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(ExtOrTest, GroupReadableCookieFileAtTheConfiguredPath) {
  or_options_t *options = get_options_mutable();
  options->ExtORPortCookieAuthFile = vek_strdup(dir.sub("cookie").c_str());
  options->ExtORPortCookieAuthFileGroupReadable = 1;
  // SetUp has already made a cookie under the default path; dropping it makes the next call start
  // afresh with the new options.
  ext_orport_free_all();
  ASSERT_EQ(0, init_ext_or_cookie_authentication(true));
  struct stat st;
  ASSERT_EQ(0, stat(dir.sub("cookie").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 0777);
  EXPECT_EQ(64, st.st_size);
  // Disabled, the cookie is forgotten and the file stays.
  ASSERT_EQ(0, init_ext_or_cookie_authentication(false));
  EXPECT_EQ(nullptr, ext_or_auth_cookie());
  EXPECT_EQ(0, stat(dir.sub("cookie").c_str(), &st));
}

TEST_F(ExtOrTest, HandshakeAndCommandsRecordTheClient) {
  authenticate();
  ASSERT_EQ(0, feed(frame(EXT_OR_CMD_TB_USERADDR, "198.51.100.7:4321") +
                    frame(EXT_OR_CMD_TB_TRANSPORT, "obfs4") +
                    frame(EXT_OR_CMD_TB_DONE, "")));
  // The answer is command 0x1000 with a zero-length body.
  EXPECT_EQ(bytes({0x10, 0x00, 0, 0}), output());
  EXPECT_EQ(EXT_OR_CONN_STATE_FLUSHING, conn->base_.state);
  EXPECT_STREQ("198.51.100.7", conn->base_.address);
  EXPECT_EQ(4321, conn->base_.port);
  EXPECT_EQ(0u, conn->base_.rate_limit_as_remote);
  EXPECT_STREQ("obfs4", conn->ext_or_transport_name);
  EXPECT_FALSE(marked());
}

TEST_F(ExtOrTest, HashInTwoSegmentsIsAcceptedOnceComplete) {
  output();
  const std::string client_nonce(32, 'n');
  // The type byte and 10 of the 32 nonce bytes: the handler returns 0 and writes nothing until the
  // other 22 arrive.
  ASSERT_EQ(0, feed(bytes({1}) + client_nonce.substr(0, 10)));
  EXPECT_EQ("", output());
  ASSERT_EQ(0, feed(client_nonce.substr(10)));
  const std::string reply = output();
  ASSERT_EQ(64u, reply.size());
  const std::string hash =
      hmac(EXT_OR_PORT_AUTH_CLIENT_LABEL, client_nonce, reply.substr(32));
  ASSERT_EQ(0, feed(hash.substr(0, 16)));
  EXPECT_EQ("", output());
  ASSERT_EQ(0, feed(hash.substr(16)));
  EXPECT_EQ(bytes({1}), output());
}

TEST_F(ExtOrTest, HandshakeFailures) {
  struct row_t {
    const char *name;
    std::string in;
    // Only checked for being empty or not; the text itself is never compared with the output.
    std::string answer;  // after the offered types
  };
  const row_t rows[] = {
      {"auth type 2", bytes({2}), ""},
      {"wrong hash", bytes({1}) + std::string(32, 'c') + std::string(32, 0),
       "reply then 0x00"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // The framework has already set up one connection, so each row first discards the current one
    // and then builds its own.
    TearDown();
    SetUp();
    ASSERT_EQ(bytes({1, 0}), output());
    EXPECT_EQ(-1, feed(row.in));
    EXPECT_TRUE(marked());
    const std::string out = output();
    if (row.answer.empty()) {
      EXPECT_EQ("", out);
    } else {
      // The 64-byte server reply plus one status byte, 0 for failure where a good hash gets 1. The
      // connection is held open until flushed so that this byte can still reach the client.
      ASSERT_EQ(65u, out.size());
      EXPECT_EQ('\0', out[64]);
      EXPECT_TRUE(conn->base_.hold_open_until_flushed);
      EXPECT_TRUE(logs.has(LOG_WARN, "Incorrect client hash. Authentication "
                                     "failed."));
    }
  }
}

TEST_F(ExtOrTest, NoCookieIsABugAndCloses) {
  ext_orport_free_all();
  output();
  // Has to be set before the feed that triggers the bug report.
  expect_bug_ = true;
  EXPECT_EQ(-1, feed(bytes({1}) + std::string(32, 'c')));
  EXPECT_TRUE(marked());
  EXPECT_TRUE(logs.has(LOG_WARN, "authentication cookie was not set"));
}

TEST_F(ExtOrTest, CommandEdgeCases) {
  struct row_t {
    const char *name;
    std::string in;
    int result;
    const char *transport;  // after DONE; null: not done
    const char *log;        // expected in the log, or null
  };
  // Bodies with a NUL are built with an explicit length (7 + 1 + 2 = 10 for the address), or they
  // would end at the NUL. The transport name recorded when none was given is written with an
  // escaped question mark, because the plain spelling contains a trigraph.
  const row_t rows[] = {
      {"no transport", frame(EXT_OR_CMD_TB_DONE, ""), 0, "<?\?>", nullptr},
      {"second transport wins",
       frame(EXT_OR_CMD_TB_TRANSPORT, "a") +
           frame(EXT_OR_CMD_TB_TRANSPORT, "b") + frame(EXT_OR_CMD_TB_DONE, ""),
       0, "b", nullptr},
      {"unknown command ignored",
       frame(0x0003, "x") + frame(EXT_OR_CMD_TB_DONE, ""), 0, "<?\?>",
       "Got Extended ORPort command we don't recognize (3)."},
      {"bytes after done", frame(EXT_OR_CMD_TB_DONE, "") + "x", -1, nullptr,
       nullptr},
      {"nul in useraddr",
       frame(EXT_OR_CMD_TB_USERADDR, std::string("1.2.3.4\0:5", 10)), -1,
       nullptr, "Unexpected NUL in ExtORPort UserAddr"},
      {"useraddr without port",
       frame(EXT_OR_CMD_TB_USERADDR, "1.2.3.4") + frame(EXT_OR_CMD_TB_DONE, ""),
       0, "<?\?>", "gave us an empty port"},
      {"bad useraddr", frame(EXT_OR_CMD_TB_USERADDR, "nowhere:80"), -1,
       nullptr, nullptr},
      {"nul in transport",
       frame(EXT_OR_CMD_TB_TRANSPORT, std::string("ob\0fs", 5)), -1, nullptr,
       "Unexpected NUL in ExtORPort Transport"},
      {"transport not an identifier",
       frame(EXT_OR_CMD_TB_TRANSPORT, "obfs-4"), -1, nullptr, nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    authenticate();
    EXPECT_EQ(row.result, feed(row.in));
    // A negative result and being marked for close go together in every row; an ignored command or
    // a missing port does neither.
    EXPECT_EQ(row.result < 0, marked());
    if (row.transport) {
      EXPECT_EQ(EXT_OR_CONN_STATE_FLUSHING, conn->base_.state);
      EXPECT_STREQ(row.transport, conn->ext_or_transport_name);
    }
    if (row.log) {
      EXPECT_TRUE(logs.has(row.log));
    }
  }
}

// The address is taken over as soon as its command is read, before any DONE. The brackets are
// stripped and the port stays 0.
TEST_F(ExtOrTest, UseraddrWithoutPortKeepsTheAddress) {
  authenticate();
  ASSERT_EQ(0, feed(frame(EXT_OR_CMD_TB_USERADDR, "[2001:db8::1]")));
  EXPECT_STREQ("2001:db8::1", conn->base_.address);
  EXPECT_EQ(0, conn->base_.port);
}

TEST_F(ExtOrTest, AfterOkayTheConnectionBecomesAnInboundOrConnection) {
  monotime_init();  // the new channel's scheduler reads the clock
  relay_keys_env keys;
  ASSERT_TRUE(keys.ok());
  or_options_t *options = get_options_mutable();
  options->Schedulers_ = smartlist_new();
  // The int is constructed in vek_malloc memory, so it must be released with vek_free and not with
  // delete.
  smartlist_add(options->Schedulers_,
                new (vek_malloc(sizeof(int))) int(SCHEDULER_VANILLA));
  scheduler_init();
  authenticate();
  ASSERT_EQ(0, feed(frame(EXT_OR_CMD_TB_USERADDR, "203.0.113.9:5000") +
                    frame(EXT_OR_CMD_TB_TRANSPORT, "obfs4") +
                    frame(EXT_OR_CMD_TB_DONE, "")));
  // Called by hand because no loop pass runs here to flush the OKAY. The same connection object
  // changes type in place, so conn stays valid and keeps its transport name.
  EXPECT_EQ(0, connection_ext_or_finished_flushing(conn));
  EXPECT_EQ(CONN_TYPE_OR, conn->base_.type);
  EXPECT_EQ(OR_CONN_STATE_TLS_HANDSHAKING, conn->base_.state);
  EXPECT_NE(nullptr, conn->tls);
  EXPECT_STREQ("obfs4", conn->ext_or_transport_name);
  EXPECT_NE(seen.end(),
            std::find(seen.begin(), seen.end(),
                      "status " + std::to_string(OR_CONN_EVENT_NEW) + " 0"));
  connection_or_close_for_error(conn, 0);  // through its channel
  mainloop_schedule_postloop_cleanup();
  // Closing takes some loop passes; the limit of ten keeps a connection that never goes away from
  // hanging the test. The scheduler is freed only after this, and conn must not be used any more.
  for (int i = 0; i < 10 && smartlist_len(get_connection_array()); ++i)
    run_pass();
  scheduler_free_all();
}

// The connection is still authenticating, with only the offered types written, so a finished flush
// must not turn it into an OR connection.
TEST_F(ExtOrTest, FlushingBeforeTheOkayChangesNothing) {
  EXPECT_EQ(0, connection_ext_or_finished_flushing(conn));
  EXPECT_EQ(CONN_TYPE_EXT_OR, conn->base_.type);
}

}  // namespace
