// HTTP messages taken from a buffer, and the HTTP-method peek. The first
// input byte picks the options (force-complete, head wanted, body wanted)
// and the limits; the rest arrives as one read. Every message taken must
// be a head ending in an empty line plus its body, under the limits, and
// account for exactly the bytes consumed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/proto/proto_http.h"
#include "lib/buf/buffers.h"
#include "lib/malloc/malloc.h"
#include "proto_support/proto_fuzz.h"

namespace {

constexpr size_t header_limits[] = {8, 64, 8192, 50000};
constexpr size_t body_limits[] = {0, 16, 1024, 16777215};

}  // namespace

// The parsers log what they refuse.
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  proto_fuzz_init_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const uint8_t opts = data[0];
  const bool force = opts & 1;
  const bool want_head = opts & 2;
  const bool want_body = opts & 4;
  const size_t max_headerlen = header_limits[(opts >> 3) & 3];
  const size_t max_bodylen = body_limits[(opts >> 5) & 3];
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  buf_t *buf = buf_new();
  buf_add(buf, input.data(), input.size());
  (void)peek_buf_has_http_command(buf);
  proto_fuzz_require(buf_datalen(buf) == input.size());
  size_t offset = 0;
  for (;;) {
    const size_t before = buf_datalen(buf);
    char *headers = nullptr, *body = nullptr;
    size_t body_len = 0;
    const int r = fetch_from_buf_http(
        buf, want_head ? &headers : nullptr, max_headerlen,
        want_body ? &body : nullptr, want_body ? &body_len : nullptr,
        max_bodylen, force);
    proto_fuzz_require(r >= -1 && r <= 1);
    if (r != 1) {
      proto_fuzz_require(!headers && !body && buf_datalen(buf) == before);
      break;
    }
    const size_t consumed = before - buf_datalen(buf);
    const size_t head_len = consumed - body_len;
    proto_fuzz_require(head_len >= 4 && head_len < max_headerlen);
    proto_fuzz_require(input.compare(offset + head_len - 4, 4, "\r\n\r\n") == 0);
    if (headers) {
      proto_fuzz_require(memcmp(headers, input.data() + offset, head_len) == 0);
      proto_fuzz_require(headers[head_len] == '\0');
    }
    if (body) {
      proto_fuzz_require(body_len < max_bodylen);
      proto_fuzz_require(memcmp(body, input.data() + offset + head_len, body_len) == 0);
      proto_fuzz_require(body[body_len] == '\0');
    }
    offset += consumed;
    vek_free(headers);
    vek_free(body);
  }
  buf_free(buf);
  return 0;
}
