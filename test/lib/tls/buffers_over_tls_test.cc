// The byte buffers over real sessions: a megabyte flushed from one
// buffer and read into another, with the retries the library asks for.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_tls.h"
#include "lib/malloc/malloc.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/tls/vektls_st.h"

namespace {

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
  size_t len;
  char *received = buf_extract(in, &len);
  EXPECT_TRUE(std::string(received, len) == sent);
  vek_free(received);
  buf_free(in);
  buf_free(out);
  EXPECT_EQ(0u, ERR_peek_error());
}

}  // namespace
