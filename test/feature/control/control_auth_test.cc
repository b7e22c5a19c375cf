// Authentication of control connections by the cookie, SAFECOOKIE and
// hashed passwords, with the options of each case.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/control_cookie.h"
#include "app/config/or_options_st.h"
#include "control_conn_fixture.h"
#include "feature/control/control_auth.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_s2k.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "support/temp_dir.h"

namespace {

// Whole command lines are fed to test connections and the exact authentication replies compared.
// The free functions convert to and from hex and make a hashed password; the fixture edits the
// global options in place, so a test first sets up the cookie or password it needs and then calls
// answer(), which opens a new connection for every attempt. The SAFECOOKIE test keeps its own
// connections instead, because a challenge and its response must travel over the same one.
std::string hex(const std::string &bytes) {
  std::string out(2 * bytes.size() + 1, '\0');
  base16_encode(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::string unhex(const std::string &digits) {
  std::string out(digits.size() / 2, '\0');
  base16_decode(out.data(), out.size(), digits.data(), digits.size());
  return out;
}

// "16:" and the hex of a salted, iterated hash of PASSWORD.
std::string hashed_password(const std::string &password) {
  // Eight salt bytes followed by one count byte form the specifier. It is stored in front of the
  // digest, since checking a password needs the same salt and count again.
  const std::string spec = std::string("saltsalt") + char(0x60);
  char digest[DIGEST_LEN];
  secret_to_key_rfc2440(digest, sizeof(digest), password.data(),
                        password.size(), spec.data());
  return "16:" + hex(spec + std::string(digest, sizeof(digest)));
}

class ControlAuth : public ControlConnTest {
 protected:
  // The cookie is global and outlives the connection fixture. Without freeing it, a later test
  // such as CookieNeverWrittenMatchesNothing could find one left over.
  void TearDown() override {
    ControlConnTest::TearDown();
    control_cookie_free_all();
  }
  or_options_t *options() { return get_options_mutable(); }
  // Turns cookie authentication on and writes the cookie; returns it.
  std::string make_cookie() {
    or_options_t *o = options();
    o->CookieAuthentication = 1;
    // The option holds a heap copy, because the temporary path string is gone after this
    // statement.
    o->CookieAuthFile = vek_strdup(dir.sub("cookie").c_str());
    EXPECT_EQ(0, init_control_cookie_authentication(1));
    const uint8_t *cookie = get_control_auth_cookie();
    EXPECT_NE(nullptr, cookie);
    // The explicit length keeps zero bytes inside the cookie. A missing cookie gives an empty
    // string, as the fatal assertions can't be used in a function that returns a value.
    return cookie ? std::string(reinterpret_cast<const char *>(cookie),
                                AUTHENTICATION_COOKIE_LEN)
                  : std::string();
  }
  void add_password(const std::string &value) {
    config_line_append(&options()->HashedControlPassword,
                       "HashedControlPassword", value.c_str());
  }
  // The reply to LINE on a new connection, and whether it closed.
  std::string answer(const std::string &line, bool *closed = nullptr) {
    // A new connection per line keeps one attempt's state, such as having authenticated or being
    // marked for close, from affecting the next.
    control_connection_t *c = new_conn();
    feed(line, c);
    if (closed)
      *closed = c->base_.marked_for_close;
    return output(c);
  }
  temp_dir dir;
};

TEST_F(ControlAuth, CookieNeverWrittenMatchesNothing) {
  // The option alone is set and no cookie is created. The 64 digits below make 32 bytes, so the
  // attempt is refused for not matching rather than for its length.
  options()->CookieAuthentication = 1;
  bool closed = false;
  EXPECT_EQ("515 Authentication failed: Authentication cookie did not match "
            "expected value.\r\n",
            answer("AUTHENTICATE " + std::string(64, '0') + "\r\n", &closed));
  EXPECT_TRUE(closed);
  EXPECT_EQ("515 Cookie authentication is disabled\r\n",
            answer("AUTHCHALLENGE SAFECOOKIE 00\r\n"));
}

TEST_F(ControlAuth, CookieInHexOrQuoted) {
  const std::string cookie = make_cookie();
  EXPECT_EQ(0600, mode_of(dir.sub("cookie")));
  EXPECT_EQ("250 OK\r\n", answer("AUTHENTICATE " + hex(cookie) + "\r\n"));
  // Dropping two digits removes one whole byte: the text is still valid hex, and the length check
  // is what refuses it.
  EXPECT_EQ("515 Authentication failed: Wrong length on authentication "
            "cookie.\r\n",
            answer("AUTHENTICATE " + hex(cookie).substr(2) + "\r\n"));
  // The quoted form takes the raw bytes, which must not end the line.
  if (cookie.find_first_of(std::string("\0\r\n", 3)) == std::string::npos) {
    std::string quoted = "\"";
    for (char c : cookie) {
      // A quote or backslash byte would end the string or start an escape, so it gets a backslash
      // in front: the bytes a"b are sent as a\"b.
      if (c == '"' || c == '\\')
        quoted += '\\';
      quoted += c;
    }
    EXPECT_EQ("250 OK\r\n", answer("AUTHENTICATE " + quoted + "\"\r\n"));
  }
}

TEST_F(ControlAuth, CookieOrPassword) {
  const std::string cookie = make_cookie();
  add_password(hashed_password("open sesame"));
  // With both methods configured either one is enough, and a failure names both, unlike the
  // message in PasswordOnly.
  EXPECT_EQ("250 OK\r\n", answer("AUTHENTICATE \"open sesame\"\r\n"));
  EXPECT_EQ("250 OK\r\n", answer("AUTHENTICATE " + hex(cookie) + "\r\n"));
  EXPECT_EQ("515 Authentication failed: Password did not match "
            "HashedControlPassword *or* authentication cookie.\r\n",
            answer("AUTHENTICATE \"open sesam\"\r\n"));
  const std::string info = answer("PROTOCOLINFO\r\n");
  EXPECT_NE(std::string::npos,
            info.find("250-AUTH METHODS=COOKIE,SAFECOOKIE,HASHEDPASSWORD "
                      "COOKIEFILE=\"" + dir.sub("cookie") + "\"\r\n"))
      << info;
}

TEST_F(ControlAuth, PasswordOnly) {
  add_password(hashed_password("open sesame"));
  // An unquoted password is read as hex. These digits decode properly but to the wrong password,
  // which brings the longer hint about quoting.
  EXPECT_EQ("515 Authentication failed: Password did not match "
            "HashedControlPassword value from configuration. Maybe you "
            "tried a plain text password? If so, the standard requires that "
            "you put it in double quotes.\r\n",
            answer("AUTHENTICATE " + hex("open sesam") + "\r\n"));
  EXPECT_EQ("250 OK\r\n",
            answer("AUTHENTICATE " + hex("open sesame") + "\r\n"));
}

TEST_F(ControlAuth, MalformedHashedPasswordFailsEveryAttempt) {
  // The options check refuses such a value, so meeting it is a bug.
  expect_bug_ = true;
  // 57 digits is an odd number and can't form whole bytes, so decoding fails before any password
  // is compared.
  add_password("16:" + std::string(57, 'A'));
  EXPECT_EQ("515 Authentication failed: Couldn't decode "
            "HashedControlPassword value in configuration.\r\n",
            answer("AUTHENTICATE \"anything\"\r\n"));
}

TEST_F(ControlAuth, SafeCookieChallengeAndResponse) {
  const std::string cookie = make_cookie();
  control_connection_t *c = new_conn();
  const std::string client_nonce = "client nonce";
  feed("AUTHCHALLENGE SAFECOOKIE " + hex(client_nonce) + "\r\n", c);
  const std::string reply = output(c);
  const std::string prefix = "250 AUTHCHALLENGE SERVERHASH=";
  // Fatal, because the fixed offsets used below mean nothing unless the reply starts with this
  // prefix.
  ASSERT_EQ(0u, reply.find(prefix)) << reply;
  const std::string server_hash = reply.substr(prefix.size(), 64);
  // Skips the 64 digits of the server hash and the label; the next 64 digits decode to the 32
  // bytes checked below.
  const std::string server_nonce =
      unhex(reply.substr(prefix.size() + 64 + strlen(" SERVERNONCE="), 64));
  ASSERT_EQ(32u, server_nonce.size());
  // The order matters: cookie, client nonce, server nonce. The constant serves as the HMAC key, 56
  // bytes of it, and differs by direction.
  const std::string message = cookie + client_nonce + server_nonce;
  char mac[DIGEST256_LEN];
  crypto_hmac_sha256(mac, SAFECOOKIE_SERVER_TO_CONTROLLER_CONSTANT, 56,
                     message.data(), message.size());
  EXPECT_EQ(hex(std::string(mac, sizeof(mac))), server_hash);

  // While the challenge is pending, only its answer is accepted.
  control_connection_t *other = new_conn();
  feed("AUTHCHALLENGE SAFECOOKIE\r\n", other);
  EXPECT_EQ("512 Wrong number of arguments for AUTHCHALLENGE\r\n",
            output(other));
  // Before authentication PROTOCOLINFO is normally answered, as in CookieOrPassword; the pending
  // challenge on this connection is what makes it refused.
  feed("PROTOCOLINFO\r\n", c);
  EXPECT_EQ("514 Authentication required.\r\n", output(c));

  control_connection_t *with_cookie = new_conn();
  // Even the correct plain cookie fails once a challenge was issued. The output is searched rather
  // than compared, since the challenge reply with its changing nonce comes first.
  feed("AUTHCHALLENGE SAFECOOKIE \"\"\r\nAUTHENTICATE " + hex(cookie) + "\r\n",
       with_cookie);
  EXPECT_NE(std::string::npos,
            output(with_cookie)
                .find("515 Authentication failed: Safe cookie response did "
                      "not match expected value.\r\n"));

  control_connection_t *answered = new_conn();
  feed("AUTHCHALLENGE SAFECOOKIE \"\"\r\n", answered);
  const std::string r2 = output(answered);
  const std::string nonce2 =
      unhex(r2.substr(prefix.size() + 64 + strlen(" SERVERNONCE="), 64));
  // The client nonce was sent empty, so just the cookie and the server nonce remain in the
  // message.
  const std::string m2 = cookie + nonce2;
  crypto_hmac_sha256(mac, SAFECOOKIE_CONTROLLER_TO_SERVER_CONSTANT, 56,
                     m2.data(), m2.size());
  const std::string response = hex(std::string(mac, sizeof(mac)));

  // Cookie authentication switched off meanwhile: refused whatever the
  // response, not a crash.
  control_connection_t *late = new_conn();
  feed("AUTHCHALLENGE SAFECOOKIE \"\"\r\n", late);
  // Discards the challenge reply, so the last comparison sees the answer to AUTHENTICATE alone.
  output(late);
  // Sent while the option is still on, which shows that the response itself is good before the
  // option is switched off for the other connection.
  feed("AUTHENTICATE " + response + "\r\n", answered);
  EXPECT_EQ("250 OK\r\n", output(answered));
  options()->CookieAuthentication = 0;
  feed("AUTHENTICATE " + response + "\r\n", late);
  EXPECT_EQ("515 Authentication failed: Cookie authentication is "
            "disabled\r\n",
            output(late));
}

}  // namespace
