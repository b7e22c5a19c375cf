#include "feature/dirclient/dirclient_response.h"

// ---- placeholder: connection_dir_client_request_failed ----
void connection_dir_client_request_failed(dir_connection_t *) {}
// ---- end placeholder ----
