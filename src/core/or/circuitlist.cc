// No circuit exists yet, so there is nothing to mark, dump or free.
#include "core/or/circuitlist.h"

void circuit_mark_all_unused_circs(void) {}

void circuit_mark_all_dirty_circs_as_unusable(void) {}

void circuit_dump_by_conn(connection_t *, int) {}

void circuit_free_all(void) {}

void circuit_close_all_marked(void) {}

void circuit_unlink_all_from_channel(channel_t *, int) {}

void channel_note_destroy_pending(channel_t *, uint32_t) {}

void channel_note_destroy_not_pending(channel_t *, uint32_t) {}
