// The control port of a running daemon, judged by a plain-socket
// controller (control_session.py): the checks before authentication, the
// methods PROTOCOLINFO announces and each way to authenticate, the file
// naming the ports, and an embedder's owning socket. One daemon per method
// setting, network disabled, loopback only, every wait bounded.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "feature/control/control_daemon.h"
#include "support/command_output.h"
#include "support/temp_dir.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control_test::control_daemon;
using control_test::shell_quote;
using control_test::slurp_file;

// Runs a real daemon for each authentication setting and plays scripted controller sessions
// against it. A session is a list of steps, such as "send:" or "safecookie:", and returns a
// transcript that ends in <EOF> if the daemon closed the connection or <OPEN> if it did not; the
// tests use that ending to tell a fatal refusal from an ordinary error. Configuration comes first,
// then start(), and then sessions, since addresses and the cookie exist only once the daemon runs.
// The shared scratch directory holds the files of a test's daemon.
std::string to_hex(const std::string &bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes. Byte 0xAB gives
  // digits[10] and digits[11], so "AB".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

class ControlPortDaemon : public ::testing::Test {
 protected:
  temp_dir scratch;
};

TEST_F(ControlPortDaemon, CookieMethodsAndTheChecksBeforeAuthentication) {
  control_daemon d(scratch, "cookie", "CookieAuthentication 1\n");
  d.start();
  ASSERT_NE("", d.tcp_address()) << d.ports() << d.log();
  // The first five characters of the address are a prefix that the ports file does not repeat
  // before the path.
  EXPECT_NE(std::string::npos,
            d.ports().find("UNIX_PORT=" + d.unix_address().substr(5) + "\n"))
      << d.ports();

  // The cookie: 32 bytes only its owner reads.
  ASSERT_TRUE(wait_for_file(d.cookie_file(), 10s));
  const std::string cookie = slurp_file(d.cookie_file());
  EXPECT_EQ(32u, cookie.size());
  struct stat st = {};
  ASSERT_EQ(0, stat(d.cookie_file().c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // The log is read at this moment, so a failure below shows it as it stood here, without lines
  // the daemon writes later.
  SCOPED_TRACE(d.log());
  {
    SCOPED_TRACE("anything but the four commands closes");
    // The doubled backslashes pass the escapes on as text; the session script turns them into the
    // real line end.
    const std::string t = d.tcp_session({"send:GETINFO version\\r\\n", "eof"});
    EXPECT_EQ("514 Authentication required.\r\n<EOF>", t);
  }
  {
    SCOPED_TRACE("a browser gets the page");
    const std::string t =
        d.tcp_session({"send:GET / HTTP/1.0\\r\\n\\r\\n", "eof"});
    EXPECT_EQ(0u, t.find("HTTP/1.0 501 Vek ControlPort is not an HTTP proxy"
                         "\r\n")) << t;
    // The blank line ends the headers, so the page starts four bytes after this position; the size
    // check subtracts those four and the five of "<EOF>".
    const size_t body = t.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, body);
    EXPECT_GT(t.size() - body - 4 - 5, 512u) << t;  // "<EOF>" aside
    EXPECT_EQ("<EOF>", t.substr(t.size() - 5));
  }
  {
    SCOPED_TRACE("a version-0 controller gets its error");
    const std::string t = d.tcp_session({"hex:00050003"});
    // The reply is 100 bytes and "<EOF>" adds five. Its first two bytes, 0x0060, are 96, the count
    // of bytes after the first four. The tail starts at 74 because it is 31 long: 24 characters of
    // text, two zero bytes and the marker. The explicit lengths keep the string constructors from
    // stopping at a zero byte.
    ASSERT_EQ(105u, t.size()) << t;
    EXPECT_EQ(std::string("\x00\x60\x00\x00\x00\x01", 6), t.substr(0, 6));
    EXPECT_EQ(std::string("upgrade your controller.\0\0<EOF>", 31),
              t.substr(74));
  }
  {
    SCOPED_TRACE("PROTOCOLINFO once, then the cookie in hex");
    const std::string t = d.tcp_session(
        {"send:PROTOCOLINFO 1\\r\\n", "send:AUTHENTICATE " + to_hex(cookie) +
                                          "\\r\\n",
         "send:GETINFO version\\r\\n", "send:QUIT\\r\\n", "eof"});
    const std::string path = d.cookie_file().string();
    EXPECT_EQ("250-PROTOCOLINFO 1\r\n"
              "250-AUTH METHODS=COOKIE,SAFECOOKIE COOKIEFILE=\"" +
                  path +
                  "\"\r\n"
                  "250-VERSION Vek=\"0.4.9.18\"\r\n"
                  "250 OK\r\n"
                  "250 OK\r\n"
                  "250-version=0.4.9.18\r\n"
                  "250 OK\r\n"
                  "250 closing connection\r\n<EOF>",
              t);
  }
  {
    SCOPED_TRACE("a second PROTOCOLINFO closes");
    const std::string t = d.tcp_session(
        {"send:PROTOCOLINFO\\r\\n", "send:PROTOCOLINFO\\r\\n", "eof"});
    EXPECT_NE(std::string::npos,
              t.find("250 OK\r\n514 Authentication required.\r\n<EOF>"))
        << t;
  }
  {
    SCOPED_TRACE("SAFECOOKIE, over the Unix socket");
    // SIGNAL without arguments is a probe: an argument error with the connection still open,
    // instead of 514 and a close, proves that authentication succeeded.
    const std::string t = d.session(
        d.unix_address(),
        {"safecookie:" + d.cookie_file().string(), "send:SIGNAL\\r\\n"});
    EXPECT_NE(std::string::npos, t.find("SERVERHASH ok\n250 OK\r\n")) << t;
    EXPECT_NE(std::string::npos,
              t.find("512 Bad arguments to SIGNAL: Need at least 1 "
                     "argument(s)\r\n<OPEN>"))
        << t;
  }
  {
    SCOPED_TRACE("a wrong SAFECOOKIE response closes");
    // The server's hash still checks out here, so the refusal concerns the controller's response
    // and not the challenge before it.
    const std::string t =
        d.tcp_session({"badsafecookie:" + d.cookie_file().string(), "eof"});
    EXPECT_NE(std::string::npos,
              t.find("SERVERHASH ok\n515 Authentication failed: Safe cookie "
                     "response did not match expected value.\r\n<EOF>"))
        << t;
  }
}

TEST_F(ControlPortDaemon, HashedPasswordQuotedRightAndWrong) {
  int status = 0;
  const char *build = getenv("VEK_BUILD_DIR");
  std::string hashed =
      run_output(std::string(build ? build : ".") +
                     "/src/app/main/vek --hash-password 'open sesame' "
                     "2>/dev/null",
                 &status);
  ASSERT_EQ(0, status) << hashed;
  // Standard output is the answer alone (warnings go to standard error).
  ASSERT_TRUE(hashed.starts_with("16:") && hashed.ends_with("\n")) << hashed;
  // Removes the newline that ends the program's output, because the configuration line below adds
  // its own.
  hashed.pop_back();
  control_daemon d(scratch, "password",
                   "HashedControlPassword " + hashed + "\n");
  d.start();
  SCOPED_TRACE(d.log());
  EXPECT_NE(std::string::npos,
            d.tcp_session({"send:PROTOCOLINFO\\r\\n"})
                .find("250-AUTH METHODS=HASHEDPASSWORD\r\n"));
  EXPECT_EQ("250 OK\r\n<OPEN>",
            d.tcp_session({"send:AUTHENTICATE \"open sesame\"\\r\\n"}));
  EXPECT_EQ("515 Authentication failed: Password did not match "
            "HashedControlPassword value from configuration\r\n<EOF>",
            d.tcp_session({"send:AUTHENTICATE \"open sesam\"\\r\\n", "eof"}));
  // Without quotes the argument is read as hexadecimal, so this fails on its encoding before any
  // password is compared.
  EXPECT_EQ("551 Invalid hexadecimal encoding.  Maybe you tried a plain text "
            "password?  If so, the standard requires that you put it in "
            "double quotes.\r\n<EOF>",
            d.tcp_session({"send:AUTHENTICATE opensesame\\r\\n", "eof"}));
}

TEST_F(ControlPortDaemon, NothingConfiguredNeedsNoSecret) {
  control_daemon d(scratch, "null", "");
  d.start();
  SCOPED_TRACE(d.log());
  // The lower-case "getinfo" also shows that command names are matched without regard to case.
  const std::string t = d.tcp_session(
      {"send:PROTOCOLINFO\\r\\n", "send:AUTHENTICATE\\r\\n",
       "send:getinfo version\\r\\n"});
  EXPECT_NE(std::string::npos, t.find("250-AUTH METHODS=NULL\r\n")) << t;
  EXPECT_NE(std::string::npos,
            t.find("250 OK\r\n250 OK\r\n250-version=0.4.9.18\r\n"
                   "250 OK\r\n<OPEN>"))
      << t;

  // A stock client on the Unix socket, pipelining everything at once.
  int status = 0;
  // printf ends its input at once, so -t 10 gives socat time to collect the remaining replies, and
  // timeout bounds the whole run. A run cut off by timeout would give a nonzero status.
  const std::string socat = run_output(
      "printf 'PROTOCOLINFO\\r\\nAUTHENTICATE\\r\\nQUIT\\r\\n' | "
      "timeout 20 socat -t 10 - UNIX-CONNECT:" +
          shell_quote(d.unix_address().substr(5)),
      &status);
  EXPECT_EQ(0, status) << socat;
  EXPECT_EQ("250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n"
            "250-VERSION Vek=\"0.4.9.18\"\r\n250 OK\r\n250 OK\r\n"
            "250 closing connection\r\n",
            socat);
}

// An embedder's socket is served without AUTHENTICATE; closing it stops the
// daemon cleanly.
TEST_F(ControlPortDaemon, OwningControllerSocketNeedsNoAuthAndEndsTheDaemon) {
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  // Only the daemon's end goes to the daemon: its close must be ours.
  ASSERT_EQ(0, fcntl(fds[0], F_SETFD, FD_CLOEXEC));
  control_daemon d(scratch, "owner", "CookieAuthentication 1\n");
  // The daemon inherits this descriptor and learns its number from the option. Our copy may be
  // closed only after the start; keeping it would hold the daemon's end of the pair open in this
  // process too.
  d.start({"__OwningControllerFD", std::to_string(fds[1])});
  close(fds[1]);
  SCOPED_TRACE(d.log());
  const std::string cmd = "GETINFO version\r\n";
  // Sent without AUTHENTICATE although cookie authentication is configured, so a version reply
  // proves that the owning socket is exempt.
  ASSERT_EQ(ssize_t(cmd.size()), write(fds[0], cmd.data(), cmd.size()));
  std::string reply;
  EXPECT_TRUE(wait_until(
      "the reply's first line",
      [&] {
        char buf[256];
        // The read does not block, so an empty socket just leads to another poll and the 30-second
        // limit holds. Pieces are collected in reply, since the line may arrive in parts.
        const ssize_t n = recv(fds[0], buf, sizeof(buf), MSG_DONTWAIT);
        if (n > 0)
          reply.append(buf, size_t(n));
        return reply.find("\r\n") != std::string::npos;
      },
      30s));
  EXPECT_EQ(0u, reply.find("250-version=")) << reply;
  // This closes the controller's end, which the daemon sees as the end of its owner; it must then
  // exit by itself with status 0.
  close(fds[0]);
  EXPECT_EQ(0, d.process().wait_exit(20s));
  EXPECT_NE(std::string::npos,
            d.log().find("Owning controller connection has closed -- exiting "
                         "now."));
}

}  // namespace
