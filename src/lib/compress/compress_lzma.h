// The LZMA back end of lib/compress: LZMA streams in the "alone" (.lzma)
// format. Used only through compress.h; the same threading rules apply.
#pragma once

#include <cstddef>

#include "lib/compress/compress.h"

struct vek_lzma_compress_state_t;

int vek_lzma_method_supported(void);
const char *vek_lzma_get_version_str(void);
const char *vek_lzma_get_header_version_str(void);

// A state for LZMA_METHOD (any other method is fatal), or NULL when the
// library refuses (logged). An encoder told the size of its whole INPUT
// (0: unknown) keeps its dictionary no larger than that input needs.
vek_lzma_compress_state_t *vek_lzma_compress_new(int compress,
                                                 compress_method_t method,
                                                 compression_level_t level,
                                                 size_t input_size = 0);
vek_compress_output_t vek_lzma_compress_process(
    vek_lzma_compress_state_t *state, char **out, size_t *out_len,
    const char **in, size_t *in_len, int finish);
void vek_lzma_compress_free_(vek_lzma_compress_state_t *state);  // NULL ok
inline void vek_lzma_compress_free(vek_lzma_compress_state_t *&state) {
  vek_lzma_compress_free_(state);
  state = nullptr;
}
size_t vek_lzma_compress_state_size(const vek_lzma_compress_state_t *state);
size_t vek_lzma_get_total_allocation(void);
void vek_lzma_init(void);
