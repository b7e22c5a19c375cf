// When the relay publishes itself, the upload of its descriptor and
// extra-info document to the directory authorities, and the relay's
// periodic jobs: the exit resolver's retry and honesty checks, onion-key
// rotation and expiry, descriptor freshness, the reachability and
// bandwidth self-tests, the unreachable-ORPort warning and Ed25519 key
// renewal. Main thread only.
#pragma once

// Rebuilds a dirty descriptor and, when the relay is publishable
// (PublishServerDescriptor set, not ClientOnly, and an authority or an
// IPv4 ORPort that seems reachable, or is assumed so, with the IPv6 one
// likewise or left out), marks it advertised and uploads (FORCE: even when
// nothing changed since the last upload). Otherwise it is not advertised.
void consider_publishable_server(int force);
// Posts the descriptor followed by the extra-info document to the
// authorities PublishServerDescriptor names, when an upload is pending or
// FORCE is set.
void router_upload_dir_desc_to_dirservers(int force);
// Registers the relay's periodic jobs (start-up, once).
void relay_register_periodic_events(void);
