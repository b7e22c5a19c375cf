// Directory connections: splitting requested resources into digests, the
// input limits while a client waits for end of data, what an emptied
// output buffer means in each state, and when a tunnelled request counts
// as anonymous.
#include "feature/dircommon/directory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_list_internal.h"
#include "core/or/channel/channel_st.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/fp_pair.h"
#include "lib/buf/buffers.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"
#include "support/scoped_options.h"
#include "support/log_capture.h"

namespace {

// ---- resource splitting ----

// The items FLAGS produce from RESOURCE: hexadecimal for decoded digests,
// the text otherwise.
std::vector<std::string> split_items(const char *resource, int flags,
                                     int *compressed) {
  // The splitter hands over heap-allocated items in a list the caller owns, so the loop copies
  // each into a string and frees it, and the list goes last.
  smartlist_t *out = smartlist_new();
  // Zero is expected even for rows with malformed items: those are skipped and logged, and do not
  // fail the call.
  EXPECT_EQ(0, dir_split_resource_into_fingerprints(resource, out,
                                                    compressed, flags));
  // A decoded digest is raw bytes with no terminator, so its length has to come from the flags: 32
  // bytes with DSR_DIGEST256, otherwise 20.
  const size_t len = (flags & DSR_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
  std::vector<std::string> items;
  for (auto *item : smartlist_items<char>(out)) {
    // Decoded items can contain zero bytes (b64_20 below decodes to twenty of them), so they are
    // printed by length. Without a decoding flag the item is a C string.
    if (flags & (DSR_HEX | DSR_BASE64))
      items.emplace_back(hex_str(item, len));
    else
      items.emplace_back(item);
    vek_free(item);
  }
  smartlist_free(out);
  return items;
}

// Forty hexadecimal digits make one 20-byte digest. Repeating one letter keeps the order obvious:
// A sorts before B, B before C. Upper case matches what hex_str prints.
const std::string kHexA(40, 'A'), kHexB(40, 'B'), kHexC(40, 'C');

// Malformed items are dropped one by one while their neighbours survive: A+B with a digit cut from
// B gives just A. The empty resource splits into one empty piece, so it is reported as one digest
// of non-standard length rather than as nothing.
TEST(DirSplitResource, Fingerprints) {
  // 27 base64 characters for 20 bytes, 43 for 32.
  const std::string b64_20(27, 'A');          // 20 zero bytes
  const std::string b64_32_zero(43, 'A');     // 32 zero bytes
  // A '/' stands for six one bits, so 43 of them carry 258 bits: 32 bytes of 0xFF and two bits
  // left over.
  const std::string b64_32_ones(43, '/');      // 32 0xFF bytes
  struct row_t {
    std::string resource;
    int flags;
    // Compared in order. Rows without DSR_SORT_UNIQ therefore check that the input order is kept
    // ("c+a" stays c, a), and rows with it that duplicates collapse ("c+a+b+a.z" becomes a, b, c).
    std::vector<std::string> want;
    int want_compressed;
    // Null is a check of its own here: no "Skipping" message may appear.
    const char *want_log;  // info line, or null
  } rows[] = {
      {kHexB + "+" + kHexA + ".z", DSR_HEX | DSR_SORT_UNIQ, {kHexA, kHexB}, 1,
       nullptr},
      {kHexB + "+" + kHexA + "+" + kHexB, DSR_HEX | DSR_SORT_UNIQ,
       {kHexA, kHexB}, 0, nullptr},
      {kHexB + "+" + kHexA, DSR_HEX, {kHexB, kHexA}, 0, nullptr},
      {kHexA + "+" + kHexB.substr(1), DSR_HEX, {kHexA}, 0,
       "Skipping 1 digests with non-standard length and 0 non-decodable "
       "digests."},
      {kHexA + "+" + std::string(40, 'x'), DSR_HEX, {kHexA}, 0,
       "Skipping 0 digests with non-standard length and 1 non-decodable "
       "digests."},
      {b64_20, DSR_BASE64, {std::string(40, '0')}, 0, nullptr},
      {b64_32_ones + "-" + b64_32_zero + "-" + b64_32_ones,
       DSR_BASE64 | DSR_DIGEST256 | DSR_SORT_UNIQ,
       {std::string(64, '0'), std::string(64, 'F')}, 0, nullptr},
      {b64_20 + "-" + b64_32_zero, DSR_BASE64 | DSR_DIGEST256,
       {std::string(64, '0')}, 0,
       "Skipping 1 digests with non-standard length and 0 non-decodable "
       "digests."},
      {"c+a+b+a.z", DSR_SORT_UNIQ, {"a", "b", "c"}, 1, nullptr},
      {"c+a", 0, {"c", "a"}, 0, nullptr},
      // ".z" alone is an item, not a suffix.
      {".z", 0, {".z"}, 0, nullptr},
      {"", DSR_HEX, {}, 0,
       "Skipping 1 digests with non-standard length and 0 non-decodable "
       "digests."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.resource + " flags " + std::to_string(row.flags));
    log_capture logs;
    // Starts at a value no row expects, so a wanted 0 proves that the function wrote it.
    int compressed = -1;
    EXPECT_EQ(row.want, split_items(row.resource.c_str(), row.flags,
                                    &compressed));
    EXPECT_EQ(row.want_compressed, compressed);
    if (row.want_log) {
      EXPECT_TRUE(logs.has(LOG_INFO, row.want_log));
    } else {
      EXPECT_FALSE(logs.has("Skipping"));
    }
  }
}

// Pairs are sorted and made unique without a flag asking for it: ba, ac, ab, ac comes back as ab,
// ac, ba, ordered by the first half and then the second. A well-formed pair is 40 + 1 + 40 = 81
// characters. The bad rows break one property each: 40 or 82 characters, an 'x' where the dash
// belongs, and 'g' as a digit.
TEST(DirSplitResource, FingerprintPairs) {
  const std::string ab = kHexA + "-" + kHexB, ac = kHexA + "-" + kHexC,
                    ba = kHexB + "-" + kHexA;
  struct row_t {
    std::string resource;
    std::vector<std::string> want;  // "FIRST-SECOND" in hexadecimal
    // Unlike in the table above, null means that the log is not looked at.
    const char *want_log;
  } rows[] = {
      {ba + "+" + ac + "+" + ab + "+" + ac + ".z", {ab, ac, ba}, nullptr},
      {kHexA + "+" + kHexB + "-" + kHexC + "X" + "+" + ab,
       {ab},
       "with non-standard length."},
      {kHexA + "x" + kHexB + "+" + ab, {ab}, "with missing dash."},
      {std::string(40, 'g') + "-" + kHexB, {}, "Skipping non-decodable"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.resource);
    log_capture logs;
    smartlist_t *out = smartlist_new();
    EXPECT_EQ(0, dir_split_resource_into_fingerprint_pairs(
                     row.resource.c_str(), out));
    std::vector<std::string> got;
    for (auto *pair : smartlist_items<fp_pair_t>(out)) {
      // Copied into a string before hex_str runs again, so the result does not depend on whether
      // hex_str reuses its buffer.
      const std::string first = hex_str(pair->first, DIGEST_LEN);
      got.push_back(first + "-" + hex_str(pair->second, DIGEST_LEN));
      vek_free(pair);
    }
    smartlist_free(out);
    EXPECT_EQ(row.want, got);
    if (row.want_log) {
      EXPECT_TRUE(logs.has(LOG_INFO, row.want_log));
    }
  }
}

// The microdescriptor bit has no name of its own: combined with the others it adds nothing to the
// text, and alone it gives the "[Not an authority]" fallback.
TEST(DirAuthorityTypes, Names) {
  struct row_t {
    dirinfo_type_t type;
    const char *want;
  } rows[] = {
      {V3_DIRINFO, "V3"},
      {BRIDGE_DIRINFO, "Bridge"},
      {dirinfo_type_t(V3_DIRINFO | BRIDGE_DIRINFO | MICRODESC_DIRINFO),
       "V3, Bridge"},
      {MICRODESC_DIRINFO, "[Not an authority]"},
  };
  for (const auto &row : rows) {
    // The text is allocated for the caller, so each row frees its own.
    char *got = authdir_type_to_string(row.type);
    EXPECT_STREQ(row.want, got);
    vek_free(got);
  }
}

// ---- connection callbacks ----

// A directory connection outside the connection array, freed at the end.
struct dirconn_holder_t {
  explicit dirconn_holder_t(uint8_t purpose, uint8_t state)
      : conn(dir_connection_new(AF_INET)) {
    // Purpose and state are written directly, which puts the connection at any point of its life
    // without network traffic.
    conn->base_.purpose = purpose;
    conn->base_.state = state;
    conn->base_.address = vek_strdup("127.0.0.1");
  }
  // The mark at the time of destruction picks the way out, so a test that sets or clears
  // marked_for_close also decides how the connection is freed. Members are destroyed after this
  // body, so the options are still in force while the connection closes.
  ~dirconn_holder_t() {
    connection_t *base = &conn->base_;
    if (base->marked_for_close)
      close_closeable_connections();  // the closing road frees it
    else
      connection_free(base);
  }
  // A copy would free the same connection a second time.
  dirconn_holder_t(const dirconn_holder_t &) = delete;
  dirconn_holder_t &operator=(const dirconn_holder_t &) = delete;
  // A failed request's bookkeeping at close reads the options.
  scoped_options options;
  // Declared after options on purpose: members are initialised in declaration order, so
  // dir_connection_new runs with the scoped options in place.
  dir_connection_t *conn;
};

// A vote fetch may buffer 50 MiB, the other two purposes tried here 10 MiB. The limit itself is
// still accepted and one byte more closes the connection, so the rows sit on both sides of the
// boundary.
TEST(DirConnectionInput, LimitsWhileWaitingForEndOfData) {
  constexpr size_t kTen = 10485760, kFifty = 52428800;
  struct row_t {
    uint8_t purpose;
    size_t inbuf;
    int want;
  } rows[] = {
      {DIR_PURPOSE_FETCH_STATUS_VOTE, kFifty, 0},
      {DIR_PURPOSE_FETCH_STATUS_VOTE, kFifty + 1, -1},
      {DIR_PURPOSE_FETCH_SERVERDESC, kTen, 0},
      {DIR_PURPOSE_FETCH_SERVERDESC, kTen + 1, -1},
      {DIR_PURPOSE_FETCH_CONSENSUS, kTen + 1, -1},
  };
  const std::string chunk(1 << 20, 'x');
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.purpose) + " " +
                 std::to_string(row.inbuf));
    dirconn_holder_t h(row.purpose, DIR_CONN_STATE_CLIENT_READING);
    // Fills the buffer in pieces of 1 MiB. For kTen + 1 = 10485761 bytes that is ten full chunks
    // and a last one of a single byte.
    for (size_t left = row.inbuf; left;) {
      const size_t n = std::min(left, chunk.size());
      buf_add(h.conn->base_.inbuf, chunk.data(), n);
      left -= n;
    }
    log_capture logs;
    EXPECT_EQ(row.want, connection_dir_process_inbuf(h.conn));
    // Closing and warning must go together with the -1: a connection within its limit is neither
    // marked nor warned about.
    EXPECT_EQ(row.want < 0, h.conn->base_.marked_for_close != 0);
    EXPECT_EQ(row.want < 0,
              logs.has(LOG_WARN, "Too much data received from"));
    if (row.want == 0) {
      EXPECT_TRUE(logs.has(LOG_DEBUG, "Got data, not eof. Leaving on inbuf."));
    }
  }
}

TEST(DirConnectionInput, ServerRequestsGoToTheServer) {
  // The server refuses an unknown method by closing the connection.
  dirconn_holder_t h(DIR_PURPOSE_SERVER, DIR_CONN_STATE_SERVER_COMMAND_WAIT);
  // The count of 19 is the 15 characters of the request line plus two CRLF pairs. The empty line
  // ends the headers, so the server sees a complete request instead of waiting for more.
  buf_add(h.conn->base_.inbuf, "BREW / HTTP/1.0\r\n\r\n", 19);
  EXPECT_EQ(-1, connection_dir_process_inbuf(h.conn));
  EXPECT_TRUE(h.conn->base_.marked_for_close);
}

// An empty output buffer means that a client has sent its request and now waits for the reply, or
// that a server has finished its reply and can close. In a state where nothing was being written
// it is an error: -1, with the state unchanged and the connection left open.
TEST(DirConnectionFlushed, EachState) {
  struct row_t {
    uint8_t purpose;
    uint8_t state;
    bool spool;
    int want;
    uint8_t want_state;
    bool want_marked;
    int want_severity;
    // The last two texts contain the numeric values of their states, so renumbering the state
    // constants means changing these rows as well.
    const char *want_log;
  } rows[] = {
      {DIR_PURPOSE_FETCH_CONSENSUS, DIR_CONN_STATE_CONNECTING, false, 0,
       DIR_CONN_STATE_CLIENT_READING, false, LOG_DEBUG,
       "client finished sending command."},
      {DIR_PURPOSE_FETCH_CONSENSUS, DIR_CONN_STATE_CLIENT_SENDING, false, 0,
       DIR_CONN_STATE_CLIENT_READING, false, LOG_DEBUG,
       "client finished sending command."},
      {DIR_PURPOSE_SERVER, DIR_CONN_STATE_SERVER_WRITING, false, 0,
       DIR_CONN_STATE_SERVER_WRITING, true, LOG_DEBUG,
       "Finished writing server response. Closing."},
      {DIR_PURPOSE_SERVER, DIR_CONN_STATE_SERVER_WRITING, true, 0,
       DIR_CONN_STATE_SERVER_WRITING, true, LOG_WARN,
       "Emptied a dirserv buffer, but it's still spooling!"},
      {DIR_PURPOSE_FETCH_CONSENSUS, DIR_CONN_STATE_CLIENT_READING, false, -1,
       DIR_CONN_STATE_CLIENT_READING, false, LOG_WARN,
       "called in unexpected state 3."},
      {DIR_PURPOSE_SERVER, DIR_CONN_STATE_SERVER_COMMAND_WAIT, false, -1,
       DIR_CONN_STATE_SERVER_COMMAND_WAIT, false, LOG_WARN,
       "called in unexpected state 5."},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.want_log);
    dirconn_holder_t h(row.purpose, row.state);
    // An empty list is enough: a spool that is merely present counts as still spooling. The
    // connection is closed in that case too, but with a warning.
    if (row.spool) h.conn->spool = smartlist_new();
    log_capture logs;
    EXPECT_EQ(row.want, connection_dir_finished_flushing(h.conn));
    EXPECT_EQ(row.want_state, h.conn->base_.state);
    EXPECT_EQ(row.want_marked, h.conn->base_.marked_for_close != 0);
    EXPECT_TRUE(logs.has(row.want_severity, row.want_log));
  }

  // Already marked: nothing happens.
  dirconn_holder_t marked(DIR_PURPOSE_FETCH_CONSENSUS,
                          DIR_CONN_STATE_CLIENT_SENDING);
  // The same purpose and state as the second row, which moved on to CLIENT_READING. With the mark
  // set, the state must stay as it was.
  connection_mark_for_close(&marked.conn->base_);
  EXPECT_EQ(0, connection_dir_finished_flushing(marked.conn));
  EXPECT_EQ(DIR_CONN_STATE_CLIENT_SENDING, marked.conn->base_.state);
}

// Finishing the connect moves the state to CLIENT_SENDING. The step from there to CLIENT_READING
// belongs to the flush callback tested above.
TEST(DirConnectionConnected, SendsTheQueuedRequest) {
  dirconn_holder_t h(DIR_PURPOSE_FETCH_CONSENSUS, DIR_CONN_STATE_CONNECTING);
  log_capture logs;
  EXPECT_EQ(0, connection_dir_finished_connecting(h.conn));
  EXPECT_EQ(DIR_CONN_STATE_CLIENT_SENDING, h.conn->base_.state);
  EXPECT_TRUE(logs.has(LOG_DEBUG, "Dir connection to "));
}

// ---- anonymity of tunnelled requests ----

// A server directory connection linked to an exit stream on a relay
// circuit whose previous hop is CHAN.
struct tunnel_fixture_t {
  tunnel_fixture_t()
      : dir(DIR_PURPOSE_SERVER, DIR_CONN_STATE_SERVER_COMMAND_WAIT),
        exit(edge_connection_new(CONN_TYPE_EXIT, AF_INET)),
        circ(std::make_unique<or_circuit_t>()),
        chan(std::make_unique<channel_t>()) {
    // The two ends point at each other, as for a request that arrives through a tunnel. The rows
    // below break this chain of directory connection, exit stream, circuit and channel at one link
    // at a time.
    dir.conn->base_.linked = 1;
    dir.conn->base_.linked_conn = &exit->base_;
    exit->base_.linked = 1;
    exit->base_.linked_conn = &dir.conn->base_;
    // The circuit is built directly and not by the circuit code, so the magic and the purpose that
    // identify it as an OR circuit have to be set by hand.
    circ->base_.magic = OR_CIRCUIT_MAGIC;
    circ->base_.purpose = CIRCUIT_PURPOSE_OR_RELAY;
    // A borrowed pointer: chan keeps ownership, and the rows change the channel through it.
    circ->p_chan = chan.get();
    exit->on_circuit = &circ->base_;
  }
  // The links are cut in both directions before anything is freed, so that freeing one end cannot
  // reach the other or the hand-made circuit. The exit is freed here, and the directory connection
  // afterwards by its holder.
  ~tunnel_fixture_t() {
    dir.conn->base_.linked_conn = nullptr;
    exit->base_.linked_conn = nullptr;
    exit->on_circuit = nullptr;
    connection_t *base = &exit->base_;
    connection_free(base);
  }
  // Being the first member, its options are set before edge_connection_new runs and are restored
  // after the exit has been freed.
  dirconn_holder_t dir;
  edge_connection_t *exit;
  std::unique_ptr<or_circuit_t> circ;
  std::unique_ptr<channel_t> chan;
};

TEST(DirConnectionAnonymity, OnlyBehindARelayHop) {
  struct row_t {
    const char *name;
    // Applied to a fresh fixture in which the request is anonymous, so a false result comes from
    // the one thing that the row changes.
    void (*setup)(tunnel_fixture_t &);
    bool want;
    const char *want_log;  // debug reason, or null
  } rows[] = {
      {"previous hop is a relay", [](tunnel_fixture_t &) {}, true, nullptr},
      {"previous hop is a client",
       [](tunnel_fixture_t &t) { t.chan->is_client = 1; }, false, nullptr},
      {"not linked",
       [](tunnel_fixture_t &t) { t.dir.conn->base_.linked = 0; }, false,
       nullptr},
      {"partner gone",
       [](tunnel_fixture_t &t) { t.dir.conn->base_.linked_conn = nullptr; },
       false, "not linked to edge"},
      {"partner marked",
       [](tunnel_fixture_t &t) { t.exit->base_.marked_for_close = 1; }, false,
       "not linked to edge"},
      {"no circuit", [](tunnel_fixture_t &t) { t.exit->on_circuit = nullptr; },
       false, "not on OR circuit"},
      {"own circuit",
       [](tunnel_fixture_t &t) {
         // One above the highest OR purpose, so the circuit stops counting as an OR circuit
         // although the object is still an or_circuit_t.
         t.circ->base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
       },
       false, "not on OR circuit"},
      {"circuit marked",
       [](tunnel_fixture_t &t) { t.circ->base_.marked_for_close = 1; }, false,
       "circuit marked for close"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    tunnel_fixture_t t;
    row.setup(t);
    // Started after the setup, so that just the messages of the calls under test are looked at.
    log_capture logs;
    EXPECT_EQ(row.want, connection_dir_is_anonymous(t.dir.conn));
    if (row.want_log) {
      EXPECT_TRUE(logs.has(LOG_DEBUG,
                           std::string("Directory connection is not "
                                       "anonymous: ") +
                               row.want_log));
    }
    // Encryption follows the linked flag alone: a vanished partner or a missing circuit makes the
    // request not anonymous but still encrypted. Wrapping the literal in std::string compares the
    // text, where two char pointers would compare addresses.
    EXPECT_EQ(row.name != std::string("not linked"),
              connection_dir_is_encrypted(t.dir.conn));
    // The "partner marked" row set this flag by hand, outside the normal closing path. It is
    // cleared so that the fixture frees the exit as an ordinary open connection.
    t.exit->base_.marked_for_close = 0;
  }
}

// The answer is stored on the circuit, so it can be found only by following the link from the
// directory connection to the exit and on to an OR circuit. A break anywhere on that way gives
// false.
TEST(DirConnectionObsoleteSendme, OnlyAnExitCircuitThatAcceptedOne) {
  struct row_t {
    const char *name;
    void (*setup)(tunnel_fixture_t &);
    bool want;
  } rows[] = {
      {"circuit accepted a version-0 SENDME",
       [](tunnel_fixture_t &t) { t.circ->legacy_sendme_accepted = 1; }, true},
      {"circuit did not", [](tunnel_fixture_t &) {}, false},
      {"not linked",
       [](tunnel_fixture_t &t) {
         // The flag is set in the broken rows as well. Without it they would give false anyway and
         // prove nothing about the broken link.
         t.circ->legacy_sendme_accepted = 1;
         t.dir.conn->base_.linked_conn = nullptr;
       },
       false},
      {"no circuit",
       [](tunnel_fixture_t &t) {
         t.circ->legacy_sendme_accepted = 1;
         t.exit->on_circuit = nullptr;
       },
       false},
      {"own circuit",
       [](tunnel_fixture_t &t) {
         t.circ->legacy_sendme_accepted = 1;
         t.circ->base_.purpose = CIRCUIT_PURPOSE_OR_MAX_ + 1;
       },
       false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    tunnel_fixture_t t;
    row.setup(t);
    EXPECT_EQ(row.want, connection_dir_used_obsolete_sendme(t.dir.conn));
  }
}

}  // namespace
