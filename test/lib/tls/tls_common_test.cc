// Library set-up, result-code texts, errno mapping, and the draining of
// library errors into log lines (with the quiet reasons logged at info).
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <string>

#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/temp_dir.h"
#include "lib/tls/tls_test_util.h"
#include "lib/tls/vektls.h"
#include "lib/tls/vektls_st.h"

namespace {

class TlsCommon : public ::testing::Test {
 protected:
  void SetUp() override {
    tls_test::global_setup();
    vek_tls_init();
  }
  // OpenSSL's error queue belongs to the thread and outlives a test, so leftovers would show up in
  // the next test's checks.
  void TearDown() override { ERR_clear_error(); }
};

TEST_F(TlsCommon, ErrorTexts) {
  struct row {
    const char *name;
    int code;
    const char *text;
  };
  // Zero or more is success, either VEK_TLS_DONE or a byte count, and shares one text. The two
  // codes ending in an underscore are internal and have no text of their own, so they read like
  // any unknown code.
  const row rows[] = {
      {"misc", VEK_TLS_ERROR_MISC, "misc error"},
      {"eof", VEK_TLS_ERROR_UNEXPECTED_CLOSE, "unexpected close"},
      {"refused", VEK_TLS_ERROR_CONNREFUSED, "connection refused"},
      {"reset", VEK_TLS_ERROR_CONNRESET, "connection reset"},
      {"no route", VEK_TLS_ERROR_NO_ROUTE, "host unreachable"},
      {"timeout", VEK_TLS_ERROR_TIMEOUT, "connection timed out"},
      {"closed", VEK_TLS_CLOSE, "closed"},
      {"want read", VEK_TLS_WANTREAD, "want to read"},
      {"want write", VEK_TLS_WANTWRITE, "want to write"},
      {"done", VEK_TLS_DONE, "[Not an error.]"},
      {"byte count", 5, "[Not an error.]"},
      {"internal zero return", VEK_TLS_ZERORETURN_, "(unknown error code)"},
      {"internal syscall", VEK_TLS_SYSCALL_, "(unknown error code)"},
      {"far below", -1000, "(unknown error code)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_STREQ(r.text, vek_tls_err_to_string(r.code));
  }
}

TEST_F(TlsCommon, ErrnoMapping) {
  struct row {
    const char *name;
    int e;
    int code;
  };
  // An errno without a mapping, such as EPIPE, and zero both end as the misc error.
  const row rows[] = {
      {"ENETUNREACH", ENETUNREACH, VEK_TLS_ERROR_NO_ROUTE},
      {"EHOSTUNREACH", EHOSTUNREACH, VEK_TLS_ERROR_NO_ROUTE},
      {"ECONNRESET", ECONNRESET, VEK_TLS_ERROR_CONNRESET},
      {"ETIMEDOUT", ETIMEDOUT, VEK_TLS_ERROR_TIMEOUT},
      {"ECONNREFUSED", ECONNREFUSED, VEK_TLS_ERROR_CONNREFUSED},
      {"EPIPE", EPIPE, VEK_TLS_ERROR_MISC},
      {"zero", 0, VEK_TLS_ERROR_MISC},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.code, vek_errno_to_tls_error(r.e));
  }
}

TEST_F(TlsCommon, InitTwiceFlushesEachTime) {
  // SetUp has already initialised the library, so the calls in the loop are repeats. They must
  // keep this index: data stored on a session under one index cannot be found under another.
  const int index = vek_tls_get_ex_data_index();
  EXPECT_NE(-1, index);
  for (int i = 0; i < 2; ++i) {
    log_capture logs;
    // Planted before the call, so that vek_tls_init finds a stale error, reports it with its own
    // source location and empties the queue.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    vek_tls_init();
    EXPECT_TRUE(logs.has(LOG_WARN, "Unhandled OpenSSL errors found at "))
        << logs.dump();
    EXPECT_TRUE(logs.has(LOG_WARN, "vektls.cc:")) << logs.dump();
    EXPECT_TRUE(logs.has(LOG_WARN, "TLS error: bad length (in SSL routines:"))
        << logs.dump();
    EXPECT_EQ(0u, ERR_peek_error());
    EXPECT_EQ(index, vek_tls_get_ex_data_index());
  }
  // With the queue now empty, the check must stay silent.
  log_capture quiet;
  check_no_tls_errors();
  EXPECT_TRUE(quiet.all().empty()) << quiet.dump();
}

// Reasons that only mean a stranger spoke something other than TLS are
// logged at info whatever the caller asked; others keep the severity.
TEST_F(TlsCommon, QuietReasonsAreInfo) {
  struct row {
    const char *name;
    int lib;
    int reason;
    int expected;
  };
  const row rows[] = {
      {"https proxy", ERR_LIB_SSL, SSL_R_HTTPS_PROXY_REQUEST, LOG_INFO},
      {"http", ERR_LIB_SSL, SSL_R_HTTP_REQUEST, LOG_INFO},
      {"record length", ERR_LIB_SSL, SSL_R_RECORD_LENGTH_MISMATCH, LOG_INFO},
      {"unknown protocol", ERR_LIB_SSL, SSL_R_UNKNOWN_PROTOCOL, LOG_INFO},
      {"unsupported", ERR_LIB_SSL, SSL_R_UNSUPPORTED_PROTOCOL, LOG_INFO},
      {"bad length", ERR_LIB_SSL, SSL_R_BAD_LENGTH, LOG_WARN},
      {"unexpected eof", ERR_LIB_SSL, SSL_R_UNEXPECTED_EOF_WHILE_READING,
       LOG_WARN},
  };
  // The caller asks for LOG_WARN in all rows, so an info line can only come from the reason
  // itself. The exact count of one line also shows that nothing else is logged while the queue is
  // drained.
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture logs;
    ERR_raise(r.lib, r.reason);
    tls_log_errors(nullptr, LOG_WARN, LD_NET, "testing");
    ASSERT_EQ(1u, logs.all().size()) << logs.dump();
    EXPECT_EQ(r.expected, logs.all()[0].severity);
    EXPECT_EQ(0u, ERR_peek_error());
  }
}

TEST_F(TlsCommon, OneErrorLineForms) {
  // Packed by hand and passed directly, so the error queue is not involved. Such a code carries no
  // function name, which is why the expected lines show (null).
  const unsigned long err = ERR_PACK(ERR_LIB_SSL, 0, SSL_R_HTTP_REQUEST);
  // A zeroed session with just the magic number set is enough for logging; no handshake or SSL
  // object is needed.
  vek_tls_t tls{};
  tls.magic = VEK_TLS_MAGIC;
  struct row {
    const char *name;
    vek_tls_t *tls;
    const char *address;
    const char *doing;
    const char *line;
  };
  // The "while" part appears only with an activity and the "with" part only with a session that
  // has an address, so the four rows cover their combinations.
  const row rows[] = {
      {"activity, no address", nullptr, nullptr, "reading",
       "TLS error while reading: http request (in SSL routines:(null):---)"},
      {"activity and address", &tls, "10.0.0.1:9001", "reading",
       "TLS error while reading with 10.0.0.1:9001: http request (in SSL "
       "routines:(null):---)"},
      {"no activity", nullptr, nullptr, nullptr,
       "TLS error: http request (in SSL routines:(null):---)"},
      {"address only", &tls, "[::1]:443", nullptr,
       "TLS error with [::1]:443: http request (in SSL routines:(null):---)"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The session only borrows the literal. That works because this local session is never passed
    // to a function that frees it.
    tls.address = const_cast<char *>(r.address);
    log_capture logs;
    vek_tls_log_one_error(r.tls, err, LOG_WARN, LD_NET, r.doing);
    // The call asks for LOG_WARN, but an HTTP request is one of the quiet reasons, so the line is
    // expected at info.
    EXPECT_TRUE(logs.has(LOG_INFO, r.line)) << logs.dump();
  }
}

TEST_F(TlsCommon, DrainingKeepsLastErrorOfSession) {
  vek_tls_t tls{};
  tls.magic = VEK_TLS_MAGIC;
  // The queue hands errors out oldest first, and each one drained replaces the session's last
  // error, so the HTTP request raised second is the one that remains.
  ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
  ERR_raise(ERR_LIB_SSL, SSL_R_HTTP_REQUEST);
  log_capture logs;
  tls_log_errors(&tls, LOG_WARN, LD_NET, "testing");
  EXPECT_EQ(2u, logs.all().size()) << logs.dump();
  EXPECT_STREQ("http request", vek_tls_get_last_error_msg(&tls));
  // Zero means that no error is recorded, and the message is then null and not an empty text.
  tls.last_error = 0;
  EXPECT_EQ(nullptr, vek_tls_get_last_error_msg(&tls));
}

}  // namespace
