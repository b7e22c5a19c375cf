// Variable-length cells: a 5-byte header (16-bit circuit id, command,
// 16-bit length) before link protocol 4, a 7-byte one (32-bit circuit id)
// from 4 on, then the payload. All numbers are big-endian.
#include "core/proto/proto_cell.h"

#include <cstddef>
#include <cstdint>

#include "core/proto/be_bytes.h"
#include "core/proto/var_cell.h"
#include "lib/buf/buffers.h"

namespace {

constexpr uint8_t CELL_VERSIONS = 7;
constexpr size_t VAR_CELL_MAX_HEADER_SIZE = 7;

bool wide_circ_ids(int link_proto) { return link_proto >= 4; }

size_t var_cell_header_size(int link_proto) {
  return wide_circ_ids(link_proto) ? 7 : 5;
}

// Protocol 1 has no variable-length cells; protocol 2 only VERSIONS; every
// other value (0 while negotiating, 3 and later) VERSIONS and 128 up.
bool cell_command_is_var_length(uint8_t command, int link_proto) {
  switch (link_proto) {
    case 1:
      return false;
    case 2:
      return command == CELL_VERSIONS;
    default:
      return command == CELL_VERSIONS || command >= 128;
  }
}

}  // namespace

int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int link_proto) {
  *out = nullptr;
  const size_t header_len = var_cell_header_size(link_proto);
  if (buf_datalen(buf) < header_len)
    return 0;
  uint8_t header[VAR_CELL_MAX_HEADER_SIZE];
  buf_peek(buf, reinterpret_cast<char *>(header), header_len);
  const size_t id_len = wide_circ_ids(link_proto) ? 4 : 2;
  const uint8_t command = header[id_len];
  if (!cell_command_is_var_length(command, link_proto))
    return 0;
  const uint16_t length = be16_at(header + id_len + 1);
  if (buf_datalen(buf) < header_len + length)
    return 1;
  var_cell_t *cell = var_cell_new(length);
  cell->command = command;
  cell->circ_id = id_len == 4 ? be32_at(header) : be16_at(header);
  buf_drain(buf, header_len);
  buf_get_bytes(buf, reinterpret_cast<char *>(cell->payload), length);
  *out = cell;
  return 1;
}
