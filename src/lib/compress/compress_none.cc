/*
 * Moves both cursors past the bytes copied, so repeated calls carry input through in pieces.
 */
#include "lib/compress/compress_none.h"

#include <algorithm>
#include <cstring>

vek_compress_output_t vek_cnone_compress_process(char **out, size_t *out_len,
                                                 const char **in,
                                                 size_t *in_len, int finish) {
  size_t n = std::min(*in_len, *out_len);
  // Skips memcpy for zero bytes, when either pointer might be null.
  if (n)
    memcpy(*out, *in, n);
  *in += n;
  *in_len -= n;
  *out += n;
  *out_len -= n;
  if (*in_len)
    return VEK_COMPRESS_BUFFER_FULL;
  return finish ? VEK_COMPRESS_DONE : VEK_COMPRESS_OK;
}
