// The relay's own current descriptor and extra-info document: when they
// are stale, rebuilding them, and the questions other modules ask of them.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/periodic.h"
#include "feature/control/control_events.h"
#include "feature/dirauth/authmode.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/relay_find_addr.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "feature/relay/routermode.h"
#include "feature/stats/bwhist.h"
#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// A descriptor this old is rebuilt whatever happened.
constexpr time_t kMaxDescriptorAge = 18 * 3600;
// A descriptor the consensus misses or calls stale is rebuilt once it is
// this old.
constexpr time_t kFastRetryDescriptorAge = 90 * 60;
// Bandwidth changes are acted on at most this often, during the first
// day of uptime.
constexpr time_t kMaxBandwidthChangeFreq = 3 * 3600;
// Once uptime passes this limit, check_descriptor_bandwidth_changed returns early unless the relay
// is hibernating.
constexpr long kBandwidthCheckUptime = 24 * 3600;

// Both documents are owned here and replaced as a pair by router_rebuild_descriptor. The getters
// hand out these same pointers, so a caller must not free them or keep them across a rebuild.
routerinfo_t *desc_routerinfo = nullptr;
extrainfo_t *desc_extrainfo = nullptr;
// Otherwise this holds the time of the last successful build, so one variable answers both whether
// the descriptor is current and how old it is.
time_t desc_clean_since = 0;  // 0: dirty
bool desc_needs_upload = false;
// Holds the first reason given since the last rebuild, and is null once a rebuild has used it. It
// starts out set because the descriptor starts dirty.
const char *desc_dirty_reason = "Vek just started";
const char *desc_gen_reason = "uninitialized reason";
bool omit_ipv6_on_publish = false;
bool publish_even_when_ipv4_orport_unreachable = false;
bool publish_even_when_ipv6_orport_unreachable = false;
time_t last_bandwidth_change = 0;
bool server_is_advertised = false;

bool same_addr(const vek_addr_t *a, const vek_addr_t *b) {
  return vek_addr_compare(a, b, CMP_EXACT) == 0;
}

}  // namespace

// Returns 1 when a current descriptor exists and 0 when building one failed. A failed build
// changes none of the state here: the previous documents stay in use, and a dirty descriptor stays
// dirty, so the next call tries again.
int router_rebuild_descriptor(int force) {
  if (desc_clean_since && !force)
    return 1;
  log_info(LD_OR, "Rebuilding relay descriptor%s", force ? " (forced)" : "");
  routerinfo_t *ri = nullptr;
  extrainfo_t *ei = nullptr;
  if (router_build_fresh_descriptor(&ri, &ei) < 0)
    return 0;
  // The old documents are freed only now that their replacements exist. Any pointer obtained
  // earlier from the getters is dead from here on.
  routerinfo_free(desc_routerinfo);
  desc_routerinfo = ri;
  extrainfo_free(desc_extrainfo);
  desc_extrainfo = ei;
  desc_clean_since = time(nullptr);
  desc_needs_upload = true;
  // The pending reason becomes the reason of the descriptor just built. Clearing it afterwards
  // lets the next mark_my_descriptor_dirty call record its own.
  desc_gen_reason = desc_dirty_reason;
  if (BUG(!desc_gen_reason))
    desc_gen_reason = "descriptor was marked dirty earlier, for no reason.";
  desc_dirty_reason = nullptr;
  control_event_my_descriptor_changed();
  return 1;
}

const routerinfo_t *router_get_my_routerinfo(void) {
  return router_get_my_routerinfo_with_err(nullptr);
}

// Never triggers a rebuild, so the result may be a dirty descriptor, or null before the first
// successful build. The error code is written only on failure; on success the caller's variable
// keeps whatever it held.
const routerinfo_t *router_get_my_routerinfo_with_err(int *err) {
  if (!server_mode(get_options())) {
    if (err)
      *err = VEK_ROUTERINFO_ERROR_NOT_A_SERVER;
    return nullptr;
  }
  if (!desc_routerinfo && err)
    *err = VEK_ROUTERINFO_ERROR_DESC_REBUILDING;
  return desc_routerinfo;
}

// Unlike the routerinfo getters, this rebuilds a dirty descriptor first. Calling it can therefore
// free a routerinfo the caller fetched earlier.
extrainfo_t *router_get_my_extrainfo(void) {
  if (!server_mode(get_options()))
    return nullptr;
  if (!router_rebuild_descriptor(0))
    return nullptr;
  return desc_extrainfo;
}

const char *router_get_my_descriptor(void) {
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return nullptr;
  vek_assert(me->cache_info.saved_location == SAVED_NOWHERE);
  const char *body = me->cache_info.signed_descriptor_body;
  // The body is stored with an explicit length, while callers receive a plain C string. This
  // checks that the terminator sits exactly at that length.
  vek_assert(!body[me->cache_info.signed_descriptor_len]);
  log_debug(LD_GENERAL, "my desc is '%s'", body);
  return body;
}

const char *router_get_descriptor_gen_reason(void) { return desc_gen_reason; }

// Set by each successful rebuild, and it stays set until the clear function below is called, so an
// upload that did not happen remains pending.
bool router_descriptor_upload_pending(void) { return desc_needs_upload; }
void router_descriptor_clear_upload_pending(void) {
  desc_needs_upload = false;
}

// The digest is DIGEST_LEN raw bytes, not hex. The lookup may rebuild a dirty descriptor, in which
// case the comparison is against the new extra-info document.
bool router_extrainfo_digest_is_me(const char *digest) {
  const extrainfo_t *ei = router_get_my_extrainfo();
  return ei && vek_memeq(digest, ei->cache_info.signed_descriptor_digest,
                         DIGEST_LEN);
}

// Compares with the address in the built descriptor, not with what address discovery would find
// now. Without a descriptor, or for another address family, the answer is false.
bool router_addr_is_my_published_addr(const vek_addr_t *addr) {
  if (BUG(!addr))
    return false;
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return false;
  switch (vek_addr_family(addr)) {
    case AF_INET:
      return same_addr(&me->ipv4_addr, addr);
    case AF_INET6:
      return same_addr(&me->ipv6_addr, addr);
    default:
      return false;
  }
}

// Only flags the descriptor and asks for the periodic check to run; the rebuild happens later. The
// reason pointer is stored without copying, so it must outlive the call, as a string literal does.
void mark_my_descriptor_dirty(const char *reason) {
  const or_options_t *options = get_options();
  if (BUG(!reason))
    reason = "marked descriptor dirty for unspecified reason";
  if (server_mode(options) && options->publish_dirinfo_kinds)
    log_info(LD_OR, "Decided to publish new relay descriptor: %s", reason);
  desc_clean_since = 0;
  // The first reason wins: if an address change is followed by a bandwidth change before the
  // rebuild, the address change is the one reported.
  if (!desc_dirty_reason)
    desc_dirty_reason = reason;
  reschedule_descriptor_update_check();
}

void mark_my_descriptor_dirty_if_too_old(time_t now) {
  // A dirty descriptor is already due for a rebuild, and its zero timestamp would otherwise pass
  // for an extremely old one.
  if (!desc_clean_since)
    return;
  if (desc_clean_since < now - kMaxDescriptorAge) {
    mark_my_descriptor_dirty("time for new descriptor");
    return;
  }
  // With no live consensus there is nothing to judge the listing by, so only the 18-hour limit
  // above applies.
  const networkstatus_t *ns = networkstatus_get_live_consensus(now);
  if (!ns)
    return;
  const char *reason = nullptr;
  const routerstatus_t *rs =
      networkstatus_vote_find_entry(ns, router_get_my_id_digest());
  // The stale flag counts only if the consensus became valid after our last build; an older
  // consensus can only be speaking of an earlier descriptor.
  if (!rs)
    reason = "not listed in consensus";
  else if (rs->is_staledesc && ns->valid_after > desc_clean_since)
    reason = "listed as stale in consensus";
  // The delay gives a new descriptor time to reach a consensus. One built an hour ago and not
  // listed is left alone; one built two hours ago (7200 s against 5400 s) is marked dirty.
  if (reason && desc_clean_since < now - kFastRetryDescriptorAge)
    mark_my_descriptor_dirty(reason);
}

void check_descriptor_bandwidth_changed(time_t now) {
  const bool hibernating = we_are_hibernating();
  // A hibernating relay is checked at any uptime, since its capacity drops to zero and that has to
  // be published.
  if (!hibernating && get_uptime() > kBandwidthCheckUptime)
    return;
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return;
  const uint64_t prev = me->bandwidthcapacity;
  const uint64_t cur =
      hibernating ? 0 : uint64_t(bwhist_bandwidth_assess());
  // From 100, a value of 201 or 49 counts as a change, while 200 and 50 do not. The separate zero
  // test catches a fall from 1 to 0, which the halving test misses because 1 / 2 is 0 in integer
  // arithmetic.
  const bool changed = (prev != cur && (!prev || !cur)) || cur > prev * 2 ||
                       cur < prev / 2;
  if (!changed)
    return;
  // A previous capacity of zero skips the three-hour wait, so a relay that advertised nothing can
  // publish its real bandwidth at once.
  if (last_bandwidth_change + kMaxBandwidthChangeFreq < now ||
      get_options()->TestingVekNetwork || !prev) {
    log_info(LD_GENERAL,
             "Measured bandwidth has changed; rebuilding descriptor.");
    mark_my_descriptor_dirty("bandwidth has changed");
    // Stamped only when the change is acted on. A change held back by the limit is compared again
    // on the next call and goes through once the time has passed.
    last_bandwidth_change = now;
  }
}

// The previous address may be null, but the current one must be a valid pointer. Severity applies
// only to a real change; a first guess is logged at notice level.
void log_addr_has_changed(int severity, const vek_addr_t *prev,
                          const vek_addr_t *cur, const char *source) {
  if (BUG(!server_mode(get_options())))
    return;
  char prev_text[VEK_ADDR_BUF_LEN] = "???";
  char cur_text[VEK_ADDR_BUF_LEN] = "???";
  if (prev)
    vek_addr_to_str(prev_text, prev, sizeof(prev_text), 1);
  vek_addr_to_str(cur_text, cur, sizeof(cur_text), 1);
  if (!prev || vek_addr_is_null(prev))
    log_notice(LD_GENERAL, "Guessed our IP address as %s (source: %s).",
               cur_text, source);
  else
    log_fn(severity, LD_GENERAL,
           "Our IP Address has changed from %s to %s; rebuilding descriptor "
           "(source: %s).",
           prev_text, cur_text, source);
}

// Takes the addresses in the built descriptor as the old state and asks address discovery for the
// new one, so without a descriptor there is nothing to compare.
void check_descriptor_ipaddress_changed(time_t) {
  const routerinfo_t *me = router_get_my_routerinfo();
  if (!me)
    return;
  const or_options_t *options = get_options();
  bool changed = false;
  for (const int family : {AF_INET, AF_INET6}) {
    const vek_addr_t *previous =
        family == AF_INET ? &me->ipv4_addr : &me->ipv6_addr;
    vek_addr_t current;
    const bool found = relay_find_addr_to_publish(
        options, family, RELAY_FIND_ADDR_NO_FLAG, &current);
    const bool had = !vek_addr_is_null(previous);
    // A family with no address before or now is no change. Gaining an address, losing one, or
    // getting a different one all count.
    if (!found && !had)
      continue;
    if (found && had && same_addr(previous, &current))
      continue;
    log_addr_has_changed(LOG_NOTICE, previous, &current, "METHOD=NONE");
    changed = true;
  }
  // Called once after the loop, so a simultaneous IPv4 and IPv6 change is handled as a single
  // event.
  if (changed)
    ip_address_changed(0);
}

// Marks the descriptor dirty only when the setting flips, so repeated calls with the same value
// cause no rebuilds. The new value is stored first and is in place when the rebuild reads it.
void mark_my_descriptor_if_omit_ipv6_changes(const char *reason, bool omit) {
  if (omit == omit_ipv6_on_publish)
    return;
  omit_ipv6_on_publish = omit;
  mark_my_descriptor_dirty(reason);
}

bool router_get_publish_without_ipv6(void) { return omit_ipv6_on_publish; }
bool router_assume_ipv4_reachable(void) {
  return publish_even_when_ipv4_orport_unreachable;
}
bool router_assume_ipv6_reachable(void) {
  return publish_even_when_ipv6_orport_unreachable;
}

void router_new_consensus_params(const networkstatus_t *ns) {
  const bool ar = networkstatus_get_param(ns, "assume-reachable", 0, 0, 1);
  const bool ar6 =
      networkstatus_get_param(ns, "assume-reachable-ipv6", 0, 0, 1);
  publish_even_when_ipv4_orport_unreachable = ar;
  // The general parameter covers IPv6 too, but not the reverse: assume-reachable 0 with
  // assume-reachable-ipv6 1 sets only the IPv6 flag.
  publish_even_when_ipv6_orport_unreachable = ar || ar6;
  warn_about_family_id_config(get_options(), ns);
}

// The default of 1 means families are published unless the consensus says otherwise.
bool should_publish_family_list(const networkstatus_t *consensus) {
  return networkstatus_get_param(consensus, "publish-family-list", 1, 0, 1);
}

// Only directory authorities keep their port; other relays get 0, which is what ends up in the
// "router" line.
uint16_t router_should_advertise_dirport(const or_options_t *options,
                                         uint16_t dirport) {
  return authdir_mode(options) ? dirport : 0;
}

bool advertised_server_mode(void) { return server_is_advertised; }
void set_server_advertised(bool advertised) {
  server_is_advertised = advertised;
}

void reschedule_descriptor_update_check(void) {
  // Does nothing when no event of that name is found, so the descriptor can be marked dirty even
  // then.
  if (periodic_event_item_t *check = periodic_events_find("check_descriptor"))
    periodic_event_reschedule(check);
}

void router_descriptor_free_all(void) {
  routerinfo_free(desc_routerinfo);
  extrainfo_free(desc_extrainfo);
  // Returns the bookkeeping to its starting values, so a later start in the same process begins
  // with a dirty descriptor.
  desc_clean_since = 0;
  desc_needs_upload = false;
  desc_dirty_reason = "Vek just started";
  desc_gen_reason = "uninitialized reason";
  router_reset_warnings();
}

// The strings are literals and must not be freed. A new error code needs a case here, since an
// unknown value ends in an assertion failure.
const char *routerinfo_err_to_string(int err) {
  switch (err) {
    case VEK_ROUTERINFO_ERROR_NO_EXT_ADDR:
      return "No known exit address yet";
    case VEK_ROUTERINFO_ERROR_CANNOT_PARSE:
      return "Cannot parse descriptor";
    case VEK_ROUTERINFO_ERROR_NOT_A_SERVER:
      return "Not running in server mode";
    case VEK_ROUTERINFO_ERROR_DIGEST_FAILED:
      return "Key digest failed";
    case VEK_ROUTERINFO_ERROR_CANNOT_GENERATE:
      return "Cannot generate descriptor";
    case VEK_ROUTERINFO_ERROR_DESC_REBUILDING:
      return "Descriptor still rebuilding - not ready yet";
    case VEK_ROUTERINFO_ERROR_BUG:
      return "Internal bug, see logs for details";
  }
  log_warn(LD_BUG, "unknown routerinfo error %d - shouldn't happen", err);
  vek_assert_unreached();
}

// Only being a non-relay counts as permanent. Even the internal-bug code is reported as something
// that may pass.
bool routerinfo_err_is_transient(int err) {
  return err != VEK_ROUTERINFO_ERROR_NOT_A_SERVER;
}
