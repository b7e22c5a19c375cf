// Variable-length cells cut from a buffer under each link protocol.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/proto/proto_cell.h"
#include "core/proto/var_cell.h"
#include "support/buf_contents.h"
#include "support/buf_of.h"

namespace {

using namespace std::string_literals;

struct var_cell_row_t {
  const char *name;
  // The protocol sets the header width and which commands are variable. 0 stands for a link that
  // has not negotiated yet, which reads the narrow header.
  int link_proto;
  // Cells contain NUL bytes, so the rows use string literals with the s suffix; a plain C string
  // would be cut at its first NUL.
  std::string bytes;
  // The result tells whether a variable-length cell has started, and has_cell whether it was
  // taken. A complete header with a short body gives 1 without a cell; a fixed command or an
  // incomplete header gives 0.
  int result;
  bool has_cell;
  uint8_t command;
  uint32_t circ_id;
  std::string payload;
  std::string left;  // what stays in the buffer
};

TEST(FetchVarCell, Table) {
  // The header is circuit id, command and a two-byte length. In the wide row 01 02 03 04 is the
  // id, 0x81 is command 129 and 00 03 is the length, so "abc" is the payload and "next" stays.
  // Below protocol 4 the id has two bytes and the header five in total.
  const var_cell_row_t rows[] = {
      {"empty payload under protocol 3", 3, "\x00\x05\x80\x00\x00"s, 1, true,
       128, 5, "", ""},
      {"command 128 is fixed under protocol 2", 2, "\x00\x05\x80\x00\x00"s, 0,
       false, 0, 0, "", "\x00\x05\x80\x00\x00"s},
      {"VERSIONS is variable under protocol 2", 2,
       "\x00\x00\x07\x00\x02\x00\x03"s, 1, true, 7, 0, "\x00\x03"s, ""},
      {"nothing is variable under protocol 1", 1,
       "\x00\x00\x07\x00\x02\x00\x03"s, 0, false, 0, 0, "",
       "\x00\x00\x07\x00\x02\x00\x03"s},
      {"narrow header before negotiation", 0,
       "\x12\x34\x07\x00\x04\x00\x03\x00\x04"s, 1, true, 7, 0x1234,
       "\x00\x03\x00\x04"s, ""},
      {"wide header from protocol 4, rest stays", 4,
       "\x01\x02\x03\x04\x81\x00\x03" "abc" "next"s, 1, true, 129,
       0x01020304u, "abc", "next"},
      {"fixed command under protocol 4", 4,
       "\x00\x00\x00\x01\x03\x00\x03" "abc"s, 0, false, 0, 0, "",
       "\x00\x00\x00\x01\x03\x00\x03" "abc"s},
      {"command 127 is fixed", 3, "\x00\x01\x7f\x00\x00"s, 0, false, 0, 0,
       "", "\x00\x01\x7f\x00\x00"s},
      {"header incomplete under protocol 4", 4, "\x00\x00\x00\x01\x80\x00"s,
       0, false, 0, 0, "", "\x00\x00\x00\x01\x80\x00"s},
      {"body incomplete: buffer unchanged", 4,
       "\x00\x00\x00\x01\x80\x00\x0a" "12345"s, 1, false, 0, 0, "",
       "\x00\x00\x00\x01\x80\x00\x0a" "12345"s},
      {"longest payload", 3,
       "\x00\x01\x80\xff\xff"s + std::string(65535, 'x'), 1, true, 128, 1,
       std::string(65535, 'x'), ""},
  };
  for (const var_cell_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    buf_ptr buf = buf_of(row.bytes);
    // A non-null start value shows that the function clears the output when it takes no cell. The
    // pointer must not be dereferenced before the check below.
    var_cell_t *cell = reinterpret_cast<var_cell_t *>(1);
    EXPECT_EQ(row.result,
              fetch_var_cell_from_buf(buf.get(), &cell, row.link_proto));
    // This has to be fatal: if no cell were expected but the bogus pointer survived, the block
    // below would read through it.
    ASSERT_EQ(row.has_cell, cell != nullptr);
    if (cell) {
      EXPECT_EQ(row.command, cell->command);
      EXPECT_EQ(row.circ_id, cell->circ_id);
      EXPECT_EQ(row.payload,
                std::string(reinterpret_cast<char *>(cell->payload),
                            cell->payload_len));
    }
    EXPECT_EQ(row.left, buf_contents(buf.get()));
    var_cell_free(cell);
  }
}

// A cell that arrives one byte at a time is reported as started but not
// taken until its last byte, for both header widths.
TEST(FetchVarCell, ArrivesByteByByte) {
  // Protocols 3 and 4 lie on either side of the change from two-byte to four-byte circuit ids.
  for (int link_proto : {3, 4}) {
    SCOPED_TRACE(link_proto);
    // 4 + 1 + 2 bytes for the wide header, 2 + 1 + 2 for the narrow one.
    const size_t header_len = link_proto >= 4 ? 7 : 5;
    const std::string id = link_proto >= 4 ? "\x00\x00\x00\x09"s : "\x00\x09"s;
    // Command 0x82 is 130 and the length is 6, which must match "abcdef". The whole cell is 11
    // bytes under protocol 3 and 13 under protocol 4.
    const std::string wire = id + "\x82\x00\x06"s + "abcdef";
    buf_ptr buf = buf_of("");
    for (size_t i = 0; i < wire.size(); ++i) {
      buf_add(buf.get(), &wire[i], 1);
      var_cell_t *cell = nullptr;
      const int r = fetch_var_cell_from_buf(buf.get(), &cell, link_proto);
      if (i + 1 < wire.size()) {
        // The answer changes from 0 to 1 when the header is complete: under protocol 3 four bytes
        // give 0 and five give 1, though no cell comes out before byte 11.
        EXPECT_EQ(i + 1 >= header_len ? 1 : 0, r) << "after byte " << i;
        EXPECT_EQ(nullptr, cell);
        EXPECT_EQ(i + 1, buf_datalen(buf.get()));
      } else {
        EXPECT_EQ(1, r);
        ASSERT_NE(nullptr, cell);
        EXPECT_EQ(9u, cell->circ_id);
        EXPECT_EQ(130, cell->command);
        EXPECT_EQ(0u, buf_datalen(buf.get()));
        var_cell_free(cell);
      }
    }
  }
}

TEST(VarCell, NewCopyFree) {
  var_cell_t *cell = var_cell_new(3);
  EXPECT_EQ(3, cell->payload_len);
  // The three bytes are combined by OR, so the result is 0 only if the new payload is zeroed
  // throughout.
  EXPECT_EQ(0, cell->payload[0] | cell->payload[1] | cell->payload[2]);
  cell->command = 129;
  cell->circ_id = 77;
  memcpy(cell->payload, "xyz", 3);
  var_cell_t *copy = var_cell_copy(cell);
  // The original is freed before the copy is read, so the copy must own its payload. The next
  // check relies on var_cell_free also clearing the variable it is given.
  var_cell_free(cell);
  EXPECT_EQ(nullptr, cell);
  ASSERT_NE(nullptr, copy);
  EXPECT_EQ(129, copy->command);
  EXPECT_EQ(77u, copy->circ_id);
  EXPECT_EQ("xyz", std::string(reinterpret_cast<char *>(copy->payload), 3));
  var_cell_free(copy);
  EXPECT_EQ(nullptr, var_cell_copy(nullptr));
}

}  // namespace
