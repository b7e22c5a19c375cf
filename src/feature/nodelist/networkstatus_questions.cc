// What the rest of the daemon asks about the consensus: which flavours it
// wants, whether a consensus is live, whether it is still bootstrapping,
// and whether directory fetches must wait.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_query.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "feature/client/entrynodes.h"
#include "feature/client/transports.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {
// The slack on both sides of a consensus's validity in which it still
// serves (one day).
constexpr time_t REASONABLY_LIVE_TIME = 24 * 60 * 60;
}  // namespace

// True for a v3 authority, a directory cache, or when FetchUselessDescriptors is set.
// we_want_to_fetch_flavor() builds on this, so widening it makes such a daemon fetch both
// flavours.
bool networkstatus_wants_every_flavor(const or_options_t *options) {
  return authdir_mode_v3(options) || directory_caches_dir_info(options) ||
         options->FetchUselessDescriptors;
}

// The flavour is range-checked first, so an unknown number gives false even on a daemon that wants
// every flavour. Otherwise a daemon outside that group wants just the flavour it uses itself.
bool we_want_to_fetch_flavor(const or_options_t *options, int flavor) {
  if (flavor != FLAV_NS && flavor != FLAV_MICRODESC)
    return false;
  return networkstatus_wants_every_flavor(options) ||
         flavor == usable_consensus_flavor();
}

bool we_want_to_fetch_unknown_auth_certs(const or_options_t *options) {
  return authdir_mode_v3(options) ||
         directory_caches_unknown_auth_certs(options) ||
         options->FetchUselessDescriptors;
}

bool networkstatus_consensus_can_use_multiple_directories(
    const or_options_t *options) {
  return !public_server_mode(options);
}

// Compares list lengths instead of searching for a non-authority. With 9 authorities, a fallback
// list of 9 holds nothing extra and gives false, while one of 12 gives true.
bool networkstatus_consensus_can_use_extra_fallbacks(
    const or_options_t *options) {
  if (dirclient_fetches_from_authorities(options))
    return false;
  const int n_fallbacks = smartlist_len(router_get_fallback_dir_servers());
  const int n_authorities = smartlist_len(router_get_trusted_dir_servers());
  // The fallback list always holds the authorities.
  vek_assert(n_fallbacks >= n_authorities);
  return n_fallbacks > n_authorities;
}

// Both ends are inclusive and there is no slack, unlike in the "reasonably live" checks below.
bool networkstatus_is_live(const networkstatus_t *ns, time_t now) {
  return ns->valid_after <= now && now <= ns->valid_until;
}

// Null means either that there is no consensus or that the latest one is outside its exact
// validity; the caller can't tell which.
networkstatus_t *networkstatus_get_live_consensus(time_t now) {
  networkstatus_t *ns = networkstatus_get_latest_consensus();
  return ns && networkstatus_is_live(ns, now) ? ns : nullptr;
}

// Tests the early side alone. With valid_after at 200000, any now from 113600 (200000 - 86400)
// passes, however late, so a full check also needs the valid_until test.
bool networkstatus_valid_after_is_reasonably_live(time_t valid_after,
                                                  time_t now) {
  return now >= valid_after - REASONABLY_LIVE_TIME;
}

// Tests the late side alone: with valid_until at 200000, the last second that passes is 286400.
bool networkstatus_valid_until_is_reasonably_live(time_t valid_until,
                                                  time_t now) {
  return now <= valid_until + REASONABLY_LIVE_TIME;
}

bool networkstatus_consensus_reasonably_live(const networkstatus_t *ns,
                                             time_t now) {
  if (BUG(!ns))
    return false;
  return networkstatus_valid_after_is_reasonably_live(ns->valid_after, now) &&
         networkstatus_valid_until_is_reasonably_live(ns->valid_until, now);
}

// Looks in the slot of the flavour asked for, which need not be the one this daemon uses. The
// flavour must be one of the two known ones, since it is cast to the slot's enum after the
// assertion.
networkstatus_t *networkstatus_get_reasonably_live_consensus(time_t now,
                                                             int flavor) {
  vek_assert(flavor == FLAV_NS || flavor == FLAV_MICRODESC);
  networkstatus_t *ns = networkstatus_current_slot(consensus_flavor_t(flavor));
  return ns && networkstatus_consensus_reasonably_live(ns, now) ? ns
                                                                : nullptr;
}

// A non-null consensus in the waiting slot is the whole test; its signatures are not looked at
// again here.
bool consensus_is_waiting_for_certs(void) {
  return networkstatus_waiting_slot(
             consensus_flavor_t(usable_consensus_flavor()))
             .consensus != nullptr;
}

// A consensus held back for certificates ends bootstrapping as this function sees it, even though
// no usable one is installed yet: the document has arrived and just its keys are outstanding.
bool networkstatus_consensus_is_bootstrapping(time_t now) {
  return !networkstatus_get_reasonably_live_consensus(
             now, usable_consensus_flavor()) &&
         !consensus_is_waiting_for_certs();
}

// The first matching reason wins, so the order decides what is reported: a disabled network hides
// hibernation, and a lack of usable bridges hides pending transports. Both bridge checks apply
// only with UseBridges.
int should_delay_dir_fetches(const or_options_t *options,
                             const char **msg_out) {
  const char *log_why = nullptr, *why = nullptr;
  if (options->DisableNetwork) {
    log_why = "DisableNetwork is set";
    why = "DisableNetwork is set.";
  } else if (we_are_hibernating()) {
    log_why = "Hibernating or shutting down";
    why = "We are hibernating or shutting down.";
  } else if (options->UseBridges && !num_bridges_usable(true)) {
    log_why = "no running bridges known";
    why = "No running bridges";
  } else if (options->UseBridges && pt_proxies_configuration_pending()) {
    log_why = "pt proxies still configuring";
    why = "Pluggable transport proxies still configuring";
  }
  if (why)
    log_info(LD_DIR, "Delaying dir fetches (%s)", log_why);
  // Written on every call that passes a pointer, and set to null when nothing delays the fetches.
  // The text is a string literal, so the caller must not free it.
  if (msg_out)
    *msg_out = why;
  return why ? 1 : 0;
}

// Collects the consensus fetches for this resource that are in the reading state, then looks for
// one whose linked client stream has got past waiting for a circuit. A fetch without a linked
// stream doesn't count.
bool networkstatus_consensus_is_already_downloading(const char *resource) {
  smartlist_t *conns = connection_dir_list_by_purpose_resource_and_state(
      DIR_PURPOSE_FETCH_CONSENSUS, resource, DIR_CONN_STATE_CLIENT_READING);
  bool attached = false;
  for (int i = 0; i < smartlist_len(conns) && !attached; ++i) {
    const auto *conn = static_cast<const connection_t *>(smartlist_get(conns, i));
    // A tunnelled fetch reads through its client stream; once that stream
    // is on a circuit the download is really under way.
    const connection_t *stream = conn->linked_conn;
    // The first test relies on the numeric order of the AP states: those up to CIRCUIT_WAIT have
    // no circuit yet. NATD_WAIT has to be excluded by name because it passes that comparison
    // without being attached.
    attached = stream && stream->type == CONN_TYPE_AP &&
               stream->state > AP_CONN_STATE_CIRCUIT_WAIT &&
               stream->state != AP_CONN_STATE_NATD_WAIT;
  }
  // Releases just the list built for this query; the connections in it stay open and in use.
  smartlist_free(conns);
  return attached;
}
