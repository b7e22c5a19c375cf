// Directory client responses.
#pragma once

struct dir_connection_t;

// ---- placeholder: connection_dir_client_request_failed ----
// A client request on CONN failed before its answer was handled: the
// download is noted for retry.
void connection_dir_client_request_failed(dir_connection_t *conn);
// ---- end placeholder ----
