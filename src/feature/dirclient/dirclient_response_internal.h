// The per-purpose handlers of directory answers, called by the end-of-data
// handling of dirclient_response.h. Each takes the connection and the
// answer and returns 0, or -1 when the request failed (the close then
// counts it as failed). Main thread only.
#pragma once

#include "feature/dirclient/dirclient_response.h"

// What the handlers share (dirclient_response_fetch.cc).
// The peer of CONN as the log lines name it.
const char *dir_response_peer(const dir_connection_t *conn);
// Whether RESOURCE (possibly null) begins with PREFIX.
bool dir_resource_starts_with(const char *resource, const char *prefix);

// Fetches (dirclient_response_fetch.cc).
int handle_response_fetch_consensus(dir_connection_t *conn,
                                    const response_handler_args_t *args);
int handle_response_fetch_certificate(dir_connection_t *conn,
                                      const response_handler_args_t *args);
int handle_response_fetch_desc(dir_connection_t *conn,
                               const response_handler_args_t *args);
int handle_response_fetch_microdesc(dir_connection_t *conn,
                                    const response_handler_args_t *args);

// Authority and onion-service fetches (dirclient_response_other.cc).
int handle_response_fetch_status_vote(dir_connection_t *conn,
                                      const response_handler_args_t *args);
int handle_response_fetch_detached_signatures(
    dir_connection_t *conn, const response_handler_args_t *args);
int handle_response_fetch_hsdesc(dir_connection_t *conn,
                                 const response_handler_args_t *args);

// Uploads (dirclient_response_upload.cc).
int handle_response_upload_dir(dir_connection_t *conn,
                               const response_handler_args_t *args);
int handle_response_upload_vote(dir_connection_t *conn,
                                const response_handler_args_t *args);
int handle_response_upload_signatures(dir_connection_t *conn,
                                      const response_handler_args_t *args);
int handle_response_upload_hsdesc(dir_connection_t *conn,
                                  const response_handler_args_t *args);
