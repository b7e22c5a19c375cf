// Wire forms of link cells: fixed cells packed and unpacked on narrow and
// wide links (a narrow packing leaves its last two bytes zero) and the
// headers of variable cells.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/or/channel/cell_wire.h"
#include "core/proto/var_cell.h"

namespace {

// Builds a cell from table values, packs it and compares the bytes with a head written out by
// hand, then unpacks the same buffer and compares the fields. Because the expected bytes are
// literals, a mistake made alike in packing and unpacking still shows. Variable cells go one way
// only: the header is packed and compared, and nothing is unpacked.
struct fixed_row {
  const char *name;
  bool wide;
  uint32_t circ_id;
  uint8_t command;
  std::vector<uint8_t> head;  // circuit id and command on the wire
  size_t size;
};

cell_t cell_of(uint32_t circ_id, uint8_t command) {
  cell_t cell;
  cell.circ_id = circ_id;
  cell.command = command;
  // The pattern i * 7 + 1 wraps at 256 but repeats no value within 256 bytes, so a payload shifted
  // by a byte fails the comparison.
  for (size_t i = 0; i < CELL_PAYLOAD_SIZE; ++i)
    cell.payload[i] = uint8_t(i * 7 + 1);
  return cell;
}

TEST(CellWire, FixedCellsPackAndUnpackInBothForms) {
  const fixed_row rows[] = {
      {"narrow", false, 0x1234, CELL_RELAY, {0x12, 0x34, 3}, 512},
      {"narrow keeps the low 16 bits", false, 0xabcd1234, CELL_CREATE2,
       {0x12, 0x34, 10}, 512},
      {"wide", true, 0x80000001, CELL_DESTROY, {0x80, 0, 0, 1, 4}, 514},
      {"wide padding on the link", true, 0, CELL_PADDING, {0, 0, 0, 0, 0},
       514},
  };
  for (const fixed_row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.size, get_cell_network_size(row.wide));
    const cell_t cell = cell_of(row.circ_id, row.command);
    uint8_t wire[CELL_MAX_NETWORK_SIZE];
    // Filled with a non-zero byte first, so the zeros expected after a 512-byte narrow cell prove
    // that cell_pack wrote them.
    memset(wire, 0xee, sizeof(wire));
    cell_pack(wire, &cell, row.wide);
    EXPECT_EQ(row.head, std::vector<uint8_t>(wire, wire + row.head.size()));
    EXPECT_EQ(0, memcmp(wire + row.head.size(), cell.payload,
                        CELL_PAYLOAD_SIZE));
    for (size_t i = row.size; i < CELL_MAX_NETWORK_SIZE; ++i)
      EXPECT_EQ(0, wire[i]) << "byte " << i;

    cell_t back;
    cell_unpack(&back, wire, row.wide);
    // On a narrow link 0xabcd1234 comes back as 0x1234, because only two bytes travel.
    EXPECT_EQ(row.wide ? row.circ_id : row.circ_id & 0xffff, back.circ_id);
    EXPECT_EQ(row.command, back.command);
    EXPECT_EQ(0, memcmp(back.payload, cell.payload, CELL_PAYLOAD_SIZE));
  }
}

TEST(CellWire, VariableCellHeadersAreFiveOrSevenBytes) {
  // The length 0x0102 gives the last two header bytes, 1 and 2.
  var_cell_t *cell = var_cell_new(0x0102);
  cell->command = CELL_CERTS;
  cell->circ_id = 0x0a0b0c0d;
  uint8_t out[VAR_CELL_MAX_HEADER_SIZE];
  ASSERT_EQ(7u, var_cell_pack_header(cell, out, true));
  EXPECT_EQ((std::vector<uint8_t>{0x0a, 0x0b, 0x0c, 0x0d, 129, 1, 2}),
            std::vector<uint8_t>(out, out + 7));
  ASSERT_EQ(5u, var_cell_pack_header(cell, out, false));
  EXPECT_EQ((std::vector<uint8_t>{0x0c, 0x0d, 129, 1, 2}),
            std::vector<uint8_t>(out, out + 5));
  EXPECT_EQ(5u, get_var_cell_header_size(false));
  EXPECT_EQ(7u, get_var_cell_header_size(true));
  var_cell_free(cell);
}

}  // namespace
