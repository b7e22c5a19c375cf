// Network-status documents: the consensus this process uses, its cached
// files and the schedule of its downloads. Main thread only.
//
// Not built yet: consensus handling; there is never a consensus, and the
// loads, schedules and resets have nothing to act on.
// Not built yet: consensus parameters; without a consensus every parameter
// is its default, unless a test stands in for a consensus's parameters.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/consensus_flavor.h"

struct networkstatus_t;  // networkstatus_st.h
struct or_options_t;

// The newest consensus, or null. Now: always null.
networkstatus_t *networkstatus_get_latest_consensus(void);
// The current consensus of FLAV, or null. Now: always null.
networkstatus_t *networkstatus_get_latest_consensus_by_flavor(
    consensus_flavor_t flav);
// The consensus method that CONSENSUS was made with. Now: 0 (there is
// never a consensus to ask).
int networkstatus_get_consensus_method(const networkstatus_t *consensus);
// Loads the cached and unverified consensus files of each flavour. 0 or
// -1. Now: 0.
int router_reload_consensus_networkstatus(void);
// Launches the consensus downloads that are due at NOW. Now: nothing.
void update_networkstatus_downloads(time_t now);
// Reschedules the next consensus fetch from NOW after the fetch options
// changed. Now: nothing to schedule.
void update_consensus_networkstatus_fetch_time(time_t now);
// Forgets consensus download failures. Now: nothing.
void router_reset_status_download_failures(void);
// Frees every consensus (exit). Now: nothing.
void networkstatus_free_all(void);

// The integer parameter NAME of consensus NS (null: the current one),
// clamped to [MIN_VAL, MAX_VAL]; DEFAULT_VAL unchanged when there is no
// consensus or it has no parameters. Now, for a null NS: the value a test
// installed, clamped, else DEFAULT_VAL.
int32_t networkstatus_get_param(const networkstatus_t *ns, const char *name,
                                int32_t default_val, int32_t min_val,
                                int32_t max_val);
// The first element "NAME=value" of LIST (owned strings) whose value is a
// 32-bit integer, clamped to [MIN_VAL, MAX_VAL] with a warning; DEFAULT_VAL
// when none matches. MIN_VAL < MAX_VAL and DEFAULT_VAL within them.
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

// True when certificates of authorities we do not know are fetched and
// kept. Now: when this process serves directory documents or
// FetchUselessDescriptors is set.
bool we_want_to_fetch_unknown_auth_certs(const or_options_t *options);
// True when consensus downloads may go to several directories at once
// (anything but a public relay).
bool networkstatus_consensus_can_use_multiple_directories(
    const or_options_t *options);
// True when bootstrap fetches may use fallbacks besides the authorities:
// no bridges, and more configured servers than authorities.
bool networkstatus_consensus_can_use_extra_fallbacks(
    const or_options_t *options);
// Certificates arrived (SOURCE_DIR: the directory that served an
// authority's, or NULL). Now: no consensus waits for them.
void networkstatus_note_certs_arrived(const char *source_dir);
// The flavour of consensus that circuits are built from: microdescriptor
// unless UseMicrodescriptors is 0 (microdesc.cc).
int usable_consensus_flavor(void);
// The latest consensus of FLAVOR when NOW lies within a day of its
// validity, or null. Now: always null.
networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now,
                                                             int flavor);
// Whether NOW lies within a day of NS's validity.
bool networkstatus_consensus_reasonably_live(const networkstatus_t *ns,
                                             time_t now);
// Whether we are still fetching our first usable consensus at NOW. Now:
// always, since no consensus is ever kept.
bool networkstatus_consensus_is_bootstrapping(time_t now);
// 1 when directory fetches must wait (with a static text saying why in
// *MSG_OUT, which may be null), else 0: DisableNetwork is set, or the
// relay hibernates or shuts down. Not built yet: a bridge client without
// a usable bridge.
int should_delay_dir_fetches(const or_options_t *options,
                             const char **msg_out);
// Whether a download of the consensus RESOURCE is past its connecting
// stage. Now: nothing is downloaded; false.
bool networkstatus_consensus_is_already_downloading(const char *resource);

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
