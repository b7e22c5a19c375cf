// Compression method detection and every decompressor: one-shot (with and
// without complete-only), streaming through a small output window, and
// straight into a buffer. What decompresses must compress and decompress
// back to the same bytes. The bomb rule bounds every output.

#include <array>
#include <cstring>
#include <vector>

#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Turns one selector byte into both a method and a path: the remainder by 5 indexes this table,
// and the quotient, taken modulo 4, chooses one-shot, complete-only one-shot, streaming or buffer
// output. Selector 13 gives index 3 (LZMA) and quotient 2, so it streams through a 14-byte window.
// Output of a successful one-shot run goes on to the round trip; the other two paths discard
// theirs and only exercise the decompressor.
constexpr std::array<compress_method_t, 5> methods = {
    NO_METHOD, GZIP_METHOD, ZLIB_METHOD, LZMA_METHOD, ZSTD_METHOD};

void check_round_trip(const char *plain, size_t plain_len, compress_method_t method) {
  char *packed = nullptr, *again = nullptr;
  size_t packed_len = 0, again_len = 0;
  if (vek_compress(&packed, &packed_len, plain, plain_len, method) < 0)
    return;  // refused as too compressible: a peer would take it for a bomb
  fuzz_require(vek_uncompress(&again, &again_len, packed, packed_len, method, 1, LOG_WARN) == 0,
               "our own compressed output does not decompress");
  fuzz_require(again_len == plain_len && !std::memcmp(again, plain, plain_len),
               "compressed and decompressed bytes differ");
  vek_free(again);
  vek_free(packed);
}

void fuzz_oneshot(std::span<const uint8_t> in, compress_method_t method, int complete_only) {
  char *out = nullptr;
  size_t out_len = 0;
  const auto *text = reinterpret_cast<const char *>(in.data());
  if (vek_uncompress(&out, &out_len, text, in.size(), method, complete_only, LOG_INFO) < 0) {
    // A failed call must hand back nothing, which is why this path returns without freeing.
    fuzz_require(out == nullptr && out_len == 0, "a failed decompression left output");
    return;
  }
  // The NUL lies one past the counted length, so the output buffer must hold at least out_len + 1
  // bytes.
  fuzz_require(out[out_len] == '\0', "decompressed output without its NUL");
  check_round_trip(out, out_len, method);
  vek_free(out);
}

// Steps through a window of WINDOW bytes, emptied after every step.
void fuzz_stream(std::span<const uint8_t> in, compress_method_t method, size_t window) {
  vek_compress_state_t *state = vek_compress_new(0, method, BEST_COMPRESSION);
  if (!state)
    return;
  std::vector<char> room(window);
  const char *next_in = reinterpret_cast<const char *>(in.data());
  size_t in_left = in.size();
  // The cap ends a run that neither finishes nor fails; at 64 bytes a step it allows at most
  // 6,400,000 bytes of output.
  for (int steps = 0; steps < 100000; ++steps) {
    // Output restarts at the front of the window on each step, while next_in and in_left carry
    // over, so input is consumed once.
    char *next_out = room.data();
    size_t out_left = room.size();
    const vek_compress_output_t rv =
        vek_compress_process(state, &next_out, &out_left, &next_in, &in_left, 1);
    if (rv == VEK_COMPRESS_DONE || rv == VEK_COMPRESS_ERROR)
      break;
    // With the input used up, OK would repeat without end on a truncated stream. Any other status
    // goes round again with an emptied window.
    if (rv == VEK_COMPRESS_OK && in_left == 0)
      break;
  }
  vek_compress_free(state);
}

void fuzz_into_buf(std::span<const uint8_t> in, compress_method_t method) {
  vek_compress_state_t *state = vek_compress_new(0, method, BEST_COMPRESSION);
  if (!state)
    return;
  buf_t *buf = buf_new();
  const auto *text = reinterpret_cast<const char *>(in.data());
  // The split makes the state carry a partial stream across two calls: 7 bytes go in as 3, then 4
  // with the finishing flag set. The second call is skipped if the first fails.
  const size_t half = in.size() / 2;
  if (buf_add_compress(buf, state, text, half, 0) == 0)
    (void)buf_add_compress(buf, state, text + half, in.size() - half, 1);
  buf_free(buf);
  vek_compress_free(state);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  const compress_method_t detected = detect_compression_method(
      reinterpret_cast<const char *>(input.rest.data()), input.rest.size());
  fuzz_require(detected <= UNKNOWN_METHOD, "detection out of range");
  const compress_method_t method = methods[input.selector % methods.size()];
  switch ((input.selector / methods.size()) % 4) {
    case 0: fuzz_oneshot(input.rest, method, 0); break;
    case 1: fuzz_oneshot(input.rest, method, 1); break;
    case 2: fuzz_stream(input.rest, method, 1 + input.selector % 64); break;
    default: fuzz_into_buf(input.rest, method); break;
  }
  return 0;
}
