// Framing of control connections: commands and bodies, pipelining, the
// limits, the checks before authentication.
#include <gtest/gtest.h>

#include <string>

#include "control_conn_fixture.h"

namespace {

// Compared byte for byte, so a change of version string or reply layout has to be made here too.
// METHODS=NULL is the reply when no authentication method is configured.
const std::string protocolinfo_null =
    "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
    "250-VERSION Vek=\"0.4.9.18\"\r\n250 OK\r\n";

using ControlFraming = ControlConnTest;

TEST_F(ControlFraming, BytewiseDeliveryEqualsOneRead) {
  // The session mixes CRLF with bare LF and upper with lower case, so both line endings and
  // case-insensitive keywords are covered. A lone "." ends a body, while ".." does not.
  const std::string session =
      "PROTOCOLINFO 1\r\nAUTHENTICATE\r\ngetinfo a\r\n"
      "+HSPOST\r\n..\r\nGETINFO\r\n.\r\n"
      "+loadconf\n.\n"
      "QUIT\r\nGETINFO b\r\n";
  const std::string expected =
      protocolinfo_null +
      "250 OK\r\n"
      "552 Unrecognized key \"a\"\r\n"
      // The ".." line is body, so GETINFO inside it is no command.
      "512 Missing 'HSADDRESS' argument\r\n"
      "512 Bad arguments to +loadconf: Empty body\r\n"
      // Nothing after QUIT runs.
      "250 closing connection\r\n";
  feed(session);
  EXPECT_EQ(expected, output());
  EXPECT_TRUE(marked());
  // The mark alone could drop replies still in the output buffer; this flag keeps the socket open
  // until they are written.
  EXPECT_TRUE(conn->base_.hold_open_until_flushed);

  // The first connection is already marked for close, so the replay needs a fresh one. The input
  // handler runs after each byte, which puts a read boundary at every position, including between
  // CR and LF.
  control_connection_t *bytewise = new_conn();
  for (char c : session)
    feed(std::string(1, c), bytewise);
  EXPECT_EQ(expected, output(bytewise));
}

TEST_F(ControlFraming, OnlyAuthenticationCommandsBeforeAuthentication) {
  // The refusal closes the connection, so the PROTOCOLINFO behind it in the same read gets no
  // reply.
  feed("GETINFO version\r\nPROTOCOLINFO\r\n");
  EXPECT_EQ("514 Authentication required.\r\n", output());
  EXPECT_TRUE(marked());

  control_connection_t *twice = new_conn();
  // PROTOCOLINFO is answered once before authentication; the repeat is refused in either case.
  feed("PROTOCOLINFO\r\nprotocolinfo\r\n", twice);
  EXPECT_EQ(protocolinfo_null + "514 Authentication required.\r\n",
            output(twice));

  control_connection_t *bad_version = new_conn();
  // Version 1 is accepted, so the error names only "x".
  feed("PROTOCOLINFO 1 x\r\n", bad_version);
  EXPECT_EQ("513 No such version \"x\"\r\n", output(bad_version));
  EXPECT_TRUE(bad_version->base_.marked_for_close);

  control_connection_t *odd_hex = new_conn();
  // Three digits cannot form whole bytes.
  feed("AUTHENTICATE 012\r\n", odd_hex);
  EXPECT_EQ(0u, output(odd_hex).find("551 Invalid hexadecimal encoding."));
  EXPECT_TRUE(odd_hex->base_.marked_for_close);

  control_connection_t *any_hex = new_conn();
  // With no method configured, well-formed hex of any value authenticates. The same bad version
  // that closed the connection above is then an ordinary error.
  feed("AUTHENTICATE 0102\r\nPROTOCOLINFO x\r\n", any_hex);
  EXPECT_EQ("250 OK\r\n513 No such version \"x\"\r\n", output(any_hex));
  EXPECT_FALSE(any_hex->base_.marked_for_close);
}

TEST_F(ControlFraming, BrowsersAndVersionZeroControllersAreAnsweredAndClosed) {
  feed("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string page = output();
  EXPECT_EQ(0u, page.find("HTTP/1.0 501 Vek ControlPort is not an HTTP proxy"
                          "\r\nContent-Type: text/html; "
                          "charset=iso-8859-1\r\n\r\n"));
  EXPECT_GT(page.size() - page.find("\r\n\r\n") - 4, 512u);
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Received HTTP request on ControlPort"));
  EXPECT_TRUE(marked());
  EXPECT_TRUE(conn->base_.hold_open_until_flushed);

  control_connection_t *v0 = new_conn();
  // The explicit length is needed because the bytes start with a NUL, where a plain literal would
  // end.
  feed(std::string("\x00\x05\x00\x03", 4), v0);
  const std::string err = output(v0);
  // An ASSERT, since substr(87) below throws on a much shorter reply. The first two bytes read as
  // 0x0060, or 96, four less than the total.
  ASSERT_EQ(100u, err.size());
  EXPECT_EQ(std::string("\x00\x60\x00\x00\x00\x01The v0 control", 20),
            err.substr(0, 20));
  EXPECT_EQ(std::string("controller.\0\0", 13), err.substr(87));

  // Fewer than four bytes are no verdict yet; a version-1 line is not one.
  control_connection_t *slow = new_conn();
  feed("PR", slow);
  feed("OTOCOLINFO\r\n", slow);
  EXPECT_EQ(protocolinfo_null, output(slow));

  // After authentication "GET " is a command like any other.
  control_connection_t *authed = new_conn();
  authed->base_.state = CONTROL_CONN_STATE_OPEN;
  feed("GET / HTTP/1.0\r\n", authed);
  EXPECT_EQ("510 Unrecognized command \"GET\"\r\n", output(authed));
}

// A command line of LEN bytes, LF included.
std::string line_of(size_t len) {
  // The prefix takes 8 bytes and CRLF 2, so a LEN of 100 gets 90 letters. LEN must be at least 10,
  // or the subtraction wraps.
  return "NOTACMD " + std::string(len - 10, 'a') + "\r\n";
}

TEST_F(ControlFraming, LineLimit) {
  authenticate();
  // The longest line accepted; one byte more is refused below, and the GETINFO after it is not
  // run.
  feed(line_of(MAX_COMMAND_LINE_LENGTH - 1));
  EXPECT_EQ("510 Unrecognized command \"NOTACMD\"\r\n", output());
  EXPECT_FALSE(marked());

  feed(line_of(MAX_COMMAND_LINE_LENGTH) + "GETINFO\r\n");
  EXPECT_EQ("500 Line too long.\r\n", output());
  EXPECT_TRUE(marked());
  EXPECT_TRUE(conn->base_.hold_open_until_flushed);

  // A body command counts everything assembled so far.
  control_connection_t *body = new_conn();
  body->base_.state = CONTROL_CONN_STATE_OPEN;
  const std::string half(MAX_COMMAND_LINE_LENGTH / 2, 'b');
  feed("+LOADCONF\r\n" + half + "\n", body);
  EXPECT_EQ("", output(body));
  // Neither line is too long alone, but the two halves plus the command line and line endings
  // exceed the limit.
  feed(half + "\n.\r\n", body);
  EXPECT_EQ("500 Line too long.\r\n", output(body));
}

TEST_F(ControlFraming, FloodWithoutLineEndClosesAtTheLimit) {
  // Bytes that may still end in an acceptable line are waited for.
  authenticate();
  // This makes MAX_COMMAND_LINE_LENGTH - 2 bytes, leaving room for a bare LF but not for CRLF.
  const std::string almost = "NOTACMD " + std::string(
      MAX_COMMAND_LINE_LENGTH - 2 - 8, 'a');
  feed(almost);
  EXPECT_EQ("", output());
  EXPECT_FALSE(marked());
  feed("\n");
  EXPECT_EQ("510 Unrecognized command \"NOTACMD\"\r\n", output());

  // One byte more can never end in time: refused before authentication.
  control_connection_t *flood = new_conn();
  feed(std::string(MAX_COMMAND_LINE_LENGTH - 1, 'a'), flood);
  EXPECT_EQ("500 Line too long.\r\n", output(flood));
  EXPECT_TRUE(flood->base_.marked_for_close);
}

}  // namespace
