// The load-balancing front end, instance side: an onion service that runs
// behind a front end (HiddenServiceFanweaveInstance) reads the front end's
// master onion addresses from "fw_config" in its directory and accepts
// INTRODUCE2 cells made for any master address as well as its own. Main
// thread only.
#pragma once

struct hs_service_t;
struct hs_service_config_t;

// True when SERVICE has at least one master key (a missing service is a
// bug report and false).
bool hs_fw_service_is_instance(const hs_service_t *service);
// Reads "fw_config" of CONFIG's directory into CONFIG->fw_master_keys
// (none when the file names no master). 1 success, 0 failure after a
// warning (keys read before a bad line stay).
int hs_fw_parse_config_file(hs_service_config_t *config);
// The same for the file's TEXT.
int hs_fw_parse_config_text(const char *text, hs_service_config_t *config);
// Recomputes SERVICE's fw_subcreds: for the current time period T, every
// master key's subcredential for T, then for T - 1, then for T + 1, then
// those of the service's own current and next descriptors. Nothing
// unless SERVICE is an instance with both descriptors.
void hs_fw_refresh_keys(hs_service_t *service);
// Frees the configuration manager of the front-end file (exit).
void hs_fw_free_all(void);
