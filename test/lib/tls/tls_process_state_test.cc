// What the TLS code does once per process: the notice naming the chosen
// group list, and the write-overhead ratio that starts at exactly 1.0. A
// binary of its own, so nothing has built a context or written before.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include <string>

#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"
#include "lib/tls/tls_context.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"

namespace {

constexpr unsigned kProcessKeyLifetime = 7 * 86400;

TEST(TlsProcessState, FirstContextAndFirstWrite) {
  tls_test::global_setup();
  EXPECT_EQ(1.0, tls_get_write_overhead_ratio());

  const bool new_library = OpenSSL_version_num() > 0x304fffffUL;
  const std::string chosen = new_library
                                 ? "?*X25519MLKEM768 / ?SecP256r1MLKEM768 / "
                                   "*P-256:?X25519:?P-224"
                                 : "P-256:X25519:P-224";
  {
    log_capture logs;
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), kProcessKeyLifetime));
    EXPECT_TRUE(
        logs.has(LOG_NOTICE, "Set list of supported TLS groups to: " + chosen))
        << logs.dump();
    // Older libraries skip the lists they cannot read, once per context.
    EXPECT_EQ(!new_library,
              logs.has(LOG_INFO,
                       "Not trying groups P-256:?X25519:?P-224 because of "
                       "OpenSSL version."));
    EXPECT_FALSE(logs.has("didn't accept group list")) << logs.dump();
  }
  {
    log_capture logs;
    ASSERT_EQ(0, vek_tls_context_init(0, tls_test::identity_key(),
                                      tls_test::identity_key(), kProcessKeyLifetime));
    EXPECT_FALSE(logs.has("Set list of supported TLS groups"))
        << logs.dump();
  }

  tls_test::session_pair p;
  ASSERT_TRUE(p.handshake());
  EXPECT_EQ(1.0, tls_get_write_overhead_ratio());
  const std::string text(1000, 't');
  ASSERT_EQ(1000, vek_tls_write(p.client, text.data(), text.size()));
  size_t n_read, n_written;
  vek_tls_get_n_raw_bytes(p.client, &n_read, &n_written);
  // Handshake, record headers and tags: more raw bytes than plain text.
  EXPECT_GT(tls_get_write_overhead_ratio(), 1.0);
  vek_tls_free_all();
}

}  // namespace
