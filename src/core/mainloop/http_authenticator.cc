// The value of an HTTP Basic authorization header.
#include <cstring>

#include "core/mainloop/connection.h"
#include "lib/encoding/binascii.h"
#include "lib/malloc/malloc.h"

// Base64-encodes the credentials into a new string that the caller must free, or returns null if
// encoding fails; the extra byte leaves room for the terminator.
char *alloc_http_authenticator(const char *authenticator) {
  const size_t len = strlen(authenticator);
  const size_t encoded_len = base64_encode_size(len, 0);
  char *out = static_cast<char *>(vek_malloc(encoded_len + 1));
  if (base64_encode(out, encoded_len + 1, authenticator, len, 0) < 0) {
    vek_free(out);
    return nullptr;
  }
  return out;
}
