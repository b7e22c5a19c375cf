// The report of the memory that connection buffers hold.
#include <array>
#include <cstdint>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "lib/buf/buffers.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Walks the connection array once, adding the two buffers of a connection both to a grand total
// and to the tally of its type, then logs the total and one line per type in use.
struct buffer_use_t {
  int n_conns = 0;
  uint64_t used = 0;
  uint64_t allocated = 0;

  void add(const connection_t *conn) {
    ++n_conns;
    // Listeners have null buffers: they raise the connection count but add no bytes.
    for (const buf_t *buf : {conn->inbuf, conn->outbuf}) {
      if (buf) {
        used += buf_datalen(buf);
        allocated += buf_allocation(buf);
      }
    }
  }
};

}  // namespace

void connection_dump_buffer_mem_stats(int severity) {
  buffer_use_t total;
  std::array<buffer_use_t, CONN_TYPE_MAX_ + 1> by_type;
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    total.add(conn);
    // The type field can hold values up to 31, so one beyond the table is left out here and shows
    // up only in the total.
    if (conn->type <= CONN_TYPE_MAX_)
      by_type[conn->type].add(conn);
  }
  vek_log(severity, LD_GENERAL,
          "In buffers for %d connections: %lu used/%lu allocated",
          total.n_conns, static_cast<unsigned long>(total.used),
          static_cast<unsigned long>(total.allocated));
  // Tallies of types below 3 get no line of their own, though their bytes are in the total.
  for (int type = 3; type <= CONN_TYPE_MAX_; ++type) {
    const buffer_use_t &u = by_type[size_t(type)];
    if (!u.n_conns)
      continue;
    vek_log(severity, LD_GENERAL,
            "  For %d %s connections: %lu used/%lu allocated", u.n_conns,
            conn_type_to_string(type), static_cast<unsigned long>(u.used),
            static_cast<unsigned long>(u.allocated));
  }
}
