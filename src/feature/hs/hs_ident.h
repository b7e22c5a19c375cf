// Onion-service identities carried by streams and directory connections.
// Main thread only.
//
// Not built yet: onion services. No stream or directory connection
// carries an identity, so the records are never made; freeing accepts
// null.
#pragma once

struct hs_ident_dir_conn_t;
struct hs_ident_edge_conn_t;

void hs_ident_edge_conn_free_(hs_ident_edge_conn_t *ident);
void hs_ident_dir_conn_free_(hs_ident_dir_conn_t *ident);
