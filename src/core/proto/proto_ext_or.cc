// Extended ORPort frames: command (uint16), body length (uint16), both
// big-endian, then the body.
#include "core/proto/proto_ext_or.h"

#include <cstddef>
#include <cstdint>

#include "core/proto/be_bytes.h"
#include "core/proto/ext_or_cmd.h"
#include "lib/buf/buffers.h"

namespace {
constexpr size_t EXT_OR_CMD_HEADER_SIZE = 4;
}

// *OUT is written only on success, so the caller must go by the return value.
int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out) {
  if (buf_datalen(buf) < EXT_OR_CMD_HEADER_SIZE)
    return 0;
  uint8_t header[EXT_OR_CMD_HEADER_SIZE];
  buf_peek(buf, reinterpret_cast<char *>(header), sizeof(header));
  const uint16_t length = be16_at(header + 2);
  // The length field counts the body alone: a length of 10 needs 14 buffered bytes. Until then the
  // header stays in BUF and is peeked again next time.
  if (buf_datalen(buf) < EXT_OR_CMD_HEADER_SIZE + length)
    return 0;
  ext_or_cmd_t *cmd = ext_or_cmd_new(length);
  cmd->command = be16_at(header);
  buf_drain(buf, EXT_OR_CMD_HEADER_SIZE);
  buf_get_bytes(buf, reinterpret_cast<char *>(cmd->body), length);
  *out = cmd;
  return 1;
}
