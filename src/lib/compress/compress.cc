// The streaming front end: the state wrapper and its dispatch to the back
// ends, method names, recognition, the bomb rule and the counters.
#include "lib/compress/compress.h"

#include <atomic>
#include <cstring>

#include "lib/compress/compress_backend.h"
#include "lib/compress/compress_lzma.h"
#include "lib/compress/compress_none.h"
#include "lib/compress/compress_zlib.h"
#include "lib/compress/compress_zstd.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

// Gives callers one streaming interface over several compression libraries by tagging each state
// with its method and switching on that tag. Creation sets up the matching back end and wraps it
// in this record; each step, size query and free then reads the union member that the same tag
// selected, so the tag must not change during a state's life. Steps pass through a check that
// turns a successful return without progress into an error, which keeps calling loops from
// spinning. Name lookup, recognition by leading bytes and the bomb rule need no state. The wrapper
// counter is shared by all states and is zeroed at initialization, which therefore belongs before
// the first state is created.
struct vek_compress_state_t {
  compress_method_t method;
  bool compress;  // false for a decompressor, which reads outside input
  union {  // the back end of METHOD; none for NO_METHOD and unknown methods
    vek_zlib_compress_state_t *zlib_state;
    vek_lzma_compress_state_t *lzma_state;
    vek_zstd_compress_state_t *zstd_state;
  } u;
};

namespace {

// What the wrapper record itself is counted as.
constexpr size_t kWrapperSize = 16;
// Covers the wrapper records only; the back ends report their own totals. Creation adds and
// freeing subtracts the same constant, so the two must stay paired.
compress_alloc_counter wrapper_alloc;

// Both limits must be met: output below the minimum is accepted at any ratio.
constexpr size_t kBombMinOutput = 5242880;
constexpr double kBombMaxRatio = 25.0;

struct method_token {
  const char *name;
  compress_method_t method;
};

// Order matters: looking up a name by method takes the first entry, so "gzip" must precede its
// alias "x-gzip", which is only ever matched as input.
constexpr method_token kTokens[] = {
    {"gzip", GZIP_METHOD},        {"deflate", ZLIB_METHOD},
    {"x-vek-lzma", LZMA_METHOD},  {"x-zstd", ZSTD_METHOD},
    {"identity", NO_METHOD},      {"x-gzip", GZIP_METHOD},
};

// Indexed directly by the method value, so the order must follow compress_method_t and a new
// method needs an entry here.
constexpr const char *kHumanNames[] = {
    "uncompressed",         "gzipped", "deflated", "LZMA compressed",
    "Zstandard compressed", "unknown encoding",
};

bool has_prefix(const char *in, size_t in_len, const char *magic,
                size_t magic_len) {
  // The length is tested first so that memcmp can't read past short input. It is passed explicitly
  // because the LZMA magic contains zero bytes, at which strlen would stop.
  return in_len >= magic_len && !memcmp(in, magic, magic_len);
}

}  // namespace

bool compress_totals_add(compress_stream_totals_t *totals, int compress,
                         size_t consumed, size_t produced,
                         const char *bomb_msg) {
  // Judges the running totals of the stream, not the single step, so expansion spread over many
  // small steps still counts. Compressors are counted but never judged. A true result tells the
  // caller to give up on the stream.
  totals->input_so_far += consumed;
  totals->output_so_far += produced;
  if (compress || !vek_compress_is_compression_bomb(totals->input_so_far,
                                                    totals->output_so_far))
    return false;
  log_warn(LD_DIR, "%s", bomb_msg);
  return true;
}

int vek_compress_is_compression_bomb(size_t size_in, size_t size_out) {
  // Zero input is excluded before the division. At the minimum output of 5242880 bytes, 209715
  // bytes of input give a ratio just above 25 and are reported, while 209716 stay just below it
  // and pass.
  if (size_in == 0 || size_out < kBombMinOutput)
    return 0;
  double ratio = double(size_out) / double(size_in);
  if (ratio <= kBombMaxRatio)
    return 0;
  log_warn(LD_GENERAL,
           "Detected possible compression bomb with input size = %zu and "
           "output size = %zu (compression factor = %.2f)",
           size_in, size_out, ratio);
  return 1;
}

compress_method_t detect_compression_method(const char *in, size_t in_len) {
  // Three bytes cover every index read below; has_prefix checks the longer Zstandard magic itself.
  if (in_len < 3)
    return UNKNOWN_METHOD;
  // Goes through uint8_t because plain char may be signed, and a byte such as 0x9c would then turn
  // into a huge unsigned value.
  auto byte = [in](size_t i) { return unsigned(uint8_t(in[i])); };
  if (has_prefix(in, in_len, "\x1f\x8b", 2))
    return GZIP_METHOD;
  // A zlib header has 8 (deflate) in the low four bits of its first byte, and its first two bytes,
  // read big-endian, are a multiple of 31: 0x789c is 30876, or 31 * 996. Zstandard's 0x28 also
  // ends in 8, but 0x28b5 is 10421, which leaves 5, so it falls through to its own test.
  if ((byte(0) & 0x0f) == 8 && ((byte(0) << 8) | byte(1)) % 31 == 0)
    return ZLIB_METHOD;
  if (has_prefix(in, in_len, "\x5d\x00\x00", 3))
    return LZMA_METHOD;
  if (has_prefix(in, in_len, "\x28\xb5\x2f\xfd", 4))
    return ZSTD_METHOD;
  return UNKNOWN_METHOD;
}

int vek_compress_supports_method(compress_method_t method) {
  switch (method) {
    case NO_METHOD:
      return 1;
    case GZIP_METHOD:
    case ZLIB_METHOD:
      return vek_zlib_method_supported();
    case LZMA_METHOD:
      return vek_lzma_method_supported();
    case ZSTD_METHOD:
      return vek_zstd_method_supported();
    default:
      return 0;
  }
}

unsigned vek_compress_get_supported_method_bitmask(void) {
  // The initializer of a static local runs once even when threads race to the first call. With all
  // five methods supported the mask is 31.
  static const unsigned bitmask = [] {
    unsigned mask = 0;
    for (int m = NO_METHOD; m < UNKNOWN_METHOD; ++m) {
      if (vek_compress_supports_method(compress_method_t(m)))
        mask |= 1u << m;
    }
    return mask;
  }();
  return bitmask;
}

const char *compression_method_get_name(compress_method_t method) {
  for (const method_token &t : kTokens) {
    if (t.method == method)
      return t.name;
  }
  return nullptr;
}

const char *compression_method_get_human_name(compress_method_t method) {
  // The cast turns negative values into large ones, so one comparison guards both ends of the
  // table.
  if (unsigned(method) > UNKNOWN_METHOD)
    return nullptr;
  return kHumanNames[method];
}

compress_method_t compression_method_get_by_name(const char *name) {
  // Aliases resolve here too: "x-gzip" gives GZIP_METHOD. NAME must not be NULL, since it goes
  // straight to strcmp.
  for (const method_token &t : kTokens) {
    if (!strcmp(t.name, name))
      return t.method;
  }
  return UNKNOWN_METHOD;
}

const char *vek_compress_version_str(compress_method_t method) {
  switch (method) {
    case GZIP_METHOD:
    case ZLIB_METHOD:
      return vek_zlib_get_version_str();
    case LZMA_METHOD:
      return vek_lzma_get_version_str();
    case ZSTD_METHOD:
      return vek_zstd_get_version_str();
    default:
      return nullptr;
  }
}

const char *vek_compress_header_version_str(compress_method_t method) {
  switch (method) {
    case GZIP_METHOD:
    case ZLIB_METHOD:
      return vek_zlib_get_header_version_str();
    case LZMA_METHOD:
      return vek_lzma_get_header_version_str();
    case ZSTD_METHOD:
      return vek_zstd_get_header_version_str();
    default:
      return nullptr;
  }
}

vek_compress_state_t *vek_compress_new(int compress, compress_method_t method,
                                       compression_level_t level) {
  // The LZMA and Zstandard back ends receive an input size of 0 by this route.
  return vek_compress_new_sized(compress, method, level, 0);
}

vek_compress_state_t *vek_compress_new_sized(int compress,
                                             compress_method_t method,
                                             compression_level_t level,
                                             size_t input_size) {
  // Built on the stack and copied to the heap only once the back end exists, so the failure
  // returns below have no wrapper to free or uncount.
  vek_compress_state_t st{method, compress != 0, {nullptr}};
  switch (method) {
    case GZIP_METHOD:
    case ZLIB_METHOD:
      st.u.zlib_state = vek_zlib_compress_new(compress, method, level);
      if (!st.u.zlib_state)
        return nullptr;
      break;
    case LZMA_METHOD:
      st.u.lzma_state =
          vek_lzma_compress_new(compress, method, level, input_size);
      if (!st.u.lzma_state)
        return nullptr;
      break;
    case ZSTD_METHOD:
      st.u.zstd_state =
          vek_zstd_compress_new(compress, method, level, input_size);
      if (!st.u.zstd_state)
        return nullptr;
      break;
    case UNKNOWN_METHOD:
      return nullptr;
    case NO_METHOD:
    // Other out-of-range values share this path with NO_METHOD and get a wrapper with no back end;
    // dispatch_step then tells them apart.
    default:
      break;
  }
  // Counted only after every failure return, to match the subtraction in vek_compress_free_.
  wrapper_alloc.add(kWrapperSize);
  return static_cast<vek_compress_state_t *>(vek_memdup(&st, sizeof(st)));
}

namespace {

vek_compress_output_t dispatch_step(vek_compress_state_t *state, char **out,
                                    size_t *out_len, const char **in,
                                    size_t *in_len, int finish) {
  // The cases must select the same union members as vek_compress_new_sized. Identity keeps no
  // state, so it gets just the buffers.
  switch (state->method) {
    case NO_METHOD:
      return vek_cnone_compress_process(out, out_len, in, in_len, finish);
    case GZIP_METHOD:
    case ZLIB_METHOD:
      return vek_zlib_compress_process(state->u.zlib_state, out, out_len, in,
                                       in_len, finish);
    case LZMA_METHOD:
      return vek_lzma_compress_process(state->u.lzma_state, out, out_len, in,
                                       in_len, finish);
    case ZSTD_METHOD:
      return vek_zstd_compress_process(state->u.zstd_state, out, out_len, in,
                                       in_len, finish);
    default:
      return VEK_COMPRESS_ERROR;
  }
}

}  // namespace

vek_compress_output_t vek_compress_process(vek_compress_state_t *state,
                                           char **out, size_t *out_len,
                                           const char **in, size_t *in_len,
                                           int finish) {
  vek_assert(state);
  // Without output room the back end could make no progress, and the stall check below would
  // report an error; asking for room lets the caller retry with its input untouched.
  if (*out_len == 0 && (*in_len > 0 || finish))
    return VEK_COMPRESS_BUFFER_FULL;
  // The back end shrinks both lengths in place, so the starting values are kept to detect a step
  // that moved nothing.
  size_t in_len_orig = *in_len;
  size_t out_len_orig = *out_len;
  vek_compress_output_t rv =
      dispatch_step(state, out, out_len, in, in_len, finish);
  // Only OK counts as a stall: it promises progress, so a caller looping on it would never end.
  // DONE or BUFFER_FULL may leave both lengths unchanged.
  const bool stalled = rv == VEK_COMPRESS_OK && *in_len == in_len_orig &&
                       *out_len == out_len_orig;
  // A decompressor stalls on what it was given (an empty body, a stream cut
  // short at the end): an error in the input, not in this code.
  if (stalled && !state->compress) {
    log_info(LD_PROTOCOL,
             "%s data made no progress (finish == %d); treating it as "
             "corrupt.",
             compression_method_get_human_name(state->method), finish);
    return VEK_COMPRESS_ERROR;
  }
  // Reached with a true condition only by compressors, as stalled decompressors have already
  // returned; here the cause lies in the code and is reported as a bug.
  if (BUG((rv == VEK_COMPRESS_OK) && *in_len == in_len_orig &&
          *out_len == out_len_orig)) {
    log_warn(LD_GENERAL,
             "More info on the bug: method == %s, finish == %d,  *in_len == "
             "in_len_orig == %lu, *out_len == out_len_orig == %lu",
             compression_method_get_human_name(state->method), finish,
             (unsigned long)in_len_orig, (unsigned long)out_len_orig);
    return VEK_COMPRESS_ERROR;
  }
  return rv;
}

bool vek_compress_state_is_decompressor(const vek_compress_state_t *state) {
  return !state->compress;
}

void vek_compress_free_(vek_compress_state_t *state) {
  if (!state)
    return;
  // The back end goes first, while the wrapper that holds its pointer still exists. Methods
  // without a back end have only the wrapper to release.
  switch (state->method) {
    case GZIP_METHOD:
    case ZLIB_METHOD:
      vek_zlib_compress_free(state->u.zlib_state);
      break;
    case LZMA_METHOD:
      vek_lzma_compress_free(state->u.lzma_state);
      break;
    case ZSTD_METHOD:
      vek_zstd_compress_free(state->u.zstd_state);
      break;
    default:
      break;
  }
  wrapper_alloc.sub(kWrapperSize);
  vek_free_(state);
}

size_t vek_compress_state_size(const vek_compress_state_t *state) {
  vek_assert(state);
  // Uses the constant that wrapper_alloc adds, not sizeof, so both figures count a wrapper alike.
  size_t size = kWrapperSize;
  switch (state->method) {
    case GZIP_METHOD:
    case ZLIB_METHOD:
      return size + vek_zlib_compress_state_size(state->u.zlib_state);
    case LZMA_METHOD:
      return size + vek_lzma_compress_state_size(state->u.lzma_state);
    case ZSTD_METHOD:
      return size + vek_zstd_compress_state_size(state->u.zstd_state);
    default:
      return size;
  }
}

size_t vek_compress_get_total_allocation(void) {
  // The four counters are read one after another, so while other threads create or free states the
  // sum is an estimate, not a snapshot.
  return wrapper_alloc.get() + vek_zlib_get_total_allocation() +
         vek_lzma_get_total_allocation() + vek_zstd_get_total_allocation();
}

void vek_compress_log_init_warnings(void) {
  vek_zstd_warn_if_version_mismatched();
}

int vek_compress_init(void) {
  // Freeing a state that was created before this reset would subtract from a counter that no
  // longer includes it.
  wrapper_alloc.reset();
  vek_zlib_init();
  vek_lzma_init();
  vek_zstd_init();
  return 0;
}
