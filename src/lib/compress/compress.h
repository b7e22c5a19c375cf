// Compression and decompression of the encodings that directory documents
// travel in: identity, deflate in gzip or zlib framing, LZMA ("alone"
// format) and Zstandard. One streaming interface, one-shot helpers, the
// HTTP tokens that name each method, recognition of a method by its first
// bytes, the compression-bomb rule applied to every decompression, and the
// memory accounting of live states for the out-of-memory handler.
//
// Ownership: a vek_compress_state_t belongs to its creator and is freed with
// vek_compress_free. One-shot results are the caller's (vek_free).
// Threads: any thread may create and use states (each state by one thread
// at a time); the allocation counters are atomic, so one-shot calls may run
// inside worker jobs. The version texts of method 4 share a static buffer.
#pragma once

#include <cstddef>
#include <cstdint>

struct buf_t;

enum compress_method_t : int {
  NO_METHOD = 0,
  GZIP_METHOD = 1,
  ZLIB_METHOD = 2,
  LZMA_METHOD = 3,
  ZSTD_METHOD = 4,
  UNKNOWN_METHOD = 5,
};

enum compression_level_t {
  BEST_COMPRESSION = 0,
  HIGH_COMPRESSION = 1,
  MEDIUM_COMPRESSION = 2,
  LOW_COMPRESSION = 3,
};

// The result of one streaming step.
enum vek_compress_output_t {
  VEK_COMPRESS_OK = 0,           // progress made; more input may follow
  VEK_COMPRESS_DONE = 1,         // the end of the stream was reached
  VEK_COMPRESS_BUFFER_FULL = 2,  // more output room is needed
  VEK_COMPRESS_ERROR = 3,
};

struct vek_compress_state_t;

// Streaming. A new state at LEVEL, or NULL for UNKNOWN_METHOD or when the
// back end fails (logged). Methods above 5 get a state without a back end,
// whose every step is an error.
vek_compress_state_t *vek_compress_new(int compress, compress_method_t method,
                                       compression_level_t level);
// One step: consumes from *IN (*IN_LEN bytes) and writes to *OUT (*OUT_LEN
// bytes of room), advancing both pointers and shrinking both lengths.
// FINISH asks for the end of the stream (compressors) or a complete stream
// (decompressors). A NULL state is fatal.
vek_compress_output_t vek_compress_process(vek_compress_state_t *state,
                                           char **out, size_t *out_len,
                                           const char **in, size_t *in_len,
                                           int finish);
void vek_compress_free_(vek_compress_state_t *state);  // accepts NULL
inline void vek_compress_free(vek_compress_state_t *&state) {
  vek_compress_free_(state);
  state = nullptr;
}
// Estimated bytes held by STATE (fatal when NULL).
size_t vek_compress_state_size(const vek_compress_state_t *state);
// Estimated bytes held by every live state of the process.
size_t vek_compress_get_total_allocation(void);

// One-shot. Compresses IN (IN_LEN bytes) with METHOD at the best level into
// a new *OUT of *OUT_LEN bytes. 0, or -1 with *OUT NULL and *OUT_LEN 0.
int vek_compress(char **out, size_t *out_len, const char *in, size_t in_len,
                 compress_method_t method);
// Decompresses IN into a new NUL-terminated *OUT (the NUL is not counted in
// *OUT_LEN). Concatenated streams are joined. With COMPLETE_ONLY a stream
// cut short fails; PROTOCOL_WARN_LEVEL is the severity of complaints about
// the input. 0 or -1 as above. Output beyond 4 GiB fails.
int vek_uncompress(char **out, size_t *out_len, const char *in,
                   size_t in_len, compress_method_t method,
                   int complete_only, int protocol_warn_level);
// The routine behind both.
int vek_compress_impl(bool is_compression, char **out, size_t *out_len,
                      const char *in, size_t in_len, compress_method_t method,
                      compression_level_t compression_level,
                      int complete_only, int protocol_warn_level);

// Runs IN (IN_LEN bytes) through STATE straight into BUF's chunks, asking
// for the end of the stream when FINISH. 0, or -1 on a stream error.
int buf_add_compress(buf_t *buf, vek_compress_state_t *state, const char *in,
                     size_t in_len, int finish);

// 1 when SIZE_OUT bytes from SIZE_IN look like a decompression bomb (at
// least 5 MiB out at a ratio above 25; logged), else 0.
int vek_compress_is_compression_bomb(size_t size_in, size_t size_out);
// The method whose magic bytes start IN, or UNKNOWN_METHOD.
compress_method_t detect_compression_method(const char *in, size_t in_len);

// Methods and their names.
int vek_compress_supports_method(compress_method_t method);
// Bit (1 << method) for each supported method; cached after the first call.
unsigned vek_compress_get_supported_method_bitmask(void);
// The HTTP token ("gzip" for 1), NULL above 4.
const char *compression_method_get_name(compress_method_t method);
// "uncompressed", "gzipped", ...; NULL above 5.
const char *compression_method_get_human_name(compress_method_t method);
// The method of the first token equal to NAME (case-sensitive), else
// UNKNOWN_METHOD.
compress_method_t compression_method_get_by_name(const char *name);
// The run-time / build-time version of METHOD's library, or NULL.
const char *vek_compress_version_str(compress_method_t method);
const char *vek_compress_header_version_str(compress_method_t method);

// Logs what the back ends found worth telling at start-up.
void vek_compress_log_init_warnings(void);
// Zeroes the allocation counters. Returns 0.
int vek_compress_init(void);
