// Checks of the server-transport options (ServerTransportPlugin,
// ServerTransportListenAddr, ServerTransportOptions) in a new options
// object. Main thread only.
#pragma once

struct or_options_t;

// 0, or -1 with a new message in *msg. This build gives the notices about
// lines that will be ignored; parsing the three kinds of lines arrives
// with the transport registry, which completes this check in place.
int options_validate_server_transport(const or_options_t *old_options,
                                      const or_options_t *options, char **msg);
