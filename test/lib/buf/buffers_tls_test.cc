// Reads from and flushes to a TLS session. The session is a fake that
// serves scripted plain text and can ask for retries, defined here in place
// of the session functions the buffers call.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_st.h"
#include "lib/buf/buffers_tls.h"
#include "lib/tls/vektls.h"
#include "support/buf_contents.h"

struct vek_tls_t {
  std::string input;              // plain text waiting to be read
  size_t max_per_read = 1 << 30;  // the most one read returns
  int when_empty = VEK_TLS_WANTREAD;
  size_t accept_per_write = 1 << 30;  // 0: every write asks for a retry
  int wantwrite_n = 0;
  size_t drained_after = 0;  // a read that leaves this much says drained
  std::string written;
  std::vector<size_t> write_sizes;
  int error_checks = 0;
  bool hold = false;          // records are being held
  std::vector<bool> held;     // the hold at each write
  int send_held_result = 0;   // what sending held records returns
};

int vek_tls_read(vek_tls_t *tls, char *cp, size_t len) {
  if (tls->input.empty())
    return tls->when_empty;
  size_t n = std::min({len, tls->input.size(), tls->max_per_read});
  memcpy(cp, tls->input.data(), n);
  tls->input.erase(0, n);
  return int(n);
}

int vek_tls_write(vek_tls_t *tls, const char *cp, size_t n) {
  tls->write_sizes.push_back(n);
  tls->held.push_back(tls->hold);
  if (n == 0)
    return 0;
  if (tls->wantwrite_n > 0) {
    EXPECT_GE(n, size_t(tls->wantwrite_n));
    n = size_t(tls->wantwrite_n);
    tls->wantwrite_n = 0;
  } else if (tls->accept_per_write == 0) {
    tls->wantwrite_n = int(n);
    return VEK_TLS_WANTWRITE;
  }
  n = std::min(n, tls->accept_per_write);
  tls->written.append(cp, n);
  return int(n);
}

int vek_tls_get_forced_write_size(vek_tls_t *tls) { return tls->wantwrite_n; }

void vek_tls_hold_records(vek_tls_t *tls, bool hold) { tls->hold = hold; }

int vek_tls_send_held_records(vek_tls_t *tls) { return tls->send_held_result; }

bool vek_tls_read_drained_socket(const vek_tls_t *tls) {
  return tls->drained_after > 0 && tls->input.size() <= tls->drained_after;
}

void check_no_tls_errors_(const char *, int) {}

namespace {

struct TlsBuf : public ::testing::Test {
  void TearDown() override {
    buf_assert_ok(buf);
    buf_free(buf);
  }
  buf_t *buf = buf_new();
  vek_tls_t tls;
};

TEST_F(TlsBuf, WantReadKeepsWhatWasRead) {
  tls.input = std::string(100, 'r');
  EXPECT_EQ(buf_read_from_tls(buf, &tls, 4096), VEK_TLS_WANTREAD);
  EXPECT_EQ(buf_contents(buf), std::string(100, 'r'));
}

TEST_F(TlsBuf, ReadStopsAtTheLimit) {
  tls.input = std::string(10000, 's');
  tls.max_per_read = 1000;
  EXPECT_EQ(buf_read_from_tls(buf, &tls, 5000), 5000);
  EXPECT_EQ(buf_datalen(buf), 5000u);
  EXPECT_EQ(tls.input.size(), 5000u);
}

TEST_F(TlsBuf, ReadFillsTheTailLikeSocketReads) {
  std::string pre(4040, 'p');  // 8 bytes free in the tail
  buf_add(buf, pre.data(), pre.size());
  tls.input = std::string(50, 't');
  EXPECT_EQ(buf_read_from_tls(buf, &tls, 50), 50);
  EXPECT_EQ(buf->head->datalen, 4048u);
  EXPECT_EQ(buf->tail->datalen, 42u);
  EXPECT_EQ(buf_contents(buf), pre + std::string(50, 't'));
}

// A read that emptied the socket ends the call without asking the socket
// again; what came later is read at the next call.
TEST_F(TlsBuf, ReadStopsOnceTheSocketIsDrained) {
  tls.input = std::string(3000, 'd') + std::string(500, 'l');
  tls.max_per_read = 1000;
  tls.drained_after = 500;
  EXPECT_EQ(buf_read_from_tls(buf, &tls, 65536), 3000);
  EXPECT_EQ(buf_read_from_tls(buf, &tls, 65536), 500);
  EXPECT_EQ(buf_contents(buf), std::string(3000, 'd') + std::string(500, 'l'));
}

TEST_F(TlsBuf, CloseIsPassedThrough) {
  tls.input = "bye";
  tls.when_empty = VEK_TLS_CLOSE;
  EXPECT_EQ(buf_read_from_tls(buf, &tls, 10), VEK_TLS_CLOSE);
  EXPECT_EQ(buf_contents(buf), "bye");
}

TEST_F(TlsBuf, FlushAcrossChunksAndPartialWrites) {
  std::string text(100000, 'w');
  buf_add(buf, text.data(), text.size());
  tls.accept_per_write = 30000;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 70000), 70000);
  EXPECT_EQ(buf_datalen(buf), 30000u);
  EXPECT_EQ(tls.written.size(), 70000u);
}

// Chunks are smaller than a record: each write to the session carries a
// whole record's worth of plain text, gathered across chunks, in order.
TEST_F(TlsBuf, FlushFillsWholeRecords) {
  std::string text(40000, '\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = char('a' + i % 26);
  buf_add(buf, text.data(), text.size());
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, text.size()), 40000);
  EXPECT_EQ(tls.write_sizes, (std::vector<size_t>{16384, 16384, 7232}));
  EXPECT_EQ(tls.written, text);
  EXPECT_EQ(buf_datalen(buf), 0u);
  // Every record but the last is held, to leave with the last one.
  EXPECT_EQ(tls.held, (std::vector<bool>{true, true, false}));
  EXPECT_FALSE(tls.hold);
}

// Records an earlier flush kept, which the socket still cannot take, stop
// the next flush before anything new is written: they must leave first.
TEST_F(TlsBuf, HeldRecordsThatCannotLeaveComeFirst) {
  buf_add_string(buf, "after the held records");
  tls.send_held_result = VEK_TLS_WANTWRITE;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, buf_datalen(buf)), VEK_TLS_WANTWRITE);
  EXPECT_TRUE(tls.write_sizes.empty());
  tls.send_held_result = 0;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, buf_datalen(buf)), 22);
  EXPECT_EQ(tls.written, "after the held records");
}

// A retry request in the middle of a flush ends the hold: nothing stays
// held with no record left to carry it.
TEST_F(TlsBuf, ARetryInTheMiddleEndsTheHold) {
  std::string text(40000, 'h');
  buf_add(buf, text.data(), text.size());
  tls.accept_per_write = 0;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, text.size()), VEK_TLS_WANTWRITE);
  EXPECT_EQ(tls.held, std::vector<bool>{true});
  EXPECT_FALSE(tls.hold);
}

// A gathered write the session asked to retry is offered again with the
// same bytes, though they span chunks.
TEST_F(TlsBuf, ForcedWriteAcrossChunks) {
  std::string text(10000, '\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = char('A' + i % 23);
  buf_add(buf, text.data(), text.size());
  tls.accept_per_write = 0;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 10000), VEK_TLS_WANTWRITE);
  tls.accept_per_write = 1 << 30;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 10), 10000);
  EXPECT_EQ(tls.written, text);
}

// A write the session could not finish is offered again at its full length
// even when the caller now asks for less.
TEST_F(TlsBuf, ForcedWriteSize) {
  std::string text(1000, 'x');
  buf_add(buf, text.data(), text.size());
  tls.accept_per_write = 0;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 600), VEK_TLS_WANTWRITE);
  EXPECT_EQ(buf_datalen(buf), 1000u);
  EXPECT_EQ(tls.wantwrite_n, 600);

  tls.accept_per_write = 1 << 30;
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 100), 600);
  EXPECT_EQ(tls.write_sizes.back(), 600u);
  EXPECT_EQ(buf_datalen(buf), 400u);
}

TEST_F(TlsBuf, FlushOfAnEmptyBufferWritesNothing) {
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 0), 0);
  EXPECT_EQ(tls.write_sizes, std::vector<size_t>{0});
  // A count above the length is lowered (and reported once).
  buf_add_string(buf, "abc");
  EXPECT_EQ(buf_flush_to_tls(buf, &tls, 10), 3);
  EXPECT_EQ(tls.written, "abc");
}

}  // namespace
