// No directory connection exists yet.
#include "feature/dircommon/directory.h"

int connection_dir_process_inbuf(dir_connection_t *) { return 0; }

int connection_dir_finished_flushing(dir_connection_t *) { return 0; }

int connection_dir_reached_eof(dir_connection_t *) { return 0; }

int connection_dir_finished_connecting(dir_connection_t *) { return 0; }

void connection_dir_about_to_close(dir_connection_t *) {}
