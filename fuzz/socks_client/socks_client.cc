// Answers of an outbound SOCKS proxy. The first input byte picks the
// handshake step (SOCKS 4 connect, SOCKS 5 method without and with
// credentials, credentials, SOCKS 5 connect); the rest arrives as one
// read. Results and consumption must follow the recogniser's contract.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/proto/proto_socks_client.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "proto_support/proto_fuzz.h"

// The parsers log what they refuse.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  proto_fuzz_init_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const int state = PROXY_SOCKS4_WANT_CONNECT_OK +
                    data[0] % (PROXY_SOCKS5_WANT_CONNECT_OK -
                               PROXY_SOCKS4_WANT_CONNECT_OK + 1);
  buf_t *buf = buf_new();
  buf_add(buf, reinterpret_cast<const char *>(data + 1), size - 1);
  const size_t before = buf_datalen(buf);
  char *reason = nullptr;
  const int r = fetch_from_buf_socks_client(buf, state, &reason);
  proto_fuzz_require(r >= -1 && r <= 2);
  proto_fuzz_require((r == -1) == (reason != nullptr));
  proto_fuzz_require(r != 2 || state == PROXY_SOCKS5_WANT_AUTH_METHOD_RFC1929);
  if (r <= 0)
    proto_fuzz_require(buf_datalen(buf) == before);
  else
    proto_fuzz_require(buf_datalen(buf) < before);
  vek_free(reason);
  buf_free(buf);
  return 0;
}
