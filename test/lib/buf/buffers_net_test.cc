// Reads from and flushes to socket pairs and pipes.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "lib/buf/buffers.h"
#include "lib/buf/buffers_net.h"
#include "lib/buf/buffers_st.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"

namespace {

// A connected pair of stream sockets: ours (fd[0]) and the peer's (fd[1]).
class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    buf = buf_new();
  }
  // Checks the buffer's invariants after the test body, then closes what is still open. A test
  // that closes an end itself must set that slot to -1, or the descriptor would be closed twice.
  void TearDown() override {
    buf_assert_ok(buf);
    buf_free(buf);
    for (int s : fd) {
      if (s >= 0)
        close(s);
    }
  }
  // Nobody reads while this writes, so s has to fit in the socket's buffer or the blocking write
  // would hang.
  void peer_send(const std::string &s) {
    ASSERT_EQ(write(fd[1], s.data(), s.size()), ssize_t(s.size()));
  }
  std::string peer_recv_all() {
    std::string out;
    char tmp[4096];
    ssize_t n;
    // MSG_DONTWAIT ends the loop with -1 once the queue is empty, where a plain recv would wait
    // for more.
    while ((n = recv(fd[1], tmp, sizeof(tmp), MSG_DONTWAIT)) > 0)
      out.append(tmp, size_t(n));
    return out;
  }

  int fd[2] = {-1, -1};
  buf_t *buf = nullptr;
};

TEST_F(SocketPair, ReadThenEndOfFile) {
  peer_send("hello");
  close(fd[1]);
  fd[1] = -1;
  int eof = 0;
  int err = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fd[0], 100, &eof, &err), 5);
  EXPECT_EQ(eof, 0);
  // End of file shows up only on the read that finds nothing, not on the one that takes the last
  // bytes.
  EXPECT_EQ(buf_read_from_socket(buf, fd[0], 100, &eof, &err), 0);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(buf_contents(buf), "hello");
}

TEST_F(SocketPair, WouldBlockReadsNothing) {
  // The peer sends nothing, so a blocking read would never return. Would-block counts as 0 bytes,
  // with neither eof nor err set.
  ASSERT_EQ(fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);
  int eof = 0;
  int err = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fd[0], 100, &eof, &err), 0);
  EXPECT_EQ(eof, 0);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(buf_datalen(buf), 0u);
}

TEST_F(SocketPair, ReadLimitHolds) {
  peer_send(std::string(500, 'z'));
  int eof = 0;
  EXPECT_EQ(buf_read_from_socket(buf, fd[0], 200, &eof, nullptr), 200);
  EXPECT_EQ(buf_datalen(buf), 200u);
  // 300 bytes still wait in the socket, so this 0 comes from the limit.
  EXPECT_EQ(buf_read_from_socket(buf, fd[0], 0, &eof, nullptr), 0);
}

// How a read fills the tail: fewer than 8 free bytes are skipped for a new
// chunk; 8 or more are filled first, and only a full tail goes on.
TEST_F(SocketPair, PartialTails) {
  struct row {
    const char *name;
    size_t prefill;
    size_t available;
    size_t at_most;
    int result;
    std::vector<size_t> lens;
    size_t last_alloc;
  };
  // A 4096-byte chunk holds 4048 bytes of data. With 4040 filled, 8 of the 100 new bytes complete
  // the tail and 92 go to a new chunk; with 4041, the 7 free bytes stay unused. In the last row
  // the chunk is sized from the 100000-byte limit, not from the 1000 bytes that arrive.
  const row rows[] = {
      {"7 bytes free start a new chunk", 4041, 100, 100, 100, {4041, 100},
       4096},
      {"8 bytes free are filled first", 4040, 100, 100, 100, {4048, 92}, 4096},
      {"short read stays in the tail", 4040, 5, 100, 5, {4045}, 4096},
      {"large limit takes a capped chunk", 0, 1000, 100000, 1000, {1000},
       65536},
  };
  ASSERT_EQ(fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one buffer and socket. Every row reads all it sent, so clearing the buffer is
    // enough to start afresh.
    buf_clear(buf);
    std::string pre(r.prefill, 'p');
    buf_add(buf, pre.data(), pre.size());
    peer_send(std::string(r.available, 'n'));
    int eof = 0;
    EXPECT_EQ(buf_read_from_socket(buf, fd[0], r.at_most, &eof, nullptr),
              r.result);
    EXPECT_EQ(buf_chunk_lens(buf), r.lens);
    EXPECT_EQ(buf->tail->memlen + CHUNK_OVERHEAD, r.last_alloc);
    EXPECT_EQ(buf_contents(buf), pre + std::string(r.available, 'n'));
    buf_assert_ok(buf);
  }
}

TEST_F(SocketPair, ReadErrorGoesToTheCaller) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  int eof = 0;
  int err = 0;
  // A pipe is not a socket, so the socket calls fail on it. A flush of 0 bytes still returns 0,
  // and a failed flush leaves its byte queued.
  EXPECT_EQ(buf_read_from_socket(buf, p[0], 10, &eof, &err), -1);
  EXPECT_EQ(err, ENOTSOCK);
  EXPECT_EQ(buf_flush_to_socket(buf, p[1], 0), 0);
  buf_add_string(buf, "x");
  EXPECT_EQ(buf_flush_to_socket(buf, p[1], 1), -1);
  EXPECT_EQ(buf_datalen(buf), 1u);
  close(p[0]);
  close(p[1]);
}

TEST_F(SocketPair, FlushAcrossChunks) {
  std::string text(100000, 'f');
  for (size_t i = 0; i < text.size(); i += 7)
    text[i] = char('a' + i % 26);
  buf_add(buf, text.data(), text.size());
  // The head chunk holds 65488 bytes, so the flush takes all of it and 4512 bytes of the next.
  EXPECT_EQ(buf_flush_to_socket(buf, fd[0], 70000), 70000);
  EXPECT_EQ(buf_datalen(buf), 30000u);
  EXPECT_EQ(peer_recv_all(), text.substr(0, 70000));
}

// Every write of a flush arrives as one message on a packet socket: the
// chunks of a buffer leave together, as many as one call takes.
TEST(GatheredFlush, ChunksLeaveInOneWriteEach) {
  struct case_t {
    const char *name;
    size_t chunk_size;  // the buffer's chunk allocation
    size_t piece;       // bytes added at a time
    int pieces;
    size_t messages;    // writes the flush makes
  };
  const case_t cases[] = {
      {"one chunk", 4096, 1000, 2, 1},
      {"several chunks", 4096, 3000, 5, 1},
      {"more chunks than one call takes", 256, 200, 200, 2},
  };
  for (const case_t &c : cases) {
    SCOPED_TRACE(c.name);
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fd), 0);
    buf_t *buf = buf_new_with_capacity(c.chunk_size);
    std::string text;
    for (int i = 0; i < c.pieces; ++i) {
      std::string piece(c.piece, char('a' + i % 26));
      buf_add(buf, piece.data(), piece.size());
      text += piece;
    }
    size_t chunks = 0;
    for (const chunk_t *ch = buf->head; ch; ch = ch->next)
      ++chunks;
    // Checks the table itself: only the row expecting two messages may have more than 64 chunks.
    EXPECT_EQ(c.messages > 1, chunks > 64) << chunks << " chunks";
    EXPECT_EQ(buf_flush_to_socket(buf, fd[0], text.size()),
              int(text.size()));
    EXPECT_EQ(buf_datalen(buf), 0u);
    std::string got;
    size_t messages = 0;
    // Has room for the whole text, because recv on a packet socket discards the part of a message
    // that does not fit.
    std::vector<char> tmp(text.size() + 1);
    ssize_t n;
    while ((n = recv(fd[1], tmp.data(), tmp.size(), MSG_DONTWAIT)) > 0) {
      got.append(tmp.data(), size_t(n));
      ++messages;
    }
    EXPECT_EQ(c.messages, messages);
    EXPECT_EQ(text, got);
    buf_free(buf);
    close(fd[0]);
    close(fd[1]);
  }
}

TEST_F(SocketPair, FlushMoreThanQueuedReportsABug) {
  log_capture logs;
  buf_add_string(buf, "0123456789");
  // The request is lowered to the 10 queued bytes, and the flush still goes through.
  EXPECT_EQ(buf_flush_to_socket(buf, fd[0], 50), 10);
  EXPECT_TRUE(logs.has("!(sz > buf->datalen)"));
  EXPECT_EQ(buf_datalen(buf), 0u);
  EXPECT_EQ(peer_recv_all(), "0123456789");
}

TEST_F(SocketPair, FlushStopsWhenTheSocketIsFull) {
  ASSERT_EQ(fcntl(fd[0], F_SETFL, O_NONBLOCK), 0);
  // A small send buffer against 4 MiB of data makes the socket fill up; being non-blocking, it
  // then ends the flush early instead of waiting for a reader.
  int sndbuf = 4096;
  setsockopt(fd[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  std::string text(4 << 20, 'q');
  buf_add(buf, text.data(), text.size());
  int n = buf_flush_to_socket(buf, fd[0], text.size());
  ASSERT_GT(n, 0);
  EXPECT_LT(size_t(n), text.size());
  EXPECT_EQ(buf_datalen(buf), text.size() - size_t(n));
  EXPECT_EQ(peer_recv_all().size(), size_t(n));
}

TEST_F(SocketPair, PipeRoundTrip) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  buf_add_string(buf, "through a pipe\n");
  EXPECT_EQ(buf_flush_to_pipe(buf, p[1], 15), 15);
  // With the write end closed, the second read below sees end of file instead of waiting.
  close(p[1]);
  int eof = 0;
  EXPECT_EQ(buf_read_from_pipe(buf, p[0], 64, &eof, nullptr), 15);
  EXPECT_EQ(buf_read_from_pipe(buf, p[0], 64, &eof, nullptr), 0);
  EXPECT_EQ(eof, 1);
  EXPECT_EQ(buf_contents(buf), "through a pipe\n");
  close(p[0]);
}

}  // namespace
