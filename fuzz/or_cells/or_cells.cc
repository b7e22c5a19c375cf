// Cells cut from an open OR connection's input. The first byte picks the
// link protocol (0, 3, 4 or 5); the rest arrives as one read. What is left
// afterwards must be an incomplete cell: fewer bytes than a fixed cell, or
// the start of a variable cell whose body has not all arrived.
#include <sys/socket.h>

#include "core/mainloop/connection.h"
#include "core/or/channel/cell_wire.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/proto/proto_cell.h"
#include "core/proto/var_cell.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "lib/buf/buffers.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  const fuzz_input_t input = fuzz_split(data, size);
  constexpr uint16_t kProtos[] = {0, 3, 4, 5};
  const uint16_t link_proto = kProtos[input.selector % 4];
  or_connection_t *conn = or_connection_new(CONN_TYPE_OR, AF_INET);
  conn->base_.state = OR_CONN_STATE_OPEN;
  conn->link_proto = link_proto;
  conn->wide_circ_ids = link_proto >= 4;
  buf_t *inbuf = conn->base_.inbuf;
  buf_add(inbuf, reinterpret_cast<const char *>(input.rest.data()),
          input.rest.size());
  fuzz_require(connection_or_process_cells_from_inbuf(conn) == 0,
               "the cell loop failed");
  const size_t left = buf_datalen(inbuf);
  var_cell_t *var_cell = nullptr;
  const int is_var = fetch_var_cell_from_buf(inbuf, &var_cell, link_proto);
  fuzz_require(!var_cell, "a complete variable cell was left behind");
  fuzz_require(is_var || left < get_cell_network_size(conn->wide_circ_ids),
               "a complete fixed cell was left behind");
  fuzz_require(buf_datalen(inbuf) == left, "looking consumed bytes");
  connection_free_minimal(OR_TO_CONN(conn));
  return 0;
}
