// Nothing is counted yet, so the state's history is neither replaced nor
// rejected: it survives until the counters exist to continue it.
#include "feature/stats/bwhist.h"

void bwhist_init(void) {}

void bwhist_free_all(void) {}

void bwhist_update_state(or_state_t *state) { (void)state; }

int bwhist_load_state(or_state_t *state, char **err) {
  (void)state;
  (void)err;
  return 0;
}

void bwhist_note_bytes_read(size_t, time_t, bool) {}

void bwhist_note_bytes_written(size_t, time_t, bool) {}

void bwhist_note_dir_bytes_read(size_t, time_t) {}

void bwhist_note_dir_bytes_written(size_t, time_t) {}

int bwhist_bandwidth_assess(void) { return 0; }

char *bwhist_get_bandwidth_lines(void) { return nullptr; }
