// One-shot compression, method names and recognition, the bomb rule and
// the memory accounting.
#include "lib/compress/compress.h"

#include <zlib.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "compress_test_util.h"
#include "lib/compress/compress_sys.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "support/log_capture.h"

namespace {

// The methods that have a working back end. UNKNOWN_METHOD is left out because no state can be
// made for it.
constexpr compress_method_t kAllMethods[] = {NO_METHOD, GZIP_METHOD,
                                             ZLIB_METHOD, LZMA_METHOD,
                                             ZSTD_METHOD};

// Unpacks IN in one call and copies the result into a string, leaving the return code in RV. It
// also checks the output contract for its callers: a failure leaves a null pointer and a zero
// length, a success leaves a NUL just behind the data. It does not suit UNKNOWN_METHOD, whose
// failure leaves the outputs untouched.
std::string uncompress_str(const std::string &in, compress_method_t method,
                           int complete_only, int *rv) {
  char *out = nullptr;
  // A length that is neither zero nor a likely result, so that the reset to zero on failure can be
  // seen.
  size_t out_len = 99;
  *rv = vek_uncompress(&out, &out_len, in.data(), in.size(), method,
                       complete_only, LOG_WARN);
  if (*rv < 0) {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_len, 0u);
    return {};
  }
  // The terminator lies outside out_len, so it is no part of the string returned.
  EXPECT_EQ(out[out_len], '\0');
  std::string s(out, out_len);
  vek_free(out);
  return s;
}

// Packs IN in one call, copies the result and frees the library's allocation. The string is built
// with its length because packed data may hold NUL bytes.
std::string compress_str(const std::string &in, compress_method_t method) {
  char *out = nullptr;
  size_t out_len = 0;
  EXPECT_EQ(vek_compress(&out, &out_len, in.data(), in.size(), method), 0);
  std::string s(out, out_len);
  vek_free(out);
  return s;
}

// One byte compressed with METHOD by a stream not told its length.
std::string compress_unknown_length(compress_method_t method) {
  vek_compress_state_t *state = vek_compress_new(1, method, HIGH_COMPRESSION);
  EXPECT_NE(nullptr, state);
  if (!state)
    return "";
  // Room for one packed byte plus the framing of the methods used here. The stream has to end in a
  // single step, or the check for VEK_COMPRESS_DONE fails.
  char out[64];
  char *out_ptr = out;
  size_t out_left = sizeof(out);
  const char *in = "x";
  size_t in_left = 1;
  EXPECT_EQ(VEK_COMPRESS_DONE, vek_compress_process(state, &out_ptr, &out_left,
                                                    &in, &in_left, 1));
  vek_compress_free(state);
  return std::string(out, sizeof(out) - out_left);
}

// The dictionary size an LZMA stream's header announces (bytes 1 to 4,
// little-endian).
uint32_t lzma_dictionary(const std::string &packed) {
  uint32_t size = 0;
  // Walks from the highest byte down. With bytes 1 to 4 being 00 00 01 00, size goes 0, 1, 256,
  // 65536. The cast to uint8_t keeps a byte above 0x7f from being sign-extended over the higher
  // bits.
  for (int i = 4; i >= 1; --i)
    size = size << 8 | uint8_t(packed[size_t(i)]);
  return size;
}

// A whole input compresses with a dictionary no larger than it needs: the
// encoder clears tables in proportion to its dictionary at every start,
// which for small documents cost far more than compressing them.
TEST(Compress, LzmaDictionaryFitsTheWholeInput) {
  vek_compress_init();
  struct row_t {
    const char *name;
    size_t size;
    uint32_t dictionary;
  };
  // The expected size is the smallest power of two that holds the input, but at least 65536. So
  // 100000 gives 131072, since 65536 is too small, while 65536 itself is not rounded up any
  // further.
  const row_t rows[] = {
      {"empty", 0, 8u << 20},  // nothing known: the level's own
      // Never under 64 KiB: the header must keep the bytes by which
      // readers recognise LZMA.
      {"under the least", 3000, 65536},
      {"between powers of two", 100000, 131072},
      {"a power of two", 65536, 65536},
      {"a megabyte", 1u << 20, 1u << 20},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string plain = sample_text(row.size);
    const std::string packed = compress_str(plain, LZMA_METHOD);
    // lzma_dictionary reads up to index 4 without checking the length, so a shorter result has to
    // stop the test here.
    ASSERT_GE(packed.size(), 5u);
    EXPECT_EQ(row.dictionary, lzma_dictionary(packed));
    int rv = 0;
    EXPECT_EQ(plain, uncompress_str(packed, LZMA_METHOD, 1, &rv));
    EXPECT_EQ(0, rv);
  }
  // A stream of unknown length keeps the level's dictionary.
  EXPECT_EQ(8u << 20, lzma_dictionary(compress_unknown_length(LZMA_METHOD)));
}

// The same for Zstandard: a whole input is promised to the encoder, whose
// window and tables then fit it (the frame records the size); a stream of
// unknown length keeps the level's.
TEST(Compress, ZstdTablesFitTheWholeInput) {
  vek_compress_init();
  for (const size_t size : {size_t(3000), size_t(100000), size_t(1) << 20}) {
    SCOPED_TRACE(size);
    const std::string plain = sample_text(size);
    const std::string packed = compress_str(plain, ZSTD_METHOD);
    // The size can be in the frame header only if the encoder was told it before the first block
    // was written.
    EXPECT_EQ(size, ZSTD_getFrameContentSize(packed.data(), packed.size()));
    int rv = 0;
    EXPECT_EQ(plain, uncompress_str(packed, ZSTD_METHOD, 1, &rv));
    EXPECT_EQ(0, rv);
  }
  // The counterpart: fed through the streaming interface, the encoder cannot know the total when
  // it writes the header, so the frame says that the size is unknown.
  const std::string packed = compress_unknown_length(ZSTD_METHOD);
  EXPECT_EQ(ZSTD_CONTENTSIZE_UNKNOWN,
            ZSTD_getFrameContentSize(packed.data(), packed.size()));
}

TEST(Compress, RoundTripEveryMethodAndSize) {
  vek_compress_init();
  for (compress_method_t method : kAllMethods) {
    // The sizes cover the empty input, a single byte, one byte under 4096 and a full mebibyte,
    // which needs the output to grow.
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(1) << 20}) {
      SCOPED_TRACE(std::string(compression_method_get_human_name(method)) +
                   " of " + std::to_string(size) + " bytes");
      std::string plain = sample_text(size);
      std::string packed = compress_str(plain, method);
      // Identity output is the plain text itself and carries no signature to recognise.
      if (method != NO_METHOD) {
        EXPECT_EQ(detect_compression_method(packed.data(), packed.size()),
                  method);
      }
      int rv;
      EXPECT_EQ(uncompress_str(packed, method, 1, &rv), plain);
      EXPECT_EQ(rv, 0);
    }
  }
  EXPECT_EQ(vek_compress_get_total_allocation(), 0u);
}

TEST(Compress, DetectMethod) {
  struct row {
    const char *name;
    std::string bytes;
    compress_method_t want;
  };
  // The explicit lengths keep the NUL bytes of the lzma row, which a plain literal would end at.
  // The zlib rows differ in the header check alone: 0x789c is 30876, a multiple of 31, while
  // 0x789d leaves a remainder of 1. The short gzip and Zstandard rows show that a cut signature is
  // not accepted.
  const row rows[] = {
      {"two bytes", std::string("\x1f\x8b", 2), UNKNOWN_METHOD},
      {"gzip", std::string("\x1f\x8b\x08", 3), GZIP_METHOD},
      {"zlib 78 9C", std::string("\x78\x9c\x01", 3), ZLIB_METHOD},
      {"zlib nibble but not multiple of 31", std::string("\x78\x9d\x01", 3),
       UNKNOWN_METHOD},
      {"lzma", std::string("\x5d\x00\x00", 3), LZMA_METHOD},
      {"zstd cut to three bytes", std::string("\x28\xb5\x2f", 3),
       UNKNOWN_METHOD},
      {"zstd", std::string("\x28\xb5\x2f\xfd", 4), ZSTD_METHOD},
      {"text", "router", UNKNOWN_METHOD},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(detect_compression_method(r.bytes.data(), r.bytes.size()),
              r.want);
  }
}

TEST(Compress, MethodNames) {
  EXPECT_EQ(compression_method_get_by_name("x-gzip"), GZIP_METHOD);
  // Lookup by name is case-sensitive.
  EXPECT_EQ(compression_method_get_by_name("GZIP"), UNKNOWN_METHOD);
  EXPECT_EQ(compression_method_get_by_name("deflate"), ZLIB_METHOD);
  EXPECT_EQ(compression_method_get_by_name("x-vek-lzma"), LZMA_METHOD);
  EXPECT_EQ(compression_method_get_by_name("x-zstd"), ZSTD_METHOD);
  EXPECT_EQ(compression_method_get_by_name("identity"), NO_METHOD);
  EXPECT_STREQ(compression_method_get_name(GZIP_METHOD), "gzip");
  EXPECT_STREQ(compression_method_get_name(NO_METHOD), "identity");
  // An unknown method has no name to put in a header, though it does have a human-readable one,
  // checked below.
  EXPECT_EQ(compression_method_get_name(UNKNOWN_METHOD), nullptr);
  EXPECT_STREQ(compression_method_get_human_name(ZSTD_METHOD),
               "Zstandard compressed");
  EXPECT_STREQ(compression_method_get_human_name(UNKNOWN_METHOD),
               "unknown encoding");
  // A number outside the enumeration gives null, unlike UNKNOWN_METHOD, which has a text of its
  // own.
  EXPECT_EQ(compression_method_get_human_name(compress_method_t(6)), nullptr);
  // Five bits are set, one for each method in kAllMethods.
  EXPECT_EQ(vek_compress_get_supported_method_bitmask(), 0x1fu);
  EXPECT_FALSE(vek_compress_supports_method(UNKNOWN_METHOD));
}

TEST(Compress, VersionsComeFromHeadersAndLibraries) {
  unsigned n = ZSTD_versionNumber();
  // The library packs its version as major * 10000 + minor * 100 + release. For example 10506
  // splits into 1, 5 and 6 and reads "1.5.6".
  std::string running = std::to_string(n / 10000) + "." +
                        std::to_string(n / 100 % 100) + "." +
                        std::to_string(n % 100);
  EXPECT_EQ(vek_compress_version_str(ZSTD_METHOD), running);
  EXPECT_STREQ(vek_compress_header_version_str(ZSTD_METHOD),
               ZSTD_VERSION_STRING);
  // Gzip and zlib are both served by zlib, so both report its version.
  EXPECT_STREQ(vek_compress_version_str(GZIP_METHOD), zlibVersion());
  EXPECT_STREQ(vek_compress_header_version_str(ZLIB_METHOD), ZLIB_VERSION);
  EXPECT_NE(vek_compress_version_str(LZMA_METHOD), nullptr);
  // The identity method uses no library and so has no version.
  EXPECT_EQ(vek_compress_version_str(NO_METHOD), nullptr);
  EXPECT_EQ(vek_compress_header_version_str(UNKNOWN_METHOD), nullptr);
}

TEST(Compress, BombRule) {
  log_capture capture;
  struct row {
    const char *name;
    size_t in, out;
    int want;
  };
  // The limit is a factor of 25, and 5242880 / 25 is 209715.2. An input of 209715 bytes is thus
  // just over the limit and 209716 just under it. The last row stays one byte below the 5 MiB from
  // which output counts at all, and the empty input must not lead to a division by zero.
  const row rows[] = {
      {"ratio just above 25", 209715, 5242880, 1},
      {"ratio just below 25", 209716, 5242880, 0},
      {"empty input", 0, 1u << 30, 0},
      {"small output", 1, 5242879, 0},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(vek_compress_is_compression_bomb(r.in, r.out), r.want);
  }
  // The factor is about 25.00002, which prints as 25.00 although it is over the limit.
  EXPECT_TRUE(capture.has("Detected possible compression bomb with input "
                              "size = 209715 and output size = 5242880 "
                              "(compression factor = 25.00)"));
}

// A stream of 10 MiB of zeros, made with the streaming interface (which has
// no reverse bomb check).
std::string zeros_stream(compress_method_t method) {
  std::string zeros(10u << 20, '\0');
  // The packed zeros must fit into this mebibyte, because the stream is run in one step with no
  // loop to renew the output.
  std::string out(1u << 20, '\0');
  vek_compress_state_t *st = vek_compress_new(1, method, BEST_COMPRESSION);
  const char *in = zeros.data();
  size_t in_len = zeros.size();
  char *o = out.data();
  size_t o_len = out.size();
  EXPECT_EQ(vek_compress_process(st, &o, &o_len, &in, &in_len, 1),
            VEK_COMPRESS_DONE);
  vek_compress_free(st);
  // o_len is what was left unused, so this trims the string to the bytes written.
  out.resize(out.size() - o_len);
  return out;
}

TEST(Compress, BombIsRefused) {
  log_capture capture;
  for (compress_method_t method :
       {GZIP_METHOD, ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD}) {
    SCOPED_TRACE(compression_method_get_human_name(method));
    std::string bomb = zeros_stream(method);
    // Refusing a bomb must not depend on whether a complete stream was asked for. uncompress_str
    // also checks that no partial output is handed back.
    for (int complete_only : {0, 1}) {
      int rv;
      uncompress_str(bomb, method, complete_only, &rv);
      EXPECT_EQ(rv, -1);
    }
  }
  EXPECT_TRUE(capture.has("Possible zlib bomb; abandoning stream."));
  EXPECT_TRUE(capture.has("Possible compression bomb; abandoning stream."));
}

TEST(Compress, CompressingTooWellFails) {
  log_capture capture;
  std::string zeros(10u << 20, '\0');
  // A pointer that is not null but is never followed. With the length of 5 it shows that a failed
  // call really resets both outputs.
  char *out = reinterpret_cast<char *>(1);
  size_t out_len = 5;
  // 10 MiB of zeros pack so tightly that unpacking them would trip the bomb rule, so the one-shot
  // compressor refuses to produce them.
  EXPECT_EQ(vek_compress(&out, &out_len, zeros.data(), zeros.size(),
                         ZLIB_METHOD),
            -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(out_len, 0u);
  EXPECT_TRUE(capture.has("insanely high compression factor"));
}

TEST(Compress, ConcatenatedAndTruncatedStreams) {
  log_capture capture;
  std::string a = compress_str("first part ", GZIP_METHOD);
  std::string b = compress_str("second part", GZIP_METHOD);
  int rv;
  // Two complete gzip streams back to back count as one input: after the end of the first,
  // decoding has to start again on the bytes that remain.
  EXPECT_EQ(uncompress_str(a + b, GZIP_METHOD, 1, &rv),
            "first part second part");
  EXPECT_EQ(rv, 0);

  // A stream cut short fails when only a complete one will do; without
  // complete-only, what decodes is kept.
  std::string plain = sample_text(10000);
  for (compress_method_t method : {GZIP_METHOD, ZSTD_METHOD}) {
    SCOPED_TRACE(compression_method_get_human_name(method));
    std::string packed = compress_str(plain, method);
    // Half of the packed bytes cuts the stream well before its end marker.
    std::string cut = packed.substr(0, packed.size() / 2);
    uncompress_str(cut, method, 1, &rv);
    EXPECT_EQ(rv, -1);
    std::string part = uncompress_str(cut, method, 0, &rv);
    EXPECT_EQ(rv, 0);
    // Zstandard decodes block by block and may have nothing to give from half a frame, so output
    // is demanded of gzip alone.
    if (method == GZIP_METHOD) {
      EXPECT_GT(part.size(), 0u);  // deflate emits as it goes
    }
    // Whatever was kept has to be an exact prefix of the plain text. An empty part passes as well.
    EXPECT_EQ(part, plain.substr(0, part.size()));
  }
  EXPECT_TRUE(
      capture.has("Unexpected end of input while decompressing"));
}

// What a peer sends is never a bug of ours: a body that makes no progress
// and several streams that only add up to a bomb are ordinary errors.
TEST(Compress, OutsideInputNeverReachesABugReport) {
  log_capture capture;
  const uint64_t bugs_before = vek_bug_get_count();
  int rv;
  for (compress_method_t method :
       {GZIP_METHOD, ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD}) {
    SCOPED_TRACE(compression_method_get_human_name(method));
    // No bytes at all is an error even without complete-only. This differs from a packed empty
    // text, which unpacks to an empty string.
    uncompress_str("", method, 0, &rv);
    EXPECT_EQ(rv, -1);
  }
  // Each stream of 4 MiB is under the bomb floor; together they are not.
  const std::string one = compress_str(std::string(4 << 20, '\0'), ZLIB_METHOD);
  // Three streams unpack to 12 MiB, above the floor of 5 MiB, so the check has to look at the sum
  // and not at each stream alone.
  uncompress_str(one + one + one, ZLIB_METHOD, 0, &rv);
  EXPECT_EQ(rv, -1);
  EXPECT_TRUE(capture.has("Possible compression bomb; abandoning."));
  // A Zstandard frame cut short, asked to finish once all of it was read.
  const std::string packed = compress_str(sample_text(10000), ZSTD_METHOD);
  // Driven step by step, because the case is about the finishing flag being set when the input has
  // run out in the middle of a frame.
  vek_compress_state_t *st = vek_compress_new(0, ZSTD_METHOD, BEST_COMPRESSION);
  std::vector<char> out(65536);
  const char *in = packed.data();
  size_t in_len = packed.size() / 2;
  vek_compress_output_t step = VEK_COMPRESS_OK;
  // The output window is renewed but in and in_len carry over. A first step may still return
  // VEK_COMPRESS_OK while it consumes input. The bound of four keeps a decoder that makes no
  // progress from looping forever.
  for (int i = 0; i < 4 && step == VEK_COMPRESS_OK; ++i) {
    char *o = out.data();
    size_t o_len = out.size();
    step = vek_compress_process(st, &o, &o_len, &in, &in_len, 1);
  }
  EXPECT_EQ(step, VEK_COMPRESS_ERROR);
  vek_compress_free(st);
  // The count is compared with the value taken at the start, since other tests in the same process
  // may have raised it.
  EXPECT_EQ(vek_bug_get_count(), bugs_before);
}

TEST(Compress, BadInputFails) {
  log_capture capture;
  struct row {
    const char *name;
    compress_method_t method;
  };
  const row rows[] = {{"gzip", GZIP_METHOD},
                      {"zlib", ZLIB_METHOD},
                      {"lzma", LZMA_METHOD},
                      {"zstd", ZSTD_METHOD}};
  std::string junk = "this is not compressed data at all, not even close";
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    int rv;
    uncompress_str(junk, r.method, 1, &rv);
    EXPECT_EQ(rv, -1);
  }
  // Without a stream nothing is allocated and the outputs stay as they were.
  char *out = nullptr;
  // A mark that must survive. This is why vek_uncompress is called directly here: uncompress_str
  // expects a zero length after a failure.
  size_t out_len = 7;
  EXPECT_EQ(vek_uncompress(&out, &out_len, junk.data(), junk.size(),
                           UNKNOWN_METHOD, 1, LOG_WARN),
            -1);
  EXPECT_EQ(out_len, 7u);
  EXPECT_TRUE(capture.has("NULL stream while decompressing"));
}

TEST(Compress, ExactlyFullOutputIsTerminated) {
  // 1024 bytes out of a short input fill the first allocation exactly.
  std::string plain(1024, 'a');
  std::string packed = compress_str(plain, ZLIB_METHOD);
  ASSERT_LE(packed.size(), 512u);
  int rv;
  // uncompress_str reads out[1024], one byte behind a completely full output, so the terminator
  // needs room of its own.
  EXPECT_EQ(uncompress_str(packed, ZLIB_METHOD, 1, &rv), plain);
}

TEST(Compress, OutputHeldBackByTheLibraryIsNotLost) {
  // One Zstandard block whose compressed bytes are read at once but whose
  // output outgrows the first allocation: the decoder holds the rest back
  // after all input is consumed.
  std::string plain;
  uint32_t x = 1;
  for (int i = 0; i < 40000; ++i) {
    // A linear congruential generator whose unsigned arithmetic wraps by design. The top byte of
    // each state looks random, so these 40000 bytes barely compress.
    x = x * 1103515245u + 12345u;
    plain += char(x >> 24);
  }
  // The run of one letter packs to almost nothing, so few input bytes stand for 80000 bytes of
  // output. The total of 120000 stays under Zstandard's block limit of 131072, which keeps
  // everything in one block.
  plain += std::string(80000, 'a');
  std::string packed = compress_str(plain, ZSTD_METHOD);
  // With either setting, input that has run out must not be taken for output that is complete.
  for (int complete_only : {1, 0}) {
    SCOPED_TRACE(complete_only);
    int rv;
    EXPECT_EQ(uncompress_str(packed, ZSTD_METHOD, complete_only, &rv), plain);
    EXPECT_EQ(rv, 0);
  }
}

TEST(Compress, MemoryAccounting) {
  ASSERT_EQ(sys_compress.initialize(), 0);
  EXPECT_STREQ(sys_compress.name, "compress");
  EXPECT_EQ(sys_compress.level, -55);
  EXPECT_EQ(vek_compress_get_total_allocation(), 0u);
  struct row {
    const char *name;
    compression_level_t level;
    size_t zlib_estimate;
  };
  // Memory for compressing falls with the level, while the decompressor's 35072 bytes are the same
  // for every row.
  const row rows[] = {{"best", BEST_COMPRESSION, 395520},
                      {"high", HIGH_COMPRESSION, 264448},
                      {"medium", MEDIUM_COMPRESSION, 100608},
                      {"low", LOW_COMPRESSION, 43264}};
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vek_compress_state_t *c = vek_compress_new(1, GZIP_METHOD, r.level);
    vek_compress_state_t *d = vek_compress_new(0, GZIP_METHOD, r.level);
    // Each state counts its own 16 bytes plus the back end's estimate, so the best level comes to
    // 395536.
    EXPECT_EQ(vek_compress_state_size(c), 16 + r.zlib_estimate);
    EXPECT_EQ(vek_compress_state_size(d), 16u + 35072u);
    // The 32 is twice the state's own 16 bytes. For the best level the total is 32 + 395520 +
    // 35072 = 430624.
    EXPECT_EQ(vek_compress_get_total_allocation(),
              32 + r.zlib_estimate + 35072);
    vek_compress_free(c);
    vek_compress_free(d);
    // Freeing also clears the caller's pointer.
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(vek_compress_get_total_allocation(), 0u);
  }
  vek_compress_state_t *none = vek_compress_new(1, NO_METHOD, LOW_COMPRESSION);
  vek_compress_state_t *lz = vek_compress_new(1, LZMA_METHOD, LOW_COMPRESSION);
  vek_compress_state_t *zs = vek_compress_new(0, ZSTD_METHOD, LOW_COMPRESSION);
  EXPECT_EQ(vek_compress_state_size(none), 16u);
  // Lower bounds are used here in place of exact figures, and the total below is compared with the
  // sizes the states themselves report.
  EXPECT_GT(vek_compress_state_size(lz), 16u + 168u);
  EXPECT_GT(vek_compress_state_size(zs), 16u);
  EXPECT_EQ(vek_compress_get_total_allocation(),
            vek_compress_state_size(none) + vek_compress_state_size(lz) +
                vek_compress_state_size(zs));
  vek_compress_free(none);
  vek_compress_free(lz);
  vek_compress_free(zs);
  EXPECT_EQ(vek_compress_get_total_allocation(), 0u);
  // UNKNOWN_METHOD gets no state at all, so callers have to check for null.
  EXPECT_EQ(vek_compress_new(1, UNKNOWN_METHOD, BEST_COMPRESSION), nullptr);
}

TEST(Compress, OneShotRunsOnManyThreads) {
  // Done once on the main thread before any other thread starts to use the module.
  vek_compress_init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      // Each thread works on a length of its own, 50000 to 50003, so results mixed up between
      // threads would not compare equal.
      std::string plain = sample_text(50000 + size_t(t));
      for (compress_method_t method : kAllMethods) {
        std::string packed = compress_str(plain, method);
        int rv;
        EXPECT_EQ(uncompress_str(packed, method, 1, &rv), plain);
      }
    });
  }
  for (std::thread &th : threads)
    th.join();
  // Read after the joins, when no thread is still allocating. The total is shared by the threads,
  // so an update lost between them would leave it off zero.
  EXPECT_EQ(vek_compress_get_total_allocation(), 0u);
}

}  // namespace
