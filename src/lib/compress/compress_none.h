// The identity back end of lib/compress: copies bytes through unchanged.
#pragma once

#include <cstddef>

#include "lib/compress/compress.h"

// Copies as much input as fits; DONE (when FINISH) or OK once all input is
// consumed, else BUFFER_FULL.
vek_compress_output_t vek_cnone_compress_process(char **out, size_t *out_len,
                                                 const char **in,
                                                 size_t *in_len, int finish);
