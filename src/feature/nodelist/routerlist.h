// The router list: the one owner of every router descriptor and extra-info
// document this process holds (routerlist_st.h). It keeps the current
// descriptor of each relay identity and, on a process that caches
// directory information, superseded descriptors to serve ("old routers").
// Every change to the current descriptors goes on to the node list. The
// two stores on disk are routerstore.h's. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/saved_location.h"

struct digest256map_t;
struct digestmap_t;
struct extrainfo_t;
struct networkstatus_t;
struct or_options_t;
struct routerinfo_t;
struct routerlist_t;
struct routerstatus_t;
struct signed_descriptor_t;
struct smartlist_t;

// The outcome of adding a descriptor or extra-info document.
enum router_add_result_t {
  ROUTER_ADDED = 1,                  // added, or replaced the current one
  ROUTER_BAD_EXTRAINFO = -1,         // the extra-info document does not fit
  ROUTER_NOT_NEW = -2,               // already known or not newer
  ROUTER_NOT_IN_CONSENSUS = -3,      // a general descriptor not listed
  ROUTER_NOT_LISTED = -4,            // fetched, but no longer listed
  ROUTER_AUTHDIR_REJECTS = -5,       // the authority refuses it
  ROUTER_NOT_CONFIGURED_BRIDGE = -6,  // cached bridge nobody configured
  ROUTER_TOO_OLD = -7,               // cached, unlisted, over 5 days old
  ROUTER_CERTS_EXPIRED = -8,         // a certificate has expired
  // An authority could not write the annotations of an upload.
  ROUTER_ANNOTATIONS_UNFORMATTABLE = -10,
};
// Whether a document with result R must never be downloaded again.
inline bool router_add_result_is_final(router_add_result_t r) {
  return r == ROUTER_CERTS_EXPIRED || r == ROUTER_TOO_OLD ||
         r == ROUTER_AUTHDIR_REJECTS || r == ROUTER_BAD_EXTRAINFO;
}

// ---- Creation, loading and release ----------------------------------------

// The list, created empty (with its two stores) on first use.
routerlist_t *router_get_routerlist(void);
// Loads the descriptor store, then the extra-info store (start-up).
// 0, or -1 when either load fails.
int router_reload_router_list(void);
// Frees the list with every document and both mappings, then the
// directory-server list and the authority certificates (exit).
void routerlist_free_all(void);
// Frees a stored old descriptor with its text and certificate. Documents
// held by the router list are freed only through its removals.
void signed_descriptor_free_(signed_descriptor_t *sd);
// Forgets the warnings already given, so they are given again (reload).
void routerlist_reset_warnings(void);
// Logs the bytes held by live and old descriptors at SEVERITY (DIR).
void dump_routerlist_mem_usage(int severity);
// Checks every invariant of the lists and maps; a violation is fatal.
void routerlist_assert_ok(const routerlist_t *rl);

// ---- Adding documents ------------------------------------------------------

// Takes RI in every case (listed, kept as old, or freed) and leaves a
// static message in *MSG (which must be given). FROM_CACHE: read from a
// store or journal; FROM_FETCH: received in a directory response.
router_add_result_t router_add_to_routerlist(routerinfo_t *ri,
                                             const char **msg,
                                             int from_cache, int from_fetch);
// The same for one extra-info document: 1, -1 or -3.
router_add_result_t router_add_extrainfo_to_routerlist(extrainfo_t *ei,
                                                       const char **msg,
                                                       int from_cache);
// Parses every descriptor of S (up to EOS, or its NUL) and adds each;
// returns how many were added. REQUESTED (may be NULL): uppercase hex
// descriptor digests (DESCRIPTOR_DIGESTS) or identity digests, updated in
// place. PREPEND_ANNOTATIONS (may be NULL) is kept with each descriptor.
int router_load_routers_from_string(const char *s, const char *eos,
                                    saved_location_t saved_location,
                                    smartlist_t *requested,
                                    int descriptor_digests,
                                    const char *prepend_annotations);
// The same for extra-info documents.
void router_load_extrainfo_from_string(const char *s, const char *eos,
                                       saved_location_t saved_location,
                                       smartlist_t *requested,
                                       int descriptor_digests);
// A descriptor posted by a controller, of PURPOSE; CACHE: keep it in the
// stores. 1 added, 0 not added (*MSG set), -1 unparseable.
int router_load_single_router(const char *s, uint8_t purpose, int cache,
                              const char **msg);
// Tells controllers, the bridge code and the authority's reachability
// tests about the new descriptors of LIST (routerinfo_t, borrowed).
void routerlist_descriptors_added(smartlist_t *list, int from_cache);

// ---- Removing and ageing ---------------------------------------------------

// Removes the current descriptor RI: kept as old when MAKE_OLD and this
// process caches directory information and RI is general, else freed.
void routerlist_remove(routerlist_t *rl, routerinfo_t *ri, int make_old,
                       time_t now);
// Removes and frees the old descriptor SD at IDX (-1: its own index).
void routerlist_remove_old(routerlist_t *rl, signed_descriptor_t *sd,
                           int idx);
// Drops descriptors that are too old and unlisted, trims old descriptors
// of each identity, and old authority certificates (hourly and at start).
void routerlist_remove_old_routers(void);
// Forgets every bridge descriptor (ReconfigDropsBridgeDescs).
void routerlist_drop_bridge_descriptors(void);

// ---- Lookups (NULL while there is no list; a NULL digest is fatal) --------

const routerinfo_t *router_get_by_id_digest(const char *digest);
routerinfo_t *router_get_mutable_by_digest(const char *digest);
signed_descriptor_t *router_get_by_descriptor_digest(const char *digest);
signed_descriptor_t *router_get_by_extrainfo_digest(const char *digest);
extrainfo_t *extrainfo_get_by_descriptor_digest(const char *digest);
// The member of routers that is this relay's own descriptor, or NULL.
const routerinfo_t *routerlist_find_my_routerinfo(void);

// ---- Descriptor utilities --------------------------------------------------

// Sorts descriptors (routerinfo_t) by identity digest, byte order.
void routers_sort_by_identity(smartlist_t *routers);
// "Contact %s, Platform %s" (both escaped) for RI, in a buffer kept until
// the next call; null RI only frees that buffer.
const char *esc_router_info(const routerinfo_t *ri);
// After a new IPv4 GeoIP table: recomputes the countries of the router
// sets of OPTIONS (EntryNodes, ExitNodes, MiddleNodes, ExcludeNodes,
// ExcludeExitNodes and ExcludeExitNodes_), then of every node.
void refresh_all_country_info(const or_options_t *options);

// ---- Consensus updates -----------------------------------------------------

// After a new consensus: the descriptors the "ns" consensus lists follow
// its validity, and the daemon's version is checked against the
// recommended ones. DIR_VERSION: the caller's directory protocol (3).
void routers_update_all_from_networkstatus(time_t now, int dir_version);
// Raises last_listed_as_valid_until of each descriptor of ROUTERS
// (routerinfo_t; sorted by identity here) that the consensus circuits use
// lists; RESET_FAILURES resets the entries' download statuses.
void routers_update_status_from_consensus_networkstatus(smartlist_t *routers,
                                                        int reset_failures);
// The same for old descriptors (signed_descriptor_t) listed by the "ns"
// consensus.
void signed_descs_update_status_from_consensus_networkstatus(
    smartlist_t *descs);

// ---- Descriptor downloads (routerlist_downloads.cc) -----------------------

// Forgets the download failures of the consensus fetches and of the
// extra-info documents, and when descriptors were last asked for (reload).
void router_reset_descriptor_download_failures(void);
// Marks the directory information changed: whether there is enough is
// computed again when next asked (nodelist_dirinfo.cc).
void router_dir_info_changed(void);
// Unless directory fetches must wait: the router-descriptor downloads,
// then the microdescriptor downloads, due at NOW.
void update_all_descriptor_downloads(time_t now);
// The descriptors the reasonably live "ns" consensus names, when router
// descriptors are fetched at all.
void update_router_descriptor_downloads(time_t now);
// The descriptors CONSENSUS (may be null: nothing) names that are missing,
// not being fetched and due; old ones it names become current again. With
// IS_VOTE, CONSENSUS is an authority's vote: they are asked of that
// authority, and those this authority would refuse are left out.
void update_consensus_router_descriptor_downloads(time_t now, int is_vote,
                                                  networkstatus_t *consensus);
// The microdescriptors the reasonably live microdescriptor consensus names
// that the cache lacks, are not being fetched and are due.
void update_microdesc_downloads(time_t now);
// With DownloadExtraInfo: the extra-info documents of the held
// descriptors that are missing, not being fetched and due.
void update_extrainfo_downloads(time_t now);
// Launches DIGESTS (20-byte descriptor or 32-byte microdescriptor digests,
// borrowed; sorted here) for PURPOSE (DIR_PURPOSE_FETCH_SERVERDESC or
// _MICRODESC, fatal otherwise), about a third in each request within the
// size limits. A client with enough directory information holds back
// fewer than 16 until TestingClientMaxIntervalWithoutRequest has passed
// since the last launch. SOURCE (may be null: any directory) is the one
// server asked.
void launch_descriptor_downloads(int purpose, smartlist_t *digests,
                                 const routerstatus_t *source, time_t now);
// Enters into RESULT (20-byte digests), else into RESULT256 (one must be
// given), the digests named by the open directory fetches of PURPOSE whose
// resource starts with PREFIX.
void list_pending_downloads(digestmap_t *result, digest256map_t *result256,
                            int purpose, const char *prefix);
// The same for the microdescriptor fetches ("d/").
void list_pending_microdesc_downloads(digest256map_t *result);

// The entry of the relay DIGEST in the consensus circuits use, or null
// (consensus_lookup.cc).
const routerstatus_t *router_get_consensus_status_by_id(const char *digest);
