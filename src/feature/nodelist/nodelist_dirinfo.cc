// Whether enough directory information is present. Not built yet: there
// never is.
#include "feature/nodelist/nodelist.h"

bool router_have_minimum_dir_info(void) { return false; }

consensus_path_type_t router_have_consensus_path(void) {
  return CONSENSUS_PATH_UNKNOWN;
}

const char *get_dir_info_status_string(void) {
  return "We have no usable consensus.";
}

// ---- placeholder: descriptor loading progress ----
int count_loading_descriptors_progress(void) { return 0; }
// ---- end placeholder ----
