// The OR connection record: a relay link (type OR) or an Extended ORPort
// connection (type Extended OR) over TLS. The link code
// (core/or/connection_or.h) drives it. Main thread only.
//
// Not built yet: the record holds the base and the channel only; the
// identity, TLS and handshake fields arrive with the link protocol, and
// connection_new does not make this kind yet.
#pragma once

#include "core/mainloop/connection_st.h"

struct channel_tls_t;

struct or_connection_t {
  connection_t base_;
  channel_tls_t *chan;  // the TLS channel; null once detached
};

// Checked casts: another kind is a fatal assertion.
inline or_connection_t *TO_OR_CONN(connection_t *c) {
  vek_assert(c->magic == OR_CONNECTION_MAGIC);
  return reinterpret_cast<or_connection_t *>(c);
}
inline const or_connection_t *CONST_TO_OR_CONN(const connection_t *c) {
  vek_assert(c->magic == OR_CONNECTION_MAGIC);
  return reinterpret_cast<const or_connection_t *>(c);
}
inline connection_t *OR_TO_CONN(or_connection_t *c) { return &c->base_; }
