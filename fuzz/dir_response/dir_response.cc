// A directory answer's body as a peer may send it: the first byte picks
// the label (Content-Encoding), the second whether the request was
// anonymous, may be cut short, and fetched microdescriptors; the rest is
// the body. Whatever the decompression keeps must be a NUL-terminated
// body of the length it reports, and refused bodies stay as they came.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_response.h"
#include "lib/malloc/malloc.h"
#include "proto_support/proto_fuzz.h"
#include "support/process_options.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  proto_fuzz_init_logging();
  install_process_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2)
    return 0;
  const auto declared = static_cast<compress_method_t>(data[0] % 6);
  const bool anonymous = data[1] & 1, allow_partial = data[1] & 2;
  const int purpose = (data[1] & 4) ? DIR_PURPOSE_FETCH_MICRODESC
                                    : DIR_PURPOSE_FETCH_SERVERDESC;
  const std::string received(reinterpret_cast<const char *>(data) + 2,
                             size - 2);
  size_t body_len = received.size();
  char *body = static_cast<char *>(
      vek_memdup_nulterm(received.data(), received.size()));
  const bool plausible =
      response_body_is_plausible(body, body_len, purpose);
  const int r = dir_client_decompress_response_body(
      &body, &body_len, "fuzzer", purpose, declared, anonymous,
      allow_partial);
  proto_fuzz_require(body && body[body_len] == '\0');
  if (r < 0 || (plausible && declared == NO_METHOD))
    proto_fuzz_require(body_len == received.size() &&
                       !memcmp(body, received.data(), body_len));
  vek_free(body);
  return 0;
}
