// Onion-service configuration: checks (and, outside validation, installs)
// the HiddenService* lines and the client-authorization options.
//
// This build checks only the shape of the service lines (every block starts
// with HiddenServiceDir); parsing each service's options arrives with the
// onion-service subsystem. Client authorization files are loaded by
// hs_config_client_authorization (hs_client.h). Main thread only.
#pragma once

struct or_options_t;

// 0, or -1 after a warning. OPTIONS must be given.
int hs_config_service_all(const or_options_t *options, int validate_only);
// 0, or -1 after a warning.
int hs_config_client_auth_all(const or_options_t *options, int validate_only);
