// What the connection code needs of directory connections before the
// directory protocol exists.
#include "feature/dircommon/directory.h"

#include "core/mainloop/connection.h"
#include "feature/dircommon/dir_connection_st.h"

int connection_dir_process_inbuf(dir_connection_t *) { return 0; }
int connection_dir_finished_flushing(dir_connection_t *) { return 0; }
int connection_dir_finished_connecting(dir_connection_t *) { return 0; }

int connection_dir_reached_eof(dir_connection_t *conn) {
  connection_mark_for_close(&conn->base_);
  return 0;
}

void connection_dir_about_to_close(dir_connection_t *) {}

