/*
 * Wraps binary data in typed text markers and unwraps it again, leaving the base64 work to
 * binascii. Encoding appends three pieces at a running offset, and the size function adds up the
 * same pieces, so the two must change together. Decoding finds both markers first and hands only
 * the text between them to the base64 decoder.
 */
#include "lib/encoding/pem.h"

#include <cstring>
#include <string>

#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {
// "-----BEGIN -----\n", "-----END -----\n" and the NUL.
constexpr size_t PEM_MARKERS_SIZE = 33;
}  // namespace

size_t pem_encoded_size(size_t srclen, const char *objtype) {
  return base64_encode_size(srclen, BASE64_ENCODE_MULTILINE) +
         strlen(objtype) * 2 + PEM_MARKERS_SIZE;
}

int pem_encode(char *dest, size_t destlen, const void *src, size_t srclen,
               const char *objtype) {
  int n = vek_snprintf(dest, destlen, "-----BEGIN %s-----\n", objtype);
  if (n < 0)
    return -1;
  size_t offset = size_t(n);
  n = base64_encode(dest + offset, destlen - offset, src, srclen,
                    BASE64_ENCODE_MULTILINE);
  if (n < 0)
    return -1;
  offset += size_t(n);
  if (BUG(offset > destlen))
    return -1;
  n = vek_snprintf(dest + offset, destlen - offset, "-----END %s-----\n",
                   objtype);
  if (n < 0)
    return -1;
  // n leaves out the NUL, hence the + 1.
  vek_assert(offset + size_t(n) + 1 <= pem_encoded_size(srclen, objtype));
  return 0;
}

int pem_decode(void *dest, size_t destlen, const char *src, size_t srclen,
               const char *objtype) {
  const char *eos = src + srclen;
  src = eat_whitespace_eos(src, eos);

  const std::string begin = std::string("-----BEGIN ") + objtype + "-----";
  if (fast_memcmpstart(src, size_t(eos - src), begin.c_str()) != 0)
    return -1;
  src += begin.size();

  // Only blanks, tabs and CRs may follow the marker on its line.
  src = eat_whitespace_eos_no_nl(src, eos);
  // src stays on this newline, so that with an empty body it can still match the one that starts
  // the end marker.
  if (src == eos || *src != '\n')
    return -1;

  // The leading newline makes the marker count only at the start of a line.
  const std::string end = std::string("\n-----END ") + objtype + "-----";
  const auto *end_marker = static_cast<const char *>(
      vek_memstr(src, size_t(eos - src), end.c_str()));
  if (!end_marker)
    return -1;
  return base64_decode(dest, destlen, src, size_t(end_marker - src));
}
