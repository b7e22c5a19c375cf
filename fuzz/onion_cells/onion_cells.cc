// Fuzzes the bodies that build circuits as a peer sends them. The first
// input byte picks the parser (0 CREATE family, 1 CREATED family, 2 EXTEND2,
// 3 EXTENDED2), the second is the cell or relay command, the rest the
// payload (a fixed cell's payload is cut or padded with zeros to 509
// bytes). What parses must format again and parse back to the same record.
#include <cstdint>
#include <cstring>

#include "app/config/config.h"
#include "core/or/circuit/onion.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "support/process_options.h"

namespace {

cell_t fixed_cell(uint8_t command, const uint8_t *data, size_t size) {
  cell_t cell{};
  cell.command = command;
  memcpy(cell.payload, data, size < CELL_PAYLOAD_SIZE ? size : CELL_PAYLOAD_SIZE);
  return cell;
}

void create_round_trip(const cell_t &in) {
  create_cell_t parsed;
  if (create_cell_parse(&parsed, &in) < 0) return;
  cell_t out{};
  fuzz_require(create_cell_format(&out, &parsed) == 0, "create formats");
  fuzz_require(out.command == in.command, "same command");
  const size_t used = parsed.cell_type == CELL_CREATE_FAST
                          ? parsed.handshake_len
                          : 4 + size_t(parsed.handshake_len);
  fuzz_require(memcmp(out.payload, in.payload, used) == 0, "same create bytes");
  create_cell_t again;
  fuzz_require(create_cell_parse(&again, &out) == 0, "create parses back");
  fuzz_require(memcmp(&again, &parsed, sizeof(parsed)) == 0, "same create");
}

void created_round_trip(const cell_t &in) {
  created_cell_t parsed;
  if (created_cell_parse(&parsed, &in) < 0) return;
  cell_t out{};
  fuzz_require(created_cell_format(&out, &parsed) == 0, "created formats");
  created_cell_t again;
  fuzz_require(created_cell_parse(&again, &out) == 0, "created parses back");
  fuzz_require(memcmp(&again, &parsed, sizeof(parsed)) == 0, "same created");
}

void extend_round_trip(uint8_t command, const uint8_t *data, size_t size) {
  extend_cell_t parsed;
  if (extend_cell_parse(&parsed, command, data, size) < 0) return;
  uint8_t body[RELAY_BODY_MAX_LEN];
  uint8_t out_command = 0;
  uint16_t len = 0;
  fuzz_require(extend_cell_format(&out_command, &len, body, &parsed) == 0,
               "extend formats");
  extend_cell_t again;
  fuzz_require(extend_cell_parse(&again, out_command, body, len) == 0,
               "extend parses back");
  fuzz_require(memcmp(again.node_id, parsed.node_id, DIGEST_LEN) == 0,
               "same identity");
  fuzz_require(memcmp(&again.create_cell, &parsed.create_cell,
                      sizeof(parsed.create_cell)) == 0,
               "same request");
}

void extended_round_trip(uint8_t command, const uint8_t *data, size_t size) {
  extended_cell_t parsed;
  if (extended_cell_parse(&parsed, command, data, size) < 0) return;
  uint8_t body[RELAY_BODY_MAX_LEN];
  uint8_t out_command = 0;
  uint16_t len = 0;
  fuzz_require(extended_cell_format(&out_command, &len, body, &parsed) == 0,
               "extended formats");
  fuzz_require(len <= size && memcmp(body, data, len) == 0,
               "same extended bytes");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  // A fixed hash key keeps runs repeatable.
  install_process_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  if (size < 2) return 0;
  const uint8_t which = data[0] % 4;
  const uint8_t command = data[1];
  data += 2;
  size -= 2;
  switch (which) {
    case 0:
      create_round_trip(fixed_cell(command, data, size));
      break;
    case 1:
      created_round_trip(fixed_cell(command, data, size));
      break;
    case 2:
      extend_round_trip(command, data, size);
      break;
    default:
      extended_round_trip(command, data, size);
      break;
  }
  return 0;
}
