// Variable-length cells cut from a buffer. The first input byte picks the
// link protocol (0..5); the rest arrives as one read. Every cell taken
// must account for exactly the bytes consumed and encode back to them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/proto/proto_cell.h"
#include "core/proto/var_cell.h"
#include "lib/buf/buffers.h"
#include "proto_support/proto_fuzz.h"

namespace {

std::string header_of(const var_cell_t *cell, int link_proto) {
  std::string out;
  if (link_proto >= 4) {
    out += char(cell->circ_id >> 24);
    out += char(cell->circ_id >> 16);
  }
  out += char(cell->circ_id >> 8);
  out += char(cell->circ_id);
  out += char(cell->command);
  out += char(cell->payload_len >> 8);
  out += char(cell->payload_len);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1)
    return 0;
  const int link_proto = data[0] % 6;
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  buf_t *buf = buf_new();
  buf_add(buf, input.data(), input.size());
  size_t offset = 0;
  for (;;) {
    const size_t before = buf_datalen(buf);
    var_cell_t *cell = nullptr;
    const int r = fetch_var_cell_from_buf(buf, &cell, link_proto);
    proto_fuzz_require(r == 0 || r == 1);
    if (!cell) {
      proto_fuzz_require(buf_datalen(buf) == before);
      break;
    }
    const std::string wire =
        header_of(cell, link_proto) +
        std::string(reinterpret_cast<const char *>(cell->payload),
                    cell->payload_len);
    proto_fuzz_require(before - buf_datalen(buf) == wire.size());
    proto_fuzz_require(input.compare(offset, wire.size(), wire) == 0);
    offset += wire.size();
    var_cell_t *copy = var_cell_copy(cell);
    proto_fuzz_require(copy->payload_len == cell->payload_len);
    var_cell_free(copy);
    var_cell_free(cell);
  }
  buf_free(buf);
  return 0;
}
