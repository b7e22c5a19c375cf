// Onion-service configuration: turns the HiddenServiceOptions lines of the
// options into service objects (each HiddenServiceDir line opens a block
// that configures one service) and loads the client-authorization files.
// Validation builds the services and throws them away, so one bad block
// refuses the whole options change; acting on the options stages them for
// hs_service_load_all_keys. Main thread only.
#pragma once

struct or_options_t;
struct config_line_t;
struct smartlist_t;

// 0, or -1 after a warning. OPTIONS must be given. With VALIDATE_ONLY the
// services are freed, otherwise staged.
int hs_config_service_all(const or_options_t *options, int validate_only);
// Loads the client-side authorization files (hs_config_client_authorization):
// 0, or -1 after a warning.
int hs_config_client_auth_all(const or_options_t *options, int validate_only);
// Frees the configuration manager of the service option block (exit).
void hs_config_free_all(void);

// Configures one block (LINES, starting with HiddenServiceDir; borrowed,
// keys rewritten to full option names) into a new service appended to
// SERVICES (hs_service_t), which holds the services configured before it
// in this pass. 0, or -1 after a warning.
int hs_config_service_block(const or_options_t *options,
                            config_line_t *lines, smartlist_t *services);
