// Spooled responses: a stored object leaves in chunks as the output
// drains, documents leave last first, missing ones are skipped, and a
// compressed response is finished exactly once.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/spooled_resource.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/stats/geoip_stats.h"
#include "feature/nodelist/microdesc.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_relay.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// Gives each test a writing connection with an empty spool. The directory is declared before the
// options because their initializer reads its path. TearDown() runs before the members are
// destroyed, so the connection and caches are released while both still exist.
struct DirservSpool : testing::Test {
  log_capture spool_logs;
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
  dir_connection_t *conn = nullptr;
  // Set by spool_entry() only; it stays null in tests that store no object.
  consensus_cache_t *cache = nullptr;

  void SetUp() override {
    conn = dir_connection_new(AF_INET);
    conn->base_.purpose = DIR_PURPOSE_SERVER;
    // No HTTP headers are queued by hand, so the output holds only what the spool produced, plus
    // any filler a test adds.
    conn->base_.state = DIR_CONN_STATE_SERVER_WRITING;
    conn->base_.address = vek_strdup("127.0.0.1");
    conn->spool = smartlist_new();
  }
  void TearDown() override {
    // The connection goes before the cache, since items left on its spool may still refer to cache
    // entries.
    connection_free_(&conn->base_);
    consensus_cache_free(cache);
    microdesc_free_all();
  }

  // A stored object of BODY, spooled on CONN.
  void spool_entry(const std::string &body) {
    // The ASSERT macros return from the enclosing function, which is why this helper returns void
    // and hands its results over through the fixture.
    cache = consensus_cache_open("diff-cache", 16);
    ASSERT_NE(cache, nullptr);
    config_line_t *labels = nullptr;
    config_line_append(&labels, "document-type", "consensus");
    consensus_cache_entry_t *ent = consensus_cache_add(
        cache, labels, reinterpret_cast<const uint8_t *>(body.data()),
        body.size());
    // The labels still belong to this helper after the add, so they are freed whether or not an
    // entry came back.
    config_free_lines(labels);
    ASSERT_NE(ent, nullptr);
    spooled_resource_t *item = spooled_resource_new_from_cache_entry(ent);
    consensus_cache_entry_decref(ent);  // the item holds its own reference
    ASSERT_NE(item, nullptr);
    smartlist_add(conn->spool, item);
  }

  // Everything queued on the output, taken off it.
  std::string drain() {
    std::string out(buf_datalen(conn->base_.outbuf), '\0');
    buf_get_bytes(conn->base_.outbuf, out.data(), out.size());
    return out;
  }
};

TEST_F(DirservSpool, StoredObjectLeavesInChunksAsTheOutputDrains) {
  std::string body;
  // The pattern repeats every 26 bytes and 8192 is not a multiple of 26, so a repeated or swapped
  // chunk would show up in the final comparison.
  for (int i = 0; body.size() < 20000; ++i)
    body += char('a' + i % 26);
  body.resize(20000);
  spool_entry(body);

  std::vector<size_t> chunks;
  std::string sent;
  while (conn->spool) {
    // The first round queues two chunks of 8192 bytes and the second the remaining 3616, after
    // which the spool is gone and the loop ends.
    ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
    // A full output waits for the next drain.
    ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
    std::string out = drain();
    // A chunk is added only while the output is below the minimum, so it can overshoot by no more
    // than one chunk.
    ASSERT_LE(out.size(), DIRSERV_BUFFER_MIN + DIRSERV_CACHED_DIR_CHUNK_SIZE);
    chunks.push_back(out.size());
    sent += out;
    // Stops the test if the spool never runs out.
    ASSERT_LT(chunks.size(), 10u);
  }
  EXPECT_EQ(chunks, (std::vector<size_t>{8192 + 8192, 3616}));
  EXPECT_EQ(sent, body);
}

TEST_F(DirservSpool, DrainedNetworkStatusCountsItsClient) {
  // The statistics must be running before the response finishes, or there would be nothing to
  // count into.
  geoip_dirreq_stats_init(time(nullptr) - 10);
  spool_entry(std::string(100, 'c'));
  // The client is counted when the spool is drained, not when the request arrives. The flag is
  // cleared at that moment, which keeps one response from being counted twice.
  conn->should_count_geo_when_finished = 1;
  ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
  EXPECT_EQ(nullptr, conn->spool);
  EXPECT_EQ(0u, conn->should_count_geo_when_finished);
  vek_addr_t client;
  // The same address that SetUp() gives the connection.
  ASSERT_GE(vek_addr_parse(&client, "127.0.0.1"), 0);
  EXPECT_NE(nullptr, geoip_lookup_client(&client, nullptr,
                                         GEOIP_CLIENT_NETWORKSTATUS));
  char *text = geoip_format_dirreq_stats(time(nullptr));
  ASSERT_NE(nullptr, text);
  EXPECT_NE(nullptr, strstr(text, "\ndirreq-v3-reqs ?\?=8\n")) << text;
  EXPECT_NE(nullptr, strstr(text, ",ok=8,")) << text;
  vek_free(text);
  // These statistics are global, so they are switched off and emptied before another test runs.
  geoip_dirreq_stats_term();
  geoip_stats_free_all();
}

TEST_F(DirservSpool, OneChunkPerFlushWhileTheOutputIsLow) {
  spool_entry(std::string(20000, 'x'));
  std::vector<size_t> chunks;
  size_t before = 0;
  while (conn->spool) {
    // Keep the output below the refill mark: each call adds one chunk.
    std::string filler(DIRSERV_BUFFER_MIN - 1, 'f');
    buf_add(conn->base_.outbuf, filler.data(), filler.size());
    // Measured after the filler is added, so the difference below counts only the bytes that came
    // from the spool.
    before = buf_datalen(conn->base_.outbuf);
    ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
    chunks.push_back(buf_datalen(conn->base_.outbuf) - before);
    drain();
    ASSERT_LT(chunks.size(), 10u);
  }
  // The filler stops one byte short of the minimum, so a single chunk crosses it and ends the
  // call. The 20000 bytes therefore take three calls, where an empty output took two chunks at
  // once.
  EXPECT_EQ(chunks, (std::vector<size_t>{8192, 8192, 3616}));
}

TEST_F(DirservSpool, MicrodescriptorsLeaveLastFirstAndVanishedAreSkipped) {
  const std::vector<dirdocs_relay> relays =
      dirdocs_make_keyed_relays(4, 29, time(nullptr), false);
  // The first three are cached; the fourth vanished before the flush.
  std::string text;
  for (size_t i = 0; i < 3; ++i)
    text += dirdocs_microdesc(relays[i]);
  smartlist_t *added = microdescs_add_to_cache(
      get_microdesc_cache(), text.data(), text.data() + text.size(),
      SAVED_NOWHERE, 1, -1, nullptr);
  // Makes sure that all three were parsed and cached; otherwise a document missing from the output
  // could pass for a vanished one.
  ASSERT_EQ(3, smartlist_len(added));
  // Frees the list alone; the microdescriptors stay in the cache for the flush.
  smartlist_free(added);
  // The spool is emptied from its end, so this order is visited as 2, 1, 3, 0. Relay 3 is not
  // cached and sits between two that are, which shows that a miss does not end the walk.
  for (size_t i : {0, 3, 1, 2}) {
    // This string dies at the end of each pass, so the spooled item must not depend on its memory.
    const std::string digest = dirdocs_microdesc_digest(relays[i]);
    smartlist_add(conn->spool,
                  spooled_resource_new(
                      SPOOL_MICRODESC,
                      reinterpret_cast<const uint8_t *>(digest.data()),
                      digest.size()));
  }
  ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
  EXPECT_EQ(conn->spool, nullptr);
  EXPECT_EQ(drain(), dirdocs_microdesc(relays[2]) +
                         dirdocs_microdesc(relays[1]) +
                         dirdocs_microdesc(relays[0]));
}

TEST_F(DirservSpool, CompressedStreamIsFinishedOnce) {
  std::string body(20000, 'z');
  for (size_t i = 0; i < body.size(); i += 7)
    body[i] = char('0' + i % 10);
  spool_entry(body);
  // The object is stored uncompressed; with this state set, its bytes are compressed on their way
  // to the output.
  conn->compress_state = vek_compress_new(1, ZLIB_METHOD, LOW_COMPRESSION);
  std::string sent;
  // The pass limit keeps a spool that never ends from hanging the test; the check after the loop
  // then reports it.
  for (int i = 0; conn->spool && i < 10; ++i) {
    ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
    sent += drain();
  }
  EXPECT_EQ(conn->spool, nullptr);
  // Finishing the response also releases the compressor, so a later flush has no stream left to
  // end.
  EXPECT_EQ(conn->compress_state, nullptr);
  // Nothing more once the spool is gone: no second end of stream.
  ASSERT_EQ(0, connection_dirserv_flushed_some(conn));
  EXPECT_EQ(buf_datalen(conn->base_.outbuf), 0u);

  char *plain = nullptr;
  size_t plain_len = 0;
  // The drained pieces are joined first, because together they form one compressed stream and
  // cannot be unpacked one by one.
  ASSERT_EQ(0, vek_uncompress(&plain, &plain_len, sent.data(), sent.size(),
                              ZLIB_METHOD, 1, LOG_WARN));
  EXPECT_EQ(std::string(plain, plain_len), body);
  vek_free(plain);
}

TEST_F(DirservSpool, ClearingFreesItemsAndTheirReferences) {
  spool_entry(std::string(100, 'q'));
  // The spool now mixes an item that holds a cache reference with one that has neither a digest
  // nor a reference.
  smartlist_add(conn->spool, spooled_resource_new(SPOOL_MICRODESC, nullptr, 0));
  dir_conn_clear_spool(conn);
  EXPECT_EQ(conn->spool, nullptr);
  // Clearing again finds no spool, and the next call has no connection; both must do nothing.
  dir_conn_clear_spool(conn);
  dir_conn_clear_spool(nullptr);
}

// The lookup hands out a pointer without taking a reference, so whoever keeps it must raise the
// count. The count goes from 1 for the cache to 2 here, then back to 1 when the record is
// replaced.
TEST(DirservCachedConsensus, ReplacedRecordLivesWhileReferenced) {
  log_capture cached_logs;
  common_digests_t digests{};
  // The first byte is 7 and the rest are zero, which gives the copied digest something to be
  // recognised by.
  uint8_t sha3[DIGEST256_LEN] = {7};
  // The records are global, so this test needs to start with none set for this flavour.
  EXPECT_EQ(dirserv_get_consensus("ns"), nullptr);
  dirserv_set_cached_consensus_networkstatus("first", 5, "ns", &digests, sha3,
                                             100);
  cached_dir_t *first = dirserv_get_consensus("ns");
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->text, "first");
  EXPECT_EQ(first->text_len, 5u);
  EXPECT_EQ(first->published, 100);
  EXPECT_EQ(first->digest_sha3_as_signed[0], 7);
  // Storing the text also prepares a compressed copy.
  EXPECT_GT(first->compressed_len, 0u);
  ++first->refcnt;  // held elsewhere

  dirserv_set_cached_consensus_networkstatus("second", 6, "ns", &digests,
                                             sha3, 200);
  EXPECT_EQ(first->refcnt, 1);  // only our reference is left
  EXPECT_STREQ(first->text, "first");
  EXPECT_STREQ(dirserv_get_consensus("ns")->text, "second");
  // Each flavour has its own record; setting "ns" leaves "microdesc" empty.
  EXPECT_EQ(dirserv_get_consensus("microdesc"), nullptr);
  // Gives up the last reference to the replaced record; the current one is released by
  // dirserv_free_all().
  cached_dir_decref(first);
  dirserv_free_all();
  EXPECT_EQ(dirserv_get_consensus("ns"), nullptr);
}

}  // namespace
