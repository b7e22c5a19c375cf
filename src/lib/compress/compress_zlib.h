// The zlib back end of lib/compress: deflate streams in gzip or zlib
// framing. Used only through compress.h; the same threading rules apply.
#pragma once

#include <cstddef>

#include "lib/compress/compress.h"

struct vek_zlib_compress_state_t;

int vek_zlib_method_supported(void);
const char *vek_zlib_get_version_str(void);
const char *vek_zlib_get_header_version_str(void);

// A state for GZIP_METHOD or ZLIB_METHOD, or NULL when the library refuses.
vek_zlib_compress_state_t *vek_zlib_compress_new(int compress,
                                                 compress_method_t method,
                                                 compression_level_t level);
vek_compress_output_t vek_zlib_compress_process(
    vek_zlib_compress_state_t *state, char **out, size_t *out_len,
    const char **in, size_t *in_len, int finish);
void vek_zlib_compress_free_(vek_zlib_compress_state_t *state);  // NULL ok
inline void vek_zlib_compress_free(vek_zlib_compress_state_t *&state) {
  vek_zlib_compress_free_(state);
  state = nullptr;
}
size_t vek_zlib_compress_state_size(const vek_zlib_compress_state_t *state);
size_t vek_zlib_get_total_allocation(void);
void vek_zlib_init(void);
