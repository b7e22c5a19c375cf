// Reply forms of the control port: data blocks both ways and reply lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "control_conn_fixture.h"
#include "feature/control/control_proto.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/kvline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Checks the bytes that control replies put on the wire and the inverse step for bodies that come
// in. The escaping tests push strings through write_escaped_data and read_escaped_data, first by
// table and then as a round trip. The reply tests send single lines or a reply list to the
// fixture's connection and compare everything that output() returns. The last test writes to fresh
// connections, with a reader that drains part of the buffer or nothing, and checks when the unread
// backlog closes the connection.
std::string escape(const std::string &in) {
  char *out = nullptr;
  const size_t len = write_escaped_data(in.data(), in.size(), &out);
  EXPECT_EQ(len, strlen(out));
  std::string s(out, len);
  vek_free(out);
  return s;
}

std::string unescape(const std::string &in) {
  char *out = nullptr;
  const size_t len = read_escaped_data(in.data(), in.size(), &out);
  // The returned length leaves out the closing NUL, yet the buffer must have one so that callers
  // can use it as a C string.
  EXPECT_EQ('\0', out[len]);
  std::string s(out, len);
  vek_free(out);
  return s;
}

// One table row for either direction: in is what the function is given, out is what it must
// produce.
struct escape_row {
  const char *name;
  std::string in, out;
};

TEST(ControlEscaping, WriteEscapedData) {
  const escape_row rows[] = {
      {"empty input is an empty line and the end", "", "\r\n.\r\n"},
      {"bare LFs gain CRs", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"CRLF stays", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"leading dots double", ".a\n.b\n", "..a\r\n..b\r\n.\r\n"},
      {"a dot inside a line stays", "a.b\n", "a.b\r\n.\r\n"},
      {"a lone LF", "\n", "\r\n.\r\n"},
      {"a last line without LF ends with CRLF", "a\nb", "a\r\nb\r\n.\r\n"},
      {"a lone dot line", ".", "..\r\n.\r\n"},
      {"a CR alone is kept", "a\rb", "a\rb\r\n.\r\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.out, escape(row.in));
  }
}

TEST(ControlEscaping, ReadEscapedData) {
  const escape_row rows[] = {
      {"empty", "", ""},
      {"one leading dot goes", "..a\r\n.b\r\n", ".a\nb\n"},
      {"CRLF becomes LF", "a\r\nb\r\n", "a\nb\n"},
      {"bare LF stays", "a\nb\n", "a\nb\n"},
      {"a last line without LF is kept", "a\r\nb", "a\nb"},
      {"a CR not before LF stays", "a\rb\r\n", "a\rb\n"},
      {"an empty line", "\r\n", "\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.out, unescape(row.in));
  }
}

// What a controller sends in a body comes back as it was once unescaped.
TEST(ControlEscaping, RoundTripKeepsLfText) {
  // The text ends with LF on purpose: escaping completes an unfinished last line, so a text
  // without the LF would come back one byte longer.
  const std::string text = ".hidden\n..two\nplain\n\n.\nend\n";
  const std::string block = escape(text);
  // The end line is three bytes, a dot and CRLF. It frames the block and is no part of the body,
  // so it is cut off before unescaping.
  ASSERT_EQ(".\r\n", block.substr(block.size() - 3));
  EXPECT_EQ(text, unescape(block.substr(0, block.size() - 3)));
}

// Adds an empty reply list to the connection fixture. The list is made after the base is set up
// and freed before the base is torn down.
class ControlReplies : public ControlConnTest {
 protected:
  void SetUp() override {
    ControlConnTest::SetUp();
    reply = smartlist_new();
  }
  void TearDown() override {
    control_reply_free(reply);
    ControlConnTest::TearDown();
  }
  smartlist_t *reply = nullptr;
};

TEST_F(ControlReplies, SingleLinesAndData) {
  send_control_done(conn);
  control_printf_midreply(conn, 250, "x=%d", 5);
  // The "+" form announces a data block, so control_write_data has to follow before any other
  // reply line.
  control_write_datareply(conn, 250, "k=");
  // The LF becomes CRLF, the dot that starts the second line is doubled, and the unfinished last
  // line gets its CRLF before the end line.
  control_write_data(conn, "one\n.two");
  control_write_reply(conn, 650, ' ', "EVENT");
  EXPECT_EQ("250 OK\r\n250-x=5\r\n250+k=\r\none\r\n..two\r\n.\r\n"
            "650 EVENT\r\n",
            output());
}

TEST_F(ControlReplies, ListWithMultilineValueMidList) {
  control_reply_add_one_kv(reply, 250, KVLINE_OMIT_VALS, "a", "1");
  // A value with a line break cannot stand on a reply line, so this entry turns into a "250+b="
  // line with a data block, while its neighbours keep the "-" form.
  control_reply_add_one_kv(reply, 250, 0, "b", "line1\nline2");
  control_reply_add_one_kv(reply, 250, KVLINE_QUOTED, "c", "x y");
  // Appending adds to the last line of the list instead of starting a new one, so d shares the
  // line of c and is quoted as c is.
  control_reply_append_kv(reply, "d", "it's");
  control_reply_add_done(reply);
  control_write_reply_lines(conn, reply);
  EXPECT_EQ("250-a=1\r\n"
            "250+b=\r\nline1\r\nline2\r\n.\r\n"
            "250-c=\"x y\" d=\"it\\'s\"\r\n"
            "250 OK\r\n",
            output());
}

TEST_F(ControlReplies, OneLineListIsAnEndLine) {
  // The separator depends on the place in the list: the last line takes a space, earlier ones a
  // "-". A sole line is also the last.
  control_reply_add_printf(reply, 552, "Unrecognized key \"%s\"", "k");
  control_write_reply_lines(conn, reply);
  EXPECT_EQ("552 Unrecognized key \"k\"\r\n", output());
}

TEST_F(ControlReplies, KeylessValueWithEqualsIsQuotedUnlessRaw) {
  // Without quotes a reader could take the keyless value a=b for key a with value b. The raw
  // string below is sent as it stands.
  control_reply_add_one_kv(reply, 250, KVLINE_OMIT_KEYS | KVLINE_QUOTED, "",
                           "a=b");
  control_reply_add_str(reply, 250, "a=b");
  control_write_reply_lines(conn, reply);
  EXPECT_EQ("250-\"a=b\"\r\n250 a=b\r\n", output());
  // Clearing empties the list but keeps it allocated, so TearDown can still free it.
  control_reply_clear(reply);
  EXPECT_EQ(0, smartlist_len(reply));
}

// Writes of CHUNK bytes to C as a controller reading READ_EACH bytes after
// each write would see them (0: it reads nothing), until C closes or
// TOTAL bytes were written; the bytes written.
size_t write_while_reading(control_connection_t *c, size_t chunk,
                           size_t read_each, size_t total) {
  // Two bytes are left for the CRLF, so each write is exactly CHUNK bytes; CHUNK must be at least
  // 2.
  const std::string line(chunk - 2, 'x');
  size_t written = 0;
  while (written < total && !c->base_.marked_for_close) {
    connection_write_str_to_buf((line + "\r\n").c_str(), c);
    written += chunk;
    // The drain is capped at what the buffer holds, which also covers a connection that closed
    // during the write and holds nothing.
    buf_drain(c->base_.outbuf, std::min(read_each, buf_datalen(c->base_.outbuf)));
  }
  return written;
}

TEST_F(ControlConnTest, OutputLeftUnreadIsBounded) {
  authenticate();
  constexpr size_t kMiB = 1024 * 1024;
  // The slower reader falls 4096 - 3072 = 1024 bytes behind with each write. Over three times the
  // bound in total, its backlog ends at three quarters of the bound, so it must stay open.
  struct row {
    const char *name;
    size_t chunk, read_each, total;
    bool closed;
  } rows[] = {
      {"a controller that stops reading", kMiB, 0,
       4 * MAX_CONTROL_UNREAD_OUTPUT, true},
      {"a slow reader that keeps up", 4096, 4096,
       3 * MAX_CONTROL_UNREAD_OUTPUT, false},
      {"a slower reader, behind by less than the bound", 4096, 3072,
       3 * MAX_CONTROL_UNREAD_OUTPUT, false},
      {"one reply larger than the bound on a short queue", 
       MAX_CONTROL_UNREAD_OUTPUT + kMiB, 0, MAX_CONTROL_UNREAD_OUTPUT + kMiB,
       false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // Each row has a connection of its own, so the fixture's conn can show at the end that closing
    // one leaves the others alone.
    control_connection_t *c = new_conn();
    c->base_.state = CONTROL_CONN_STATE_OPEN;
    logs.clear();
    // The count includes the write that closes the connection. With the queue exactly at the bound
    // a write is still taken, which makes it the bound plus one chunk; the next write finds it
    // over the bound and closes, hence the bound plus two chunks.
    const size_t written = write_while_reading(c, r.chunk, r.read_each, r.total);
    EXPECT_EQ(r.closed, bool(c->base_.marked_for_close));
    const int notices = logs.count("bytes of replies and events unread");
    EXPECT_EQ(r.closed ? 1 : 0, notices);
    if (!r.closed) {
      EXPECT_EQ(r.total, written);
      continue;
    }
    // Closed at once, with what it held freed, at the first write past the
    // bound; later writes are dropped and raise no second notice.
    EXPECT_EQ(MAX_CONTROL_UNREAD_OUTPUT + 2 * r.chunk, written);
    EXPECT_FALSE(c->base_.hold_open_until_flushed);
    EXPECT_EQ(0u, buf_datalen(c->base_.outbuf));
    send_control_done(c);
    EXPECT_EQ(0u, buf_datalen(c->base_.outbuf));
    EXPECT_EQ(1, logs.count("bytes of replies and events unread"));
  }
  // The others are untouched.
  EXPECT_FALSE(marked());
  send_control_done(conn);
  EXPECT_EQ("250 OK\r\n", output());
}

}  // namespace
