#include "lib/compress/compress_zstd.h"

#define ZSTD_STATIC_LINKING_ONLY  // memory estimates, used only when the
                                  // run-time library matches the headers
#include <zstd.h>

#include <cstdio>

#include "lib/compress/compress_backend.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

struct vek_zstd_compress_state_t {
  ZSTD_CStream *compress_stream;    // owned; compressors only
  ZSTD_DStream *decompress_stream;  // owned; decompressors only
  int compress;
  bool have_called_end;  // the end of the compressed stream was requested
  compress_stream_totals_t totals;
  size_t allocation;  // estimate, counted in zstd_alloc
};

namespace {

compress_alloc_counter zstd_alloc;

constexpr int kLevels[] = {9, 9, 3, 1};  // best, high, medium, low
constexpr size_t kMismatchDecompressEstimate = 153848;

// "%u.%u.%u" of a ZSTD_versionNumber()-style number.
void format_version(char *out, size_t out_len, unsigned number) {
  snprintf(out, out_len, "%u.%u.%u", number / 10000 % 100, number / 100 % 100,
           number % 100);
}

size_t state_size_precalc(int compress, int zstd_level) {
  if (vek_zstd_can_use_static_apis()) {
    return compress ? ZSTD_estimateCStreamSize(zstd_level)
                    : ZSTD_estimateDCtxSize();
  }
  return compress ? size_t(zstd_level) * 1048576 + 1704168
                  : kMismatchDecompressEstimate;
}

// Creates and initialises the library stream; false (logged) on failure.
// A compressor told its INPUT_SIZE (0: unknown) is promised exactly that
// many bytes: its window and tables then fit the input instead of the
// level's several megabytes, which it would otherwise allocate and clear
// for every small document a directory cache compresses, on every worker
// at once. The frame then records its content size; readers decode it as
// any other.
bool open_stream(vek_zstd_compress_state_t *st, int zstd_level,
                 size_t input_size) {
  size_t rv;
  if (st->compress) {
    st->compress_stream = ZSTD_createCStream();
    if (!st->compress_stream) {
      log_warn(LD_GENERAL, "Error while creating Zstandard compression stream");
      return false;
    }
    rv = ZSTD_initCStream(st->compress_stream, zstd_level);
    if (!ZSTD_isError(rv) && input_size)
      rv = ZSTD_CCtx_setPledgedSrcSize(st->compress_stream, input_size);
  } else {
    st->decompress_stream = ZSTD_createDStream();
    if (!st->decompress_stream) {
      log_warn(LD_GENERAL,
               "Error while creating Zstandard decompression stream");
      return false;
    }
    rv = ZSTD_initDStream(st->decompress_stream);
  }
  if (ZSTD_isError(rv)) {
    log_warn(LD_GENERAL, "Zstandard stream initialization error: %s",
             ZSTD_getErrorName(rv));
    return false;
  }
  return true;
}

void close_stream(vek_zstd_compress_state_t *st) {
  ZSTD_freeCStream(st->compress_stream);
  ZSTD_freeDStream(st->decompress_stream);
}

// Steps 1-2: runs the library over the input. Returns false (logged) on a
// library error; *HINT gets a decompressor's result (0: frame complete).
bool run_step(vek_zstd_compress_state_t *st, ZSTD_inBuffer *input,
              ZSTD_outBuffer *output, size_t *hint) {
  size_t rv = 0;
  if (!st->compress)
    rv = ZSTD_decompressStream(st->decompress_stream, output, input);
  else if (!st->have_called_end)
    rv = ZSTD_compressStream(st->compress_stream, output, input);
  if (ZSTD_isError(rv)) {
    log_warn(LD_GENERAL, "Zstandard %s didn't finish: %s.",
             st->compress ? "compression" : "decompression",
             ZSTD_getErrorName(rv));
    return false;
  }
  *hint = rv;
  return true;
}

// Step 8: a decompressor asked for a complete frame is done when the
// library says so, needs more room while input is left, else more input.
vek_compress_output_t decompression_progress(size_t hint, size_t in_left) {
  if (hint == 0)
    return VEK_COMPRESS_DONE;
  return in_left ? VEK_COMPRESS_BUFFER_FULL : VEK_COMPRESS_OK;
}

void advance_output(vek_zstd_compress_state_t *st, char **out,
                    size_t *out_len, size_t produced) {
  st->totals.output_so_far += produced;
  *out += produced;
  *out_len -= produced;
}

// Step 7: a compressor asked to finish writes the end of its frame.
vek_compress_output_t finish_compression(vek_zstd_compress_state_t *st,
                                         ZSTD_outBuffer *output,
                                         size_t in_left) {
  if (in_left)
    return VEK_COMPRESS_OK;
  size_t rv = ZSTD_endStream(st->compress_stream, output);
  st->have_called_end = true;
  if (ZSTD_isError(rv)) {
    log_warn(LD_GENERAL, "Zstandard compression unable to write epilogue: %s.",
             ZSTD_getErrorName(rv));
    return VEK_COMPRESS_ERROR;
  }
  return rv == 0 ? VEK_COMPRESS_DONE : VEK_COMPRESS_BUFFER_FULL;
}

// Steps 5-7 for a compressor after its step: flush, then (when finishing
// with all input taken) write the end of the frame.
vek_compress_output_t compressor_tail(vek_zstd_compress_state_t *st,
                                      char **out, size_t *out_len,
                                      size_t in_left, int finish) {
  if (!st->have_called_end) {
    ZSTD_outBuffer flush_out = {*out, *out_len, 0};
    size_t rv = ZSTD_flushStream(st->compress_stream, &flush_out);
    advance_output(st, out, out_len, flush_out.pos);
    if (ZSTD_isError(rv)) {
      log_warn(LD_GENERAL, "Zstandard compression unable to flush: %s.",
               ZSTD_getErrorName(rv));
      return VEK_COMPRESS_ERROR;
    }
    if (rv != 0)
      return VEK_COMPRESS_BUFFER_FULL;
  }
  if (!finish)
    return VEK_COMPRESS_OK;
  ZSTD_outBuffer end_out = {*out, *out_len, 0};
  vek_compress_output_t result = finish_compression(st, &end_out, in_left);
  advance_output(st, out, out_len, end_out.pos);
  return result;
}

}  // namespace

int vek_zstd_method_supported(void) { return 1; }

const char *vek_zstd_get_version_str(void) {
  static char version_str[16];
  format_version(version_str, sizeof(version_str), ZSTD_versionNumber());
  return version_str;
}

const char *vek_zstd_get_header_version_str(void) {
  return ZSTD_VERSION_STRING;
}

bool vek_zstd_can_use_static_apis(void) {
  return ZSTD_versionNumber() == ZSTD_VERSION_NUMBER;
}

void vek_zstd_warn_if_version_mismatched(void) {
  if (vek_zstd_can_use_static_apis())
    return;
  char built[16], running[16];
  format_version(built, sizeof(built), ZSTD_VERSION_NUMBER);
  format_version(running, sizeof(running), ZSTD_versionNumber());
  log_info(LD_GENERAL,
           "Vek was compiled with zstd %s, but is running with zstd %s. For "
           "ABI compatibility reasons, we'll avoid using advanced zstd "
           "functionality.",
           built, running);
}

vek_zstd_compress_state_t *vek_zstd_compress_new(int compress,
                                                 compress_method_t method,
                                                 compression_level_t level,
                                                 size_t input_size) {
  vek_assert(method == ZSTD_METHOD);
  vek_assert(unsigned(level) <= LOW_COMPRESSION);
  int zstd_level = kLevels[level];
  auto *st = static_cast<vek_zstd_compress_state_t *>(
      vek_malloc_zero(sizeof(vek_zstd_compress_state_t)));
  st->compress = compress;
  st->allocation = state_size_precalc(compress, zstd_level);
  if (!open_stream(st, zstd_level, input_size)) {
    close_stream(st);
    vek_free_(st);
    return nullptr;
  }
  zstd_alloc.add(st->allocation);
  return st;
}

vek_compress_output_t vek_zstd_compress_process(
    vek_zstd_compress_state_t *st, char **out, size_t *out_len,
    const char **in, size_t *in_len, int finish) {
  vek_assert(st);
  vek_assert(*in_len <= 0xffffffff);
  vek_assert(*out_len <= 0xffffffff);
  if (BUG(finish == 0 && st->have_called_end))
    finish = 1;
  ZSTD_inBuffer input = {*in, *in_len, 0};
  ZSTD_outBuffer output = {*out, *out_len, 0};
  size_t hint = 0;
  if (!run_step(st, &input, &output, &hint))
    return VEK_COMPRESS_ERROR;
  bool bomb = compress_totals_add(&st->totals, st->compress, input.pos,
                                  output.pos,
                                  "Possible compression bomb; abandoning "
                                  "stream.");
  *in += input.pos;
  *in_len -= input.pos;
  *out += output.pos;
  *out_len -= output.pos;
  if (bomb)
    return VEK_COMPRESS_ERROR;
  if (!st->compress)
    return finish ? decompression_progress(hint, *in_len) : VEK_COMPRESS_OK;
  return compressor_tail(st, out, out_len, *in_len, finish);
}

void vek_zstd_compress_free_(vek_zstd_compress_state_t *st) {
  if (!st)
    return;
  zstd_alloc.sub(st->allocation);
  close_stream(st);
  vek_free_(st);
}

size_t vek_zstd_compress_state_size(const vek_zstd_compress_state_t *st) {
  vek_assert(st);
  return st->allocation;
}

size_t vek_zstd_get_total_allocation(void) { return zstd_alloc.get(); }

void vek_zstd_init(void) { zstd_alloc.reset(); }
