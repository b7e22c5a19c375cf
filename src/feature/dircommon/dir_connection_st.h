// The directory connection record (type Directory): an HTTP client
// fetching or uploading documents, or the server side answering a
// request. Main thread only.
//
// Not built yet: the record holds the base and the requested resource
// only; connection_new does not make this kind yet. The rest arrives with
// the directory protocol.
#pragma once

#include "core/mainloop/connection_st.h"

struct dir_connection_t {
  connection_t base_;
  char *requested_resource;  // owned; what a client asked for, or null
};

// Checked casts: another kind is a fatal assertion.
inline dir_connection_t *TO_DIR_CONN(connection_t *c) {
  vek_assert(c->magic == DIR_CONNECTION_MAGIC);
  return reinterpret_cast<dir_connection_t *>(c);
}
inline const dir_connection_t *CONST_TO_DIR_CONN(const connection_t *c) {
  vek_assert(c->magic == DIR_CONNECTION_MAGIC);
  return reinterpret_cast<const dir_connection_t *>(c);
}
