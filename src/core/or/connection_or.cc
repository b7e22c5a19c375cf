// OR connections before the link protocol: no channel is ever attached.
#include "core/or/connection_or.h"

#include "core/mainloop/connection.h"
#include "core/or/or_connection_st.h"

void connection_or_close_for_error(or_connection_t *conn, int flush) {
  connection_t *base = OR_TO_CONN(conn);
  if (base->marked_for_close)
    return;
  connection_mark_for_close(base);
  if (flush)
    base->hold_open_until_flushed = 1;
}

int connection_or_get_num_circuits(const or_connection_t *conn) {
  (void)conn;  // circuits need channels, which arrive with the link protocol
  return 0;
}
