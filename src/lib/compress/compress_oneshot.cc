// One-shot compression and decompression over the streaming interface.
#include <algorithm>

#include "lib/compress/compress.h"
#include "lib/compress/compress_backend.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Outputs (and inputs) are limited to what one library step can take, so
// output past 4 GiB fails with an error instead of tripping the back ends'
// length assertions.
constexpr size_t kMaxOneShotLen = COMPRESS_MAX_STEP_LEN;
constexpr size_t kMinAlloc = 1024;

// One run of vek_compress_impl. OUT is owned here until success.
struct oneshot_t {
  bool is_compression;
  compress_method_t method;
  compression_level_t level;
  int complete_only;
  int protocol_warn_level;
  size_t in_len;                // the whole input
  vek_compress_state_t *stream; // owned
  char *out;                    // owned until success
  size_t out_alloc;
  char *out_ptr;                // where the next step writes
  size_t out_left;
  const char *in_ptr;
  size_t in_left;
};

const char *de(const oneshot_t &os) { return os.is_compression ? "" : "de"; }
const char *un(const oneshot_t &os) { return os.is_compression ? "" : "un"; }

void log_stream_params(const oneshot_t &os) {
  log_debug(LD_GENERAL, "method: %d level: %d at len: %lu", int(os.method),
            int(os.level), (unsigned long)os.in_len);
}

bool open_stream(oneshot_t &os) {
  os.stream = vek_compress_new_sized(os.is_compression, os.method, os.level,
                                     os.is_compression ? os.in_len : 0);
  if (os.stream)
    return true;
  log_warn(LD_GENERAL, "NULL stream while %scompressing", de(os));
  log_stream_params(os);
  return false;
}

size_t initial_alloc(const oneshot_t &os) {
  size_t n;
  if (os.method == NO_METHOD)
    n = os.in_len + 1;
  else if (os.is_compression)
    n = os.in_len / 2;
  else
    n = os.in_len < 0x3ffffffffffffff7 ? os.in_len * 2 : os.in_len;
  return std::min(std::max(n, kMinAlloc), kMaxOneShotLen);
}

bool grow_output(oneshot_t &os) {
  if (!os.is_compression && os.out_left) {
    log_fn(os.protocol_warn_level, LD_PROTOCOL,
           "Possible truncated or corrupt compressed data");
    return false;
  }
  if (os.out_alloc >= kMaxOneShotLen) {
    log_warn(LD_GENERAL, "While %scompressing data: ran out of space.", un(os));
    return false;
  }
  // Several concatenated streams, each too small to count as a bomb on its
  // own, may still add up to one.
  if (!os.is_compression &&
      vek_compress_is_compression_bomb(os.in_len, os.out_alloc)) {
    log_warn(LD_DIR, "Possible compression bomb; abandoning.");
    return false;
  }
  size_t used = os.out_alloc - os.out_left;
  os.out_alloc = std::min(os.out_alloc * 2, kMaxOneShotLen);
  os.out = static_cast<char *>(vek_realloc(os.out, os.out_alloc));
  os.out_ptr = os.out + used;
  os.out_left = os.out_alloc - used;
  return true;
}

// A decompressor finished one stream with input left: the next stream
// follows, unless what came so far already looks like a bomb.
bool start_next_stream(oneshot_t &os) {
  size_t consumed = os.in_len - os.in_left;
  size_t produced = os.out_alloc - os.out_left;
  if (vek_compress_is_compression_bomb(consumed, produced)) {
    log_warn(LD_DIR,
             "Possible compression bomb across concatenated streams; "
             "abandoning.");
    return false;
  }
  vek_compress_free(os.stream);
  return open_stream(os);
}

// Runs steps until the input is used up. True on success.
bool run_steps(oneshot_t &os) {
  const int finish = os.is_compression || os.complete_only;
  for (;;) {
    switch (vek_compress_process(os.stream, &os.out_ptr, &os.out_left,
                                 &os.in_ptr, &os.in_left, finish)) {
      case VEK_COMPRESS_OK:
        if (finish) {
          log_fn(os.protocol_warn_level, LD_PROTOCOL,
                 "Unexpected %s while %scompressing",
                 os.complete_only ? "end of input" : "result", de(os));
          log_stream_params(os);
          return false;
        }
        if (!os.in_left)
          return true;
        break;
      case VEK_COMPRESS_DONE:
        if (os.is_compression || !os.in_left)
          return true;
        if (!start_next_stream(os))
          return false;
        break;
      case VEK_COMPRESS_BUFFER_FULL:
        if (!grow_output(os))
          return false;
        break;
      case VEK_COMPRESS_ERROR:
        log_fn(os.protocol_warn_level, LD_GENERAL,
               "Error while %scompressing data: bad input?", un(os));
        return false;
      default:
        vek_assert_nonfatal_unreached();
        return false;
    }
  }
}

// A compressor that shrank a large input more than a decompressor would
// accept has produced something no peer can take.
bool compressed_too_well(const oneshot_t &os, size_t produced) {
  if (!produced || !vek_compress_is_compression_bomb(produced, os.in_len))
    return false;
  log_warn(LD_BUG,
           "We compressed something and got an insanely high compression "
           "factor; other Veks would think this was a compression bomb.");
  return true;
}

}  // namespace

int vek_compress_impl(bool is_compression, char **out, size_t *out_len,
                      const char *in, size_t in_len, compress_method_t method,
                      compression_level_t compression_level,
                      int complete_only, int protocol_warn_level) {
  vek_assert(out);
  vek_assert(out_len);
  vek_assert(in || in_len == 0);
  oneshot_t os{is_compression, method, compression_level, complete_only,
               protocol_warn_level, in_len, nullptr, nullptr, 0, nullptr, 0,
               in, in_len};
  if (!open_stream(os))
    return -1;
  os.out_alloc = initial_alloc(os);
  os.out = static_cast<char *>(vek_malloc(os.out_alloc));
  os.out_ptr = os.out;
  os.out_left = os.out_alloc;
  *out = os.out;

  bool ok = in_len <= kMaxOneShotLen;
  if (!ok)
    log_warn(LD_GENERAL, "While %scompressing data: ran out of space.", un(os));
  ok = ok && run_steps(os);
  size_t produced = os.out_alloc - os.out_left;
  if (ok && is_compression && compressed_too_well(os, produced))
    ok = false;
  vek_compress_free(os.stream);
  if (!ok) {
    vek_free(os.out);
    *out = nullptr;
    *out_len = 0;
    return -1;
  }
  if (!is_compression) {
    if (produced == os.out_alloc)
      os.out = static_cast<char *>(vek_realloc(os.out, os.out_alloc + 1));
    os.out[produced] = '\0';
  }
  *out = os.out;
  *out_len = produced;
  return 0;
}

int vek_compress(char **out, size_t *out_len, const char *in, size_t in_len,
                 compress_method_t method) {
  return vek_compress_impl(true, out, out_len, in, in_len, method,
                           BEST_COMPRESSION, 1, LOG_WARN);
}

int vek_uncompress(char **out, size_t *out_len, const char *in,
                   size_t in_len, compress_method_t method, int complete_only,
                   int protocol_warn_level) {
  return vek_compress_impl(false, out, out_len, in, in_len, method,
                           BEST_COMPRESSION, complete_only,
                           protocol_warn_level);
}
