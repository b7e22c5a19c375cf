// Extended ORPort frames, the version-0 control peek and the HAProxy
// header line.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <string>

#include "core/proto/ext_or_cmd.h"
#include "core/proto/proto_control0.h"
#include "core/proto/proto_ext_or.h"
#include "core/proto/proto_haproxy.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "support/buf_contents.h"
#include "support/buf_of.h"

namespace {

using namespace std::string_literals;

// A frame is a two-byte command, a two-byte length and the body, both numbers big-endian. From 00
// 01 00 03 "a:1" 00 come command 1 and a body of three bytes, and the last byte stays as the start
// of the next frame.
TEST(FetchExtOrCommand, Table) {
  const struct {
    const char *name;
    std::string bytes;
    int result;
    uint16_t command;
    std::string body, left;
  } rows[] = {
      {"empty body after 4 bytes", "\x00\x00\x00\x00"s, 1, 0, "", ""},
      {"header incomplete", "\x00\x01\x00"s, 0, 0, "", "\x00\x01\x00"s},
      {"body incomplete", "\x00\x01\x00\x05" "1.2."s, 0, 0, "",
       "\x00\x01\x00\x05" "1.2."s},
      {"whole frame, next one stays", "\x00\x01\x00\x03" "a:1" "\x00"s, 1,
       1, "a:1", "\x00"s},
      {"big-endian command", "\xff\xfe\x00\x01" "x"s, 1, 0xfffe, "x", ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    buf_ptr buf = buf_of(row.bytes);
    ext_or_cmd_t *cmd = nullptr;
    EXPECT_EQ(row.result, fetch_ext_or_command_from_buf(buf.get(), &cmd));
    // Unlike the variable-length cells, a started frame with a short body gives 0, so a command
    // exists exactly when the result is 1.
    ASSERT_EQ(row.result == 1, cmd != nullptr);
    if (cmd) {
      EXPECT_EQ(row.command, cmd->command);
      EXPECT_EQ(row.body,
                std::string(reinterpret_cast<char *>(cmd->body), cmd->length));
    }
    EXPECT_EQ(row.left, buf_contents(buf.get()));
    // This also runs with null for the incomplete rows, and the check below expects the variable
    // to be cleared in either case.
    ext_or_cmd_free(cmd);
    EXPECT_EQ(nullptr, cmd);
  }
}

// The third and fourth bytes form a big-endian command type, accepted from 0 to 0x14. In
// "AUTHENTICATE" they are "TH", or 0x5448, so a text command is not mistaken for the binary form.
// Fewer than four bytes give false.
TEST(PeekBufHasControl0Command, Table) {
  const struct {
    const char *name;
    std::string bytes;
    bool is_control0;
  } rows[] = {
      {"fewer than 4 bytes", "\x00\x00\x00"s, false},
      {"command type 0", "\x00\x00\x00\x00"s, true},
      {"command type 0x14", "\x00\x05\x00\x14"s, true},
      {"command type 0x15", "\x00\x05\x00\x15"s, false},
      {"high byte set", "\x00\x05\x01\x00"s, false},
      {"a version-1 command line", "AUTHENTICATE\r\n"s, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    buf_ptr buf = buf_of(row.bytes);
    EXPECT_EQ(row.is_control0, peek_buf_has_control0_command(buf.get()));
    // The peek must not consume what it looks at, whatever its answer.
    EXPECT_EQ(row.bytes.size(), buf_datalen(buf.get()));
  }
}

// The line names the given address as the destination and fills the source with the family's zero
// address and port 0. Brackets around an IPv6 address do not reach the output.
TEST(HaproxyHeaderLine, Families) {
  const struct {
    const char *address;
    uint16_t port;
    const char *line;
  } rows[] = {
      {"192.0.2.1", 9001, "PROXY TCP4 0.0.0.0 192.0.2.1 0 9001\r\n"},
      {"2001:db8::1", 443, "PROXY TCP6 :: 2001:db8::1 0 443\r\n"},
      {"[2001:db8::1]", 443, "PROXY TCP6 :: 2001:db8::1 0 443\r\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.address);
    vek_addr_port_t ap{};
    ASSERT_GE(vek_addr_parse(&ap.addr, row.address), 0);
    ap.port = row.port;
    char *line = haproxy_format_proxy_header_line(&ap);
    ASSERT_NE(nullptr, line);
    EXPECT_STREQ(row.line, line);
    vek_free(line);
  }
  // The zeroed address is neither IPv4 nor IPv6, and neither is AF_UNIX below. No line can be
  // written for them, so the result is null and there is nothing to free.
  vek_addr_port_t unspec{};
  EXPECT_EQ(nullptr, haproxy_format_proxy_header_line(&unspec));
  vek_addr_port_t local{};
  local.addr.family = AF_UNIX;
  EXPECT_EQ(nullptr, haproxy_format_proxy_header_line(&local));
}

}  // namespace
