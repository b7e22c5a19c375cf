// The link-handshake cells a TLS channel consumes itself: VERSIONS,
// CERTS, AUTH_CHALLENGE and AUTHENTICATE (variable cells) and NETINFO.
// Each processor takes the cell (the caller keeps it) and the channel
// whose connection read it. A refused cell closes the connection for
// error with a line saying why. Main thread only.
#pragma once

struct cell_t;
struct channel_tls_t;
struct var_cell_t;

void channel_tls_process_versions_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_certs_cell(var_cell_t *cell, channel_tls_t *chan);
void channel_tls_process_auth_challenge_cell(var_cell_t *cell,
                                             channel_tls_t *chan);
void channel_tls_process_authenticate_cell(var_cell_t *cell,
                                           channel_tls_t *chan);
void channel_tls_process_netinfo_cell(cell_t *cell, channel_tls_t *chan);
