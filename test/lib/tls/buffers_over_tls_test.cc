// The byte buffers over real sessions: a megabyte flushed from one
// buffer and read into another, with the retries the library asks for,
// and the records of one flush leaving in one socket write.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_tls.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/tls/vektls_st.h"
#include "support/wait_until.h"

namespace {

// IN holds exactly SENT; frees IN and OUT.
void expect_received_and_free(buf_t *in, buf_t *out, const std::string &sent) {
  size_t len;
  char *received = buf_extract(in, &len);
  EXPECT_TRUE(std::string(received, len) == sent);
  vek_free(received);
  buf_free(in);
  buf_free(out);
}

// Moves what SERVER can read into IN until it holds WANT bytes (bounded).
void read_until(vek_tls_t *server, buf_t *in, size_t want) {
  int failed = 0;
  EXPECT_TRUE(wait_until(
      std::to_string(want) + " bytes read",
      [&] {
        const int r = buf_read_from_tls(in, server, 65536);
        if (r < 0 && r != VEK_TLS_WANTREAD)
          failed = r;
        return failed != 0 || buf_datalen(in) >= want;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(1)));
  EXPECT_EQ(0, failed) << vek_tls_err_to_string(failed);
}

TEST(BuffersOverTls, EachFlushLeavesInOneSocketWrite) {
  tls_test::global_setup();
  ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                    tls_test::identity_key(), 7 * 86400));
  struct flush_case {
    const char *name;
    size_t bytes;
  };
  const flush_case cases[] = {
      {"one short record", 514},
      {"32 cells: a full record and a short one", 32 * 514},
      {"three records", 40000},
      {"a flush longer than the batch keeps", 100000},
  };
  for (const flush_case &c : cases) {
    SCOPED_TRACE(c.name);
    tls_test::session_pair p;
    ASSERT_TRUE(p.handshake());
    // Room for every case at once: a short write would split it.
    const int roomy = 1 << 20;
    ASSERT_EQ(0, setsockopt(p.client->socket, SOL_SOCKET, SO_SNDBUF, &roomy,
                            sizeof(roomy)));
    tls_test::socket_write_counter socket_writes(p.client);
    std::string sent(c.bytes, '\0');
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = char(i * 7 + 3);
    buf_t *out = buf_new();
    buf_t *in = buf_new();
    buf_add(out, sent.data(), sent.size());
    const int r = buf_flush_to_tls(out, p.client, buf_datalen(out));
    EXPECT_EQ(int(c.bytes), r) << vek_tls_err_to_string(r);
    EXPECT_EQ(c.bytes <= 65536 ? 1 : 2, socket_writes.writes());
    EXPECT_EQ(0u, buf_datalen(out));
    read_until(p.server, in, sent.size());
    expect_received_and_free(in, out, sent);
  }
  EXPECT_EQ(0u, ERR_peek_error());
}

TEST(BuffersOverTls, MegabyteThroughSmallSocketBuffers) {
  tls_test::global_setup();
  ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                    tls_test::identity_key(), 7 * 86400));
  tls_test::session_pair p;
  ASSERT_TRUE(p.handshake());
  // Small socket buffers make the library ask for retries.
  const int small = 65536;
  ASSERT_EQ(0, setsockopt(p.client->socket, SOL_SOCKET, SO_SNDBUF, &small,
                          sizeof(small)));
  ASSERT_EQ(0, setsockopt(p.server->socket, SOL_SOCKET, SO_RCVBUF, &small,
                          sizeof(small)));

  std::string sent;
  for (int i = 0; sent.size() < (1u << 20); ++i)
    sent += "line " + std::to_string(i) + " of the test stream\n";
  buf_t *out = buf_new();
  buf_t *in = buf_new();
  buf_add(out, sent.data(), sent.size());

  int retries = 0;
  for (int round = 0; round < 20000 && buf_datalen(in) < sent.size(); ++round) {
    if (buf_datalen(out) > 0) {
      const int r = buf_flush_to_tls(out, p.client, buf_datalen(out));
      if (r == VEK_TLS_WANTWRITE || r == VEK_TLS_WANTREAD)
        ++retries;
      else
        ASSERT_GE(r, 0) << vek_tls_err_to_string(r);
    }
    const int r = buf_read_from_tls(in, p.server, 65536);
    if (r == VEK_TLS_WANTREAD)
      usleep(100);
    else
      ASSERT_GE(r, 0) << vek_tls_err_to_string(r);
    buf_assert_ok(in);
    buf_assert_ok(out);
  }
  EXPECT_GT(retries, 0);  // the socket filled up at least once
  EXPECT_EQ(0u, buf_datalen(out));
  expect_received_and_free(in, out, sent);
  EXPECT_EQ(0u, ERR_peek_error());
}

}  // namespace
