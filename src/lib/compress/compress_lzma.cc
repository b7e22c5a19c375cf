/*
 * Runs LZMA streams in the .lzma format through liblzma. Creation stores a size estimate in the
 * state, opens the encoder or decoder, and adds the estimate to a shared atomic counter once that
 * has worked; freeing subtracts the same number. Each process call lends the caller's buffers to
 * the library for one lzma_code step, moves the caller's pointers past what was used, applies the
 * bomb rule and translates the library's code into the front end's result.
 */
#include "lib/compress/compress_lzma.h"

#include <algorithm>

#include <lzma.h>

#include "lib/compress/compress_backend.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

struct vek_lzma_compress_state_t {
  lzma_stream stream;
  int compress;
  compress_stream_totals_t totals;
  size_t allocation;  // estimate, counted in lzma_alloc
};

namespace {

compress_alloc_counter lzma_alloc;

// Indexed by the compression level, which creation asserts is at most LOW_COMPRESSION.
constexpr uint32_t kPresets[] = {6, 6, 4, 2};  // best, high, medium, low
constexpr uint64_t kDecoderMemLimit = 16777216;
constexpr size_t kStateOverhead = 168;

const char *lzma_error_str(lzma_ret error) {
  static constexpr const char *kTexts[] = {
      nullptr,
      "End of stream",
      "Input stream lacks integrity check",
      "Unable to calculate integrity check",
      "Integrity check available",
      "Unable to allocate memory",
      "Memory limit reached",
      "Unknown file format",
      "Unsupported options",
      "Corrupt input data",
      "Unable to progress",
      "Programming error",
      "Seek needed",
  };
  // Code 0 (LZMA_OK) has no text, and a code past the table would read beyond it, so both get the
  // fallback.
  unsigned code = unsigned(error);
  if (code >= 1 && code < sizeof(kTexts) / sizeof(kTexts[0]))
    return kTexts[code];
  return "Unknown LZMA error";
}

// Counts the preset's full dictionary, even when dictionary_size later picks a smaller one.
// UINT64_MAX is liblzma's answer to a preset it doesn't support; the estimate is then 0.
size_t vek_lzma_state_size_precalc(int compress, compression_level_t level) {
  uint32_t preset = kPresets[level];
  uint64_t usage = compress ? lzma_easy_encoder_memusage(preset)
                            : lzma_easy_decoder_memusage(preset);
  if (usage == UINT64_MAX) {
    log_warn(LD_GENERAL, "Unsupported compression level passed to LZMA %s",
             compress ? "encoder" : "decoder");
    return 0;
  }
  return size_t(usage) + kStateOverhead;
}

// The dictionary an encoder of INPUT_SIZE bytes (0: unknown) needs under
// PRESET_SIZE: the input, rounded up to a power of two, at least 64 KiB
// (a stream's header then starts "5d 00 00", by which readers recognise
// LZMA). The encoder clears tables in proportion to its
// dictionary at every start, which for the documents a directory cache
// compresses (a few kilobytes each, many of them every round) cost far
// more than the compression itself; the output compresses just as well.
uint32_t dictionary_size(uint32_t preset_size, size_t input_size) {
  if (input_size == 0 || input_size >= preset_size)
    return preset_size;
  // 5000 bytes stay at 65536; 100000 bytes double it once, to 131072. The input is below the
  // preset's size here, so the doubling stops early.
  uint32_t size = uint32_t(1) << 16;
  while (size < input_size)
    size *= 2;
  return std::min(size, preset_size);
}

lzma_ret open_stream(vek_lzma_compress_state_t *st,
                     compression_level_t level, size_t input_size) {
  // The decoder reads its settings from the stream's header, so level and input size play no part.
  // A stream that needs more than the limit makes lzma_code fail.
  if (!st->compress)
    return lzma_alone_decoder(&st->stream, kDecoderMemLimit);
  lzma_options_lzma options;
  // lzma_lzma_preset returns true on failure, not on success.
  if (lzma_lzma_preset(&options, kPresets[level]))
    return LZMA_OPTIONS_ERROR;
  options.dict_size = dictionary_size(options.dict_size, input_size);
  return lzma_alone_encoder(&st->stream, &options);
}

compress_lib_end classify(lzma_ret rv) {
  switch (rv) {
    case LZMA_STREAM_END:
      return compress_lib_end::stream_end;
    case LZMA_OK:
      return compress_lib_end::ok;
    case LZMA_BUF_ERROR:
      return compress_lib_end::no_progress;
    // Includes LZMA_MEMLIMIT_ERROR and LZMA_DATA_ERROR, after which the stream can't go on.
    default:
      return compress_lib_end::failed;
  }
}

void log_failure(const vek_lzma_compress_state_t *st, lzma_ret rv) {
  log_warn(LD_GENERAL, "LZMA %s didn't finish: %s.",
           st->compress ? "compression" : "decompression",
           lzma_error_str(rv));
}

}  // namespace

int vek_lzma_method_supported(void) { return 1; }

const char *vek_lzma_get_version_str(void) { return lzma_version_string(); }

const char *vek_lzma_get_header_version_str(void) {
  return LZMA_VERSION_STRING;
}

vek_lzma_compress_state_t *vek_lzma_compress_new(int compress,
                                                 compress_method_t method,
                                                 compression_level_t level,
                                                 size_t input_size) {
  vek_assert(method == LZMA_METHOD);
  vek_assert(unsigned(level) <= LOW_COMPRESSION);
  auto *st = static_cast<vek_lzma_compress_state_t *>(
      vek_malloc_zero(sizeof(vek_lzma_compress_state_t)));
  // liblzma requires this before a stream's first use; it also makes the lzma_end below valid when
  // opening fails.
  st->stream = LZMA_STREAM_INIT;
  st->compress = compress;
  st->allocation = vek_lzma_state_size_precalc(compress, level);
  lzma_ret rv = open_stream(st, level, input_size);
  if (rv != LZMA_OK) {
    log_warn(LD_GENERAL, "Error from LZMA %s: %s (%u).",
             compress ? "encoder" : "decoder", lzma_error_str(rv),
             unsigned(rv));
    // Released by hand, since vek_lzma_compress_free_ would also subtract an estimate that was not
    // yet added.
    lzma_end(&st->stream);
    vek_free_(st);
    return nullptr;
  }
  lzma_alloc.add(st->allocation);
  return st;
}

vek_compress_output_t vek_lzma_compress_process(
    vek_lzma_compress_state_t *st, char **out, size_t *out_len,
    const char **in, size_t *in_len, int finish) {
  vek_assert(st);
  vek_assert(*in_len <= 0xffffffff);
  vek_assert(*out_len <= 0xffffffff);
  lzma_stream &ls = st->stream;
  ls.next_in = reinterpret_cast<const uint8_t *>(*in);
  ls.avail_in = *in_len;
  ls.next_out = reinterpret_cast<uint8_t *>(*out);
  ls.avail_out = *out_len;
  lzma_ret rv = lzma_code(&ls, finish ? LZMA_FINISH : LZMA_RUN);
  // Must run before the lengths are overwritten: with *in_len at 1000 and avail_in at 200, the
  // step consumed 800.
  bool bomb = compress_totals_add(
      &st->totals, st->compress, *in_len - ls.avail_in,
      *out_len - ls.avail_out, "Possible compression bomb; abandoning stream.");
  *in = reinterpret_cast<const char *>(ls.next_in);
  *in_len = ls.avail_in;
  *out = reinterpret_cast<char *>(ls.next_out);
  *out_len = ls.avail_out;
  // A bomb overrides the library's result, even when this step reached the end of the stream.
  if (bomb)
    return VEK_COMPRESS_ERROR;
  compress_lib_end end = classify(rv);
  if (end == compress_lib_end::failed)
    log_failure(st, rv);
  // While finishing, LZMA_OK becomes BUFFER_FULL even with room left, so the caller keeps calling
  // until LZMA_STREAM_END.
  return compress_map_lib_end(end, *in_len, *out_len, finish);
}

void vek_lzma_compress_free_(vek_lzma_compress_state_t *st) {
  if (!st)
    return;
  lzma_alloc.sub(st->allocation);
  lzma_end(&st->stream);
  vek_free_(st);
}

size_t vek_lzma_compress_state_size(const vek_lzma_compress_state_t *st) {
  vek_assert(st);
  return st->allocation;
}

size_t vek_lzma_get_total_allocation(void) { return lzma_alloc.get(); }

// Call with no live states: freeing one after the reset would wrap the unsigned total below zero.
void vek_lzma_init(void) { lzma_alloc.reset(); }
