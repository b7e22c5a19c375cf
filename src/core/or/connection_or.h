// OR connections: the TLS links between relays and from clients to their
// first hop. Main thread only.
//
// Not built yet: OR connections arrive with the link protocol; until then
// there is no connection whose token buckets could follow the options.
#pragma once

struct or_options_t;
struct smartlist_t;

// Re-sizes the token buckets of every OR connection in CONNS after the
// per-connection limits of OPTIONS or the consensus changed. Now: there
// is no OR connection, so nothing changes.
void connection_or_update_token_buckets(smartlist_t *conns,
                                        const or_options_t *options);
