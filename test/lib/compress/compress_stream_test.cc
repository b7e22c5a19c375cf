// The streaming interface: single steps and output straight into buffers.
#include <string>

#include <gtest/gtest.h>

#include "compress_test_util.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "support/buf_contents.h"
#include "support/log_capture.h"

namespace {

// Runs IN through a new state of METHOD in pieces of PIECE bytes, finishing
// with the last one, into a buffer.
std::string through_buffer(const std::string &in, int compress,
                           compress_method_t method, size_t piece) {
  vek_compress_state_t *st = vek_compress_new(compress, method,
                                              MEDIUM_COMPRESSION);
  buf_t *buf = buf_new();
  size_t off = 0;
  // The body runs at least once, so an empty IN still gets one call that finishes the stream.
  do {
    size_t n = std::min(piece, in.size() - off);
    // True for the piece that reaches the end of IN. With 1048576 bytes in pieces of 100000, ten
    // full pieces go in unfinished and the eleventh, of 48576 bytes, finishes the stream.
    bool last = off + n == in.size();
    EXPECT_EQ(buf_add_compress(buf, st, in.data() + off, n, last), 0);
    off += n;
  } while (off < in.size());
  std::string out = buf_contents(buf);
  buf_free(buf);
  vek_compress_free(st);
  return out;
}

TEST(CompressStream, BufferRoundTripEveryMethod) {
  vek_compress_init();
  const std::string plain = sample_text(1u << 20);
  for (compress_method_t method :
       {NO_METHOD, GZIP_METHOD, ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD}) {
    SCOPED_TRACE(compression_method_get_human_name(method));
    std::string packed = through_buffer(plain, 1, method, 100000);
    // The identity method has no packing to show, so the size check leaves it out.
    if (method != NO_METHOD) {
      EXPECT_LT(packed.size(), plain.size() / 2);
    }
    // Unpacking uses another piece size than packing, so the cuts in the packed stream fall at
    // places the compressor knew nothing of.
    EXPECT_EQ(through_buffer(packed, 0, method, 7777), plain);
  }
  // Holds because through_buffer frees each state it makes, also for the runs that unpack.
  EXPECT_EQ(vek_compress_get_total_allocation(), 0u);
}

TEST(CompressStream, StepContract) {
  vek_compress_state_t *st = vek_compress_new(1, ZSTD_METHOD, LOW_COMPRESSION);
  const std::string plain = sample_text(5000);
  const char *in = plain.data();
  size_t in_len = plain.size();
  char out[64];
  char *o = out;
  // The pointer is valid but the room is zero, which has to be reported before any input is
  // consumed.
  size_t o_len = 0;
  // No room at all: buffer full without touching the stream.
  EXPECT_EQ(vek_compress_process(st, &o, &o_len, &in, &in_len, 0),
            VEK_COMPRESS_BUFFER_FULL);
  EXPECT_EQ(in_len, plain.size());
  // A small window: the compressor ends only after several steps.
  std::string packed;
  vek_compress_output_t rv;
  int steps = 0;
  // The output window is renewed for each step, while in and in_len carry over, so every step goes
  // on where the last one stopped reading.
  do {
    o = out;
    o_len = sizeof(out);
    rv = vek_compress_process(st, &o, &o_len, &in, &in_len, 1);
    // o_len is the room left. If a step leaves 10 of the 64 bytes, the first 54 are new output.
    packed.append(out, sizeof(out) - o_len);
    ++steps;
  } while (rv == VEK_COMPRESS_BUFFER_FULL || rv == VEK_COMPRESS_OK);
  EXPECT_EQ(rv, VEK_COMPRESS_DONE);
  // More than two steps proves that the window of 64 bytes did fill and that the stream resumed
  // afterwards.
  EXPECT_GT(steps, 2);
  vek_compress_free(st);
  char *back = nullptr;
  size_t back_len = 0;
  ASSERT_EQ(vek_uncompress(&back, &back_len, packed.data(), packed.size(),
                           ZSTD_METHOD, 1, LOG_WARN),
            0);
  EXPECT_EQ(std::string(back, back_len), plain);
  vek_free(back);
}

TEST(CompressStream, StateWithoutBackEndErrs) {
  // The number 9 names no method, yet a state is still made. It has the bare size of 16 bytes, and
  // the failure shows at the first step.
  vek_compress_state_t *st = vek_compress_new(1, compress_method_t(9),
                                              BEST_COMPRESSION);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(vek_compress_state_size(st), 16u);
  const char *in = "x";
  size_t in_len = 1;
  char out[8];
  char *o = out;
  size_t o_len = sizeof(out);
  EXPECT_EQ(vek_compress_process(st, &o, &o_len, &in, &in_len, 1),
            VEK_COMPRESS_ERROR);
  vek_compress_free(st);
}

// Decompressing into a buffer a stream that ends early, and asking for
// the end: bad input, not a bug.
TEST(CompressStream, BufferDecompressionOfACutStreamFails) {
  log_capture capture;
  const uint64_t bugs_before = vek_bug_get_count();
  for (compress_method_t method : {ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD}) {
    SCOPED_TRACE(compression_method_get_human_name(method));
    char *packed = nullptr;
    size_t packed_len = 0;
    const std::string plain = sample_text(5000);
    ASSERT_EQ(vek_compress(&packed, &packed_len, plain.data(), plain.size(),
                           method),
              0);
    vek_compress_state_t *st = vek_compress_new(0, method, BEST_COMPRESSION);
    buf_t *buf = buf_new();
    // Half the packed bytes together with the finishing flag: the stream's end is demanded but
    // cannot be reached.
    EXPECT_EQ(buf_add_compress(buf, st, packed, packed_len / 2, 1), -1);
    buf_free(buf);
    vek_compress_free(st);
    vek_free(packed);
  }
  EXPECT_EQ(vek_bug_get_count(), bugs_before);
}

TEST(CompressStream, BufferErrorCountsNothing) {
  log_capture capture;
  vek_compress_state_t *st = vek_compress_new(0, ZLIB_METHOD, BEST_COMPRESSION);
  buf_t *buf = buf_new();
  // The first two bytes are a valid zlib header, since 0x789c is 30876, or 31 times 996. The error
  // therefore comes from the deflate data behind it.
  std::string junk = "\x78\x9c not really deflate data";
  EXPECT_EQ(buf_add_compress(buf, st, junk.data(), junk.size(), 1), -1);
  // After the failure the buffer's length must still be zero, so a caller does not take room
  // handed to the decoder for data.
  EXPECT_EQ(buf_datalen(buf), 0u);
  EXPECT_TRUE(capture.has("Gzip returned an error"));
  buf_free(buf);
  vek_compress_free(st);
}

}  // namespace
