#include "feature/hs/hs_service.h"

// No service object exists before onion services are hosted.
void hs_service_init(void) {}

void hs_service_free_all(void) {}

int hs_service_load_all_keys(void) { return 0; }

void hs_service_dump_stats(int severity) { (void)severity; }

void hs_service_dir_info_changed(void) {}

void hs_service_register_with_sandbox(sandbox_cfg_t **cfg) { (void)cfg; }

unsigned hs_service_get_num_services(void) { return 0; }

void hs_service_run_scheduled_events(time_t) {}

void hs_service_circuit_has_opened(origin_circuit_t *) {}

void hs_service_new_consensus_params(const networkstatus_t *) {}
