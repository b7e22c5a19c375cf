// The router list: the relays' descriptors and extra-info documents this
// process knows, with their stores on disk and download bookkeeping. Main
// thread only.
//
// Not built yet: the router list; no descriptor is ever stored, so the
// reloads, resets and drops have nothing to act on. The country sets of
// the options' router sets are real (refresh_all_country_info).
#pragma once

#include <ctime>

struct or_options_t;
struct routerinfo_t;
struct routerlist_t;
struct routerstatus_t;

// The router list, created empty on first use. Now: only its identity map,
// which stays empty.
routerlist_t *router_get_routerlist(void);

// Reloads the descriptor and extra-info stores. 0 or -1. Now: 0.
int router_reload_router_list(void);
// Forgets the warnings already given, so they are given again. Now:
// nothing.
void routerlist_reset_warnings(void);
// Forgets descriptor download failures, so everything is retried. Now:
// nothing.
void router_reset_descriptor_download_failures(void);
// Forgets every bridge descriptor (ReconfigDropsBridgeDescs). Now: none.
void routerlist_drop_bridge_descriptors(void);
// Frees the router list (exit). Now: nothing.
void routerlist_free_all(void);
// Logs the memory the descriptors hold at SEVERITY. Now: none held.
void dump_routerlist_mem_usage(int severity);
// "Contact %s, Platform %s" (both escaped) for RI, in a buffer kept until
// the next call; null RI only frees that buffer. Now: no descriptor
// exists, so the result is always null.
const char *esc_router_info(const routerinfo_t *ri);
// After a new IPv4 GeoIP table: recomputes the countries of the router
// sets of OPTIONS (EntryNodes, ExitNodes, MiddleNodes, ExcludeNodes,
// ExcludeExitNodes and ExcludeExitNodes_), then of every known relay
// (none yet).
void refresh_all_country_info(const or_options_t *options);
// Re-evaluates whether enough directory information is present after it
// or the fetch options changed. Now: nothing to re-evaluate.
void router_dir_info_changed(void);
// Launches the router descriptor and microdescriptor downloads due at NOW.
// Now: nothing is known to need downloading.
void update_all_descriptor_downloads(time_t now);
// Launches the extra-info downloads due at NOW. Now: nothing.
void update_extrainfo_downloads(time_t now);
// Drops stored descriptors that are too old and not in the consensus, and
// old authority certificates. Now: none are stored.
void routerlist_remove_old_routers(void);
// The stored descriptor of the relay DIGEST, or null. Now: null.
const routerinfo_t *router_get_by_id_digest(const char *digest);
// The entry of the relay DIGEST in the consensus circuits use, or null
// (consensus_lookup.cc).
const routerstatus_t *router_get_consensus_status_by_id(const char *digest);

// Brings the router list in line with the consensus at NOW (DIR_VERSION:
// the directory protocol of the caller). Not built yet: no router list.
void routers_update_all_from_networkstatus(time_t now, int dir_version);
