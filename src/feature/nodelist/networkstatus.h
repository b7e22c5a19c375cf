// Network-status documents: the consensus of each flavour this process
// uses, the newer one that waits for authority certificates, their cached
// files ("cached-*consensus" accepted, "unverified-*consensus" waiting, each
// the offered text byte for byte), the questions asked about them and the
// four consensus download statuses. The store owns every document; callers
// borrow them only until they return to the event loop. Main thread only.
//
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/consensus_flavor.h"

#include "feature/dirclient/download_status_st.h"

struct networkstatus_t;  // networkstatus_st.h
struct or_options_t;
struct vek_mmap_t;

// Flags of networkstatus_set_current_consensus (combinable).
// The text is our own cache file: not written back, no arrival event, no
// download failure counted.
inline constexpr unsigned CONSENSUS_FROM_CACHE = 1;
// The consensus is offered again after waiting for certificates.
inline constexpr unsigned CONSENSUS_WAITED_FOR_CERTS = 2;
// Missing authority certificates are not asked for.
inline constexpr unsigned CONSENSUS_NO_CERT_FETCH = 4;
// A cached consensus is taken however long ago it expired.
inline constexpr unsigned CONSENSUS_ACCEPT_OBSOLETE = 8;
// A consensus of another flavour than FLAVOR is refused.
inline constexpr unsigned CONSENSUS_REQUIRE_FLAVOR = 16;

// Offers the consensus text CONSENSUS (LEN bytes, no NUL needed) of the
// flavour named FLAVOR. SOURCE_DIR: identity digest of the directory that
// served it (asked for missing certificates), or NULL. 0: installed, or
// kept waiting for certificates; -1: refused without error (duplicate,
// not newer, unwanted flavour, long expired, unverifiable now); -2: error
// (unknown flavour name, unparseable, too few good signatures). A consensus
// requiring a protocol this build lacks stops the process with status 1.
int networkstatus_set_current_consensus(const char *consensus, size_t len,
                                        const char *flavor, unsigned flags,
                                        const char *source_dir);
// The current consensus of the flavour circuits use, or null.
networkstatus_t *networkstatus_get_latest_consensus(void);
// The current consensus of FLAV, or null (also for an unknown flavour).
networkstatus_t *networkstatus_get_latest_consensus_by_flavor(
    consensus_flavor_t flav);
// The consensus method that CONSENSUS was made with.
int networkstatus_get_consensus_method(const networkstatus_t *consensus);
// Loads the "cached-" and then the "unverified-" consensus file of the
// "ns" and then the "microdesc" flavour, asks for missing certificates and
// updates the routers and microdescriptors from what was installed.
// Always 0.
int router_reload_consensus_networkstatus(void);
// The accepted consensus file of the flavour named FLAVORNAME mapped
// read-only (vek_munmap_file releases it), or null: no such file, or not
// "ns" nor "microdesc".
vek_mmap_t *networkstatus_map_cached_consensus(const char *flavorname);
// Asks for the certificates missing for the waiting and current consensus
// of each flavour.
void update_certificate_downloads(time_t now);
// Launches the consensus downloads due at NOW, unless directory fetches
// must wait.
void update_networkstatus_downloads(time_t now);
// The planner itself: for each wanted flavour whose planned fetch time has
// come (at once without a live consensus), launches one standard download
// paced by the flavour's failures, or while bootstrapping one download per
// bootstrap status that is ready (fallbacks first, then authorities), at
// most ClientBootstrapConsensusMaxInProgressTries fetches of the flavour
// at a time.
void update_consensus_networkstatus_downloads(time_t now);
// Plans the next fetch of each wanted flavour from NOW: at a random moment
// of the role's window of the current consensus, or NOW without a live one.
void update_consensus_networkstatus_fetch_time(time_t now);
// A consensus download of the flavour named FLAVNAME failed with
// STATUS_CODE: counts a failure on its schedule and runs the planner again.
// Another name is ignored.
void networkstatus_consensus_download_failed(int status_code,
                                             const char *flavname);
// Resets the four consensus download statuses (reload).
void networkstatus_reset_download_failures(void);
// The download status shown to controllers for FLAV: the running one, or
// while bootstrapping the bootstrap one of the same index. Null for an
// unknown flavour. The _running and _bootstrap forms pick one kind
// (flavour 0: bootstrap from authorities, 1: from any directory).
download_status_t *networkstatus_get_dl_status_by_flavor(
    consensus_flavor_t flav);
download_status_t *networkstatus_get_dl_status_by_flavor_running(
    consensus_flavor_t flav);
download_status_t *networkstatus_get_dl_status_by_flavor_bootstrap(
    consensus_flavor_t flav);
// Frees both current and both waiting consensuses (exit).
void networkstatus_free_all(void);

// The integer parameter NAME of consensus NS (null: the current one),
// clamped to [MIN_VAL, MAX_VAL]; DEFAULT_VAL unchanged when there is no
// consensus or it has no parameters. Without any consensus: the value a
// test installed, clamped, else DEFAULT_VAL.
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val);
// CONFIGURED when it lies within [MIN_VAL, MAX_VAL] (outside means "not
// set"), else networkstatus_get_param.
int32_t networkstatus_get_overridable_param(const networkstatus_t *ns,
                                            int32_t configured,
                                            const char *name,
                                            int32_t default_val,
                                            int32_t min_val, int32_t max_val);
// The first element "NAME=value" of LIST (owned strings) whose value is a
// 32-bit integer, clamped to [MIN_VAL, MAX_VAL] with a warning; DEFAULT_VAL
// when none matches. MIN_VAL < MAX_VAL and DEFAULT_VAL within them; bounds
// that are not are a bug report (once), and the result is then clamped to
// [MIN_VAL, max(MIN_VAL, MAX_VAL)].
int32_t get_net_param_from_list(const struct smartlist_t *list,
                                const char *name, int32_t default_val,
                                int32_t min_val, int32_t max_val);
// "bwweightscale" of NS (null: the current one): 10000 by default, at
// least 1.
int32_t networkstatus_get_weight_scale_param(const networkstatus_t *ns);
// The bandwidth weight NAME of NS (null: the current one) from its
// "bandwidth-weights", at least -1 and capped to the weight scale;
// DEFAULT_VAL without a consensus or weights.
int32_t networkstatus_get_bw_weight(const networkstatus_t *ns,
                                    const char *name, int32_t default_val);
// Tests: make the current consensus carry NAME=VALUE, or carry nothing.
void networkstatus_set_param_for_testing(const char *name, int32_t value);
void networkstatus_clear_params_for_testing(void);

// True when consensuses of FLAVOR are fetched and kept: the flavour
// circuits use, or any flavour for an authority, a directory cache or with
// FetchUselessDescriptors. False for an unknown flavour.
bool we_want_to_fetch_flavor(const or_options_t *options, int flavor);
// True when certificates of authorities we do not know are fetched and
// kept: authorities, caches of unknown certificates,
// FetchUselessDescriptors.
bool we_want_to_fetch_unknown_auth_certs(const or_options_t *options);
// True when consensus downloads may go to several directories at once
// (anything but a public relay).
bool networkstatus_consensus_can_use_multiple_directories(
    const or_options_t *options);
// True when bootstrap fetches may use fallbacks besides the authorities:
// no bridges, and more configured servers than authorities.
bool networkstatus_consensus_can_use_extra_fallbacks(
    const or_options_t *options);
// Certificates arrived (SOURCE_DIR: the directory that served them, or
// NULL): each waiting consensus that now counts enough signers is offered
// again from its file.
void networkstatus_note_certs_arrived(const char *source_dir);
// The flavour of consensus that circuits are built from (defined with the
// microdescriptor checks).
int usable_consensus_flavor(void);
// Whether NS is live at NOW: valid-after <= NOW <= valid-until.
bool networkstatus_is_live(const networkstatus_t *ns, time_t now);
// The consensus circuits use when it is live at NOW, else null.
networkstatus_t *networkstatus_get_live_consensus(time_t now);
// NOW >= VALID_AFTER - one day; NOW <= VALID_UNTIL + one day.
bool networkstatus_valid_after_is_reasonably_live(time_t valid_after,
                                                  time_t now);
bool networkstatus_valid_until_is_reasonably_live(time_t valid_until,
                                                  time_t now);
// Whether a consensus of the flavour circuits use waits for certificates.
bool consensus_is_waiting_for_certs(void);
// The current consensus of FLAVOR when NOW lies within a day of its
// validity, or null. FLAVOR must be a valid flavour (fatal otherwise).
networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now,
                                                             int flavor);
// Whether NOW lies within a day of NS's validity (a null NS is a bug and
// false).
bool networkstatus_consensus_reasonably_live(const networkstatus_t *ns,
                                             time_t now);
// Whether we are still fetching a usable consensus at NOW: none of the
// flavour circuits use is reasonably live and none waits for certificates.
bool networkstatus_consensus_is_bootstrapping(time_t now);
// 1 when directory fetches must wait (with a static text saying why in
// *MSG_OUT, which may be null), else 0 (and null): DisableNetwork is set,
// the relay hibernates or shuts down, or a bridge client has no usable
// bridge or transports still being configured.
int should_delay_dir_fetches(const or_options_t *options,
                             const char **msg_out);
// Whether a fetch of the consensus RESOURCE is reading its answer through
// a client stream already attached to a circuit.
bool networkstatus_consensus_is_already_downloading(const char *resource);

// The start of the first voting interval of INTERVAL seconds after NOW,
// moved by OFFSET seconds. Intervals start at midnight UTC and never cross
// it; a last one shorter than half an interval is dropped.
time_t voting_sched_get_start_of_interval_after(time_t now, int interval,
                                                int offset);

// The flavour named NAME: FLAV_NS for "ns", FLAV_MICRODESC for
// "microdesc", -1 for anything else.
int networkstatus_parse_flavor_name(const char *flavname);
// "ns" or "microdesc"; any other value is a bug (reported once) and gives
// "??".
const char *networkstatus_get_flavor_name(consensus_flavor_t flav);

struct authority_cert_t;
struct document_signature_t;
struct routerstatus_t;
struct vote_routerstatus_t;

// Record lifetimes. Every free accepts NULL.
// Releases NS with its voters, signatures, certificate, entries (as
// routerstatus_t in a consensus, else as vote_routerstatus_t), map and
// shared-random data; the record is poisoned before release.
void networkstatus_vote_free_(networkstatus_t *ns);
inline void networkstatus_vote_free(networkstatus_t *&ns) {
  networkstatus_vote_free_(ns);
  ns = nullptr;
}
void routerstatus_free_(routerstatus_t *rs);
inline void routerstatus_free(routerstatus_t *&rs) {
  routerstatus_free_(rs);
  rs = nullptr;
}
void vote_routerstatus_free_(vote_routerstatus_t *rs);
inline void vote_routerstatus_free(vote_routerstatus_t *&rs) {
  vote_routerstatus_free_(rs);
  rs = nullptr;
}
void document_signature_free_(document_signature_t *sig);
inline void document_signature_free(document_signature_t *&sig) {
  document_signature_free_(sig);
  sig = nullptr;
}
// A new copy of SIG, signature bytes included.
document_signature_t *document_signature_dup(const document_signature_t *sig);

// Signature counting of a consensus against the configured v3 authorities
// and the certificate store. 1: every authority signed well; 0: more than
// half did; -1: more than half could have, but signing keys are missing;
// -2: otherwise. WARN: below 0 logs nothing; 2 or more logs the summary at
// warn; else warn only when too few signatures are good, info otherwise.
// Signatures keep their verdicts for later counts. NS must be a consensus.
int networkstatus_check_consensus_signature(networkstatus_t *consensus,
                                            int warn);
// Checks SIG of CONSENSUS with CERT and marks it good or bad: 0, or -1
// (nothing marked) when CERT is not the certificate SIG names.
int networkstatus_check_document_signature(const networkstatus_t *consensus,
                                           document_signature_t *sig,
                                           const authority_cert_t *cert);

// Forgets the version warnings already given for the consensus and the
// nodes' nickname warnings, so they are given again (reload).
void networkstatus_reset_warnings(void);
