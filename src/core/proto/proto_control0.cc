// Version-0 control frames began with a 16-bit length and a 16-bit command
// type whose values stopped at 0x14; no version-1 command line starts so.
#include "core/proto/proto_control0.h"

#include <cstdint>

#include "core/proto/be_bytes.h"
#include "lib/buf/buffers.h"

namespace {
constexpr uint16_t CONTROL0_LAST_COMMAND = 0x14;
}

bool peek_buf_has_control0_command(const buf_t *buf) {
  if (buf_datalen(buf) < 4)
    return false;
  uint8_t header[4];
  buf_peek(buf, reinterpret_cast<char *>(header), sizeof(header));
  return be16_at(header + 2) <= CONTROL0_LAST_COMMAND;
}
