// The bookkeeping shared by the zlib, LZMA and Zstandard back ends of
// lib/compress: running totals of one stream and the atomic counter of the
// bytes estimated for the live states of one back end. Internal to the
// module.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/compress/compress.h"

// Whether STATE decompresses (and so reads outside input).
bool vek_compress_state_is_decompressor(const vek_compress_state_t *state);
// vek_compress_new for a compressor told the size of its whole INPUT (0:
// unknown), which may then need less memory.
vek_compress_state_t *vek_compress_new_sized(int compress,
                                             compress_method_t method,
                                             compression_level_t level,
                                             size_t input_size);

// Adds and removes state estimates; any thread.
class compress_alloc_counter {
 public:
  void add(size_t n) { total_.fetch_add(n, std::memory_order_relaxed); }
  void sub(size_t n) { total_.fetch_sub(n, std::memory_order_relaxed); }
  void reset() { total_.store(0, std::memory_order_relaxed); }
  size_t get() const { return size_t(total_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<uint64_t> total_{0};
};

// What one back-end stream has consumed and produced so far.
struct compress_stream_totals_t {
  size_t input_so_far = 0;
  size_t output_so_far = 0;
};

// Adds one step's CONSUMED and PRODUCED bytes to TOTALS; a decompressor
// (COMPRESS 0) then applies the bomb rule and logs BOMB_MSG in the DIR
// domain. True when the stream must be abandoned as a bomb.
bool compress_totals_add(compress_stream_totals_t *totals, int compress,
                         size_t consumed, size_t produced,
                         const char *bomb_msg);

// How a zlib or liblzma step ended.
enum class compress_lib_end {
  stream_end,   // the end of the stream was reached
  ok,           // progress made
  no_progress,  // the library's "buffer error"
  failed,       // anything else (the back end logs it)
};

// The front-end result of a step that ended as END and left IN_LEFT bytes
// of input and OUT_LEFT bytes of room.
inline vek_compress_output_t compress_map_lib_end(compress_lib_end end,
                                                  size_t in_left,
                                                  size_t out_left,
                                                  int finish) {
  switch (end) {
    case compress_lib_end::stream_end:
      return VEK_COMPRESS_DONE;
    case compress_lib_end::ok:
      return (out_left == 0 || finish) ? VEK_COMPRESS_BUFFER_FULL
                                       : VEK_COMPRESS_OK;
    case compress_lib_end::no_progress:
      if (in_left)
        return VEK_COMPRESS_BUFFER_FULL;
      return finish ? VEK_COMPRESS_ERROR : VEK_COMPRESS_OK;
    case compress_lib_end::failed:
      break;
  }
  return VEK_COMPRESS_ERROR;
}

// Lengths handed to the 32-bit library interfaces must fit.
inline constexpr size_t COMPRESS_MAX_STEP_LEN = 0xffffffffu;
