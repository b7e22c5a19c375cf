/*
 * Drives zlib's deflate and inflate for gzip and zlib framing, which differ here just in the
 * window bits given at creation. A process call runs one library step over the caller's buffers,
 * adds the bytes used to the stream's totals, and maps zlib's code to the front end's result. The
 * size estimate stored at creation enters a shared atomic counter once the stream has opened, and
 * leaves it on free.
 */
#include "lib/compress/compress_zlib.h"

#include <zlib.h>

#include "lib/compress/compress_backend.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

struct vek_zlib_compress_state_t {
  // zlib takes null hooks as a request for its default allocator, so the state must be zeroed
  // before init.
  z_stream stream;  // allocation hooks unset
  int compress;
  compress_stream_totals_t totals;
  size_t allocation;  // estimate, counted in zlib_alloc
};

namespace {

compress_alloc_counter zlib_alloc;

struct zlib_level_params {
  int window_bits;
  int mem_level;
};

// Indexed by the compression level. Smaller windows and memory levels save memory at some cost in
// compression.
constexpr zlib_level_params kLevelParams[] = {
    {15, 9},  // best
    {15, 8},  // high
    {13, 7},  // medium
    {11, 6},  // low
};

// Window bits and memory level above are for zlib framing; gzip adds 16.
constexpr int kGzipWindowOffset = 16;
// The largest window zlib has, so inflate can read streams written at any of the levels above.
constexpr int kDecompressWindowBits = 15;
constexpr size_t kDecompressEstimate = 35072;

// Follows zlib's documented deflate memory formula plus a fixed extra. For best (15, 9) that is
// 131072 + 262144 + 2304 = 395520 bytes; for low (11, 6) it is 8192 + 32768 + 2304 = 43264.
size_t compression_estimate(const zlib_level_params &p) {
  return (size_t(1) << (p.window_bits + 2)) + (size_t(1) << (p.mem_level + 9)) +
         2304;
}

int init_stream(vek_zlib_compress_state_t *st, compress_method_t method,
                const zlib_level_params &p) {
  int gzip_offset = method == GZIP_METHOD ? kGzipWindowOffset : 0;
  // The deflate effort is the same at every level; the level changes just the window and memory.
  // For gzip at best, the window argument is 15 + 16 = 31.
  if (st->compress)
    return deflateInit2(&st->stream, Z_BEST_COMPRESSION, Z_DEFLATED,
                        p.window_bits + gzip_offset, p.mem_level,
                        Z_DEFAULT_STRATEGY);
  return inflateInit2(&st->stream, kDecompressWindowBits + gzip_offset);
}

compress_lib_end classify(int rv) {
  switch (rv) {
    case Z_STREAM_END:
      return compress_lib_end::stream_end;
    case Z_OK:
      return compress_lib_end::ok;
    // Not fatal to zlib: the stream can continue once it gets more input or room.
    case Z_BUF_ERROR:
      return compress_lib_end::no_progress;
    default:
      return compress_lib_end::failed;
  }
}

void log_failure(const vek_zlib_compress_state_t *st) {
  log_warn(LD_GENERAL, "Gzip returned an error: %s",
           st->stream.msg ? st->stream.msg : "<no message>");
}

}  // namespace

int vek_zlib_method_supported(void) { return 1; }

const char *vek_zlib_get_version_str(void) { return zlibVersion(); }

const char *vek_zlib_get_header_version_str(void) { return ZLIB_VERSION; }

vek_zlib_compress_state_t *vek_zlib_compress_new(int compress,
                                                 compress_method_t method,
                                                 compression_level_t level) {
  vek_assert(method == GZIP_METHOD || method == ZLIB_METHOD);
  vek_assert(unsigned(level) <= LOW_COMPRESSION);
  const zlib_level_params &p = kLevelParams[level];
  auto *st = static_cast<vek_zlib_compress_state_t *>(
      vek_malloc_zero(sizeof(vek_zlib_compress_state_t)));
  st->compress = compress;
  st->allocation = compress ? compression_estimate(p) : kDecompressEstimate;
  // The estimate is not counted yet, so the state is freed directly rather than through
  // vek_zlib_compress_free_, which would subtract it.
  if (init_stream(st, method, p) != Z_OK) {
    vek_free_(st);
    return nullptr;
  }
  zlib_alloc.add(st->allocation);
  return st;
}

vek_compress_output_t vek_zlib_compress_process(
    vek_zlib_compress_state_t *st, char **out, size_t *out_len,
    const char **in, size_t *in_len, int finish) {
  vek_assert(st);
  // zlib's counts are uInt, so a longer length would be cut short by the casts below.
  if (*in_len > COMPRESS_MAX_STEP_LEN || *out_len > COMPRESS_MAX_STEP_LEN)
    return VEK_COMPRESS_ERROR;
  z_stream &zs = st->stream;
  zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(*in));
  zs.avail_in = uInt(*in_len);
  zs.next_out = reinterpret_cast<Bytef *>(*out);
  zs.avail_out = uInt(*out_len);
  int rv = st->compress ? deflate(&zs, finish ? Z_FINISH : Z_NO_FLUSH)
                        : inflate(&zs, finish ? Z_FINISH : Z_SYNC_FLUSH);
  // Needs the caller's old lengths, so it comes before they are overwritten.
  bool bomb = compress_totals_add(&st->totals, st->compress,
                                  *in_len - zs.avail_in,
                                  *out_len - zs.avail_out,
                                  "Possible zlib bomb; abandoning stream.");
  *in = reinterpret_cast<const char *>(zs.next_in);
  *in_len = zs.avail_in;
  *out = reinterpret_cast<char *>(zs.next_out);
  *out_len = zs.avail_out;
  // Checked after the pointers are written back, so the caller sees what the abandoned step used.
  if (bomb)
    return VEK_COMPRESS_ERROR;
  compress_lib_end end = classify(rv);
  if (end == compress_lib_end::failed)
    log_failure(st);
  return compress_map_lib_end(end, *in_len, *out_len, finish);
}

void vek_zlib_compress_free_(vek_zlib_compress_state_t *st) {
  if (!st)
    return;
  // Subtracts the stored number, not a fresh estimate, so that it matches what creation added.
  zlib_alloc.sub(st->allocation);
  if (st->compress)
    deflateEnd(&st->stream);
  else
    inflateEnd(&st->stream);
  vek_free_(st);
}

size_t vek_zlib_compress_state_size(const vek_zlib_compress_state_t *st) {
  vek_assert(st);
  return st->allocation;
}

size_t vek_zlib_get_total_allocation(void) { return zlib_alloc.get(); }

// Resetting while states are live would make their later frees wrap the total.
void vek_zlib_init(void) { zlib_alloc.reset(); }
