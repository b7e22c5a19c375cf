// The Zstandard back end of lib/compress: Zstandard frames.
// Used only through compress.h; the same threading rules apply.
#pragma once

#include <cstddef>

#include "lib/compress/compress.h"

struct vek_zstd_compress_state_t;

int vek_zstd_method_supported(void);
const char *vek_zstd_get_version_str(void);
const char *vek_zstd_get_header_version_str(void);

// A state for ZSTD_METHOD (any other method is fatal), or NULL when the
// library refuses (logged). A compressor given INPUT_SIZE (0: unknown)
// must be fed exactly that many bytes; its tables then fit them.
vek_zstd_compress_state_t *vek_zstd_compress_new(int compress,
                                                 compress_method_t method,
                                                 compression_level_t level,
                                                 size_t input_size);
vek_compress_output_t vek_zstd_compress_process(
    vek_zstd_compress_state_t *state, char **out, size_t *out_len,
    const char **in, size_t *in_len, int finish);
void vek_zstd_compress_free_(vek_zstd_compress_state_t *state);  // NULL ok
inline void vek_zstd_compress_free(vek_zstd_compress_state_t *&state) {
  vek_zstd_compress_free_(state);
  state = nullptr;
}
size_t vek_zstd_compress_state_size(const vek_zstd_compress_state_t *state);
size_t vek_zstd_get_total_allocation(void);
void vek_zstd_init(void);

// True when the run-time library is the version of the headers we were
// built with, so that its memory estimates may be used.
bool vek_zstd_can_use_static_apis(void);
// Logs (info) that the library differs from the headers, when it does.
void vek_zstd_warn_if_version_mismatched(void);
