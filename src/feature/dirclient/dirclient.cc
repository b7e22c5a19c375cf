// The directory purposes, and the common requests: fetching from a
// directory chosen for the purpose, uploading to every authority, and
// fetching from every other authority.
#include "feature/dirclient/dirclient.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/client/entrynodes.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/dirclient/dirclient_request_internal.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/nodelist/dir_server_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerset.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/relay/relay_publish.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Decides where directory requests go and launches them. A fetch maps its purpose to the kind of
// information wanted and to whether it must be anonymous, then looks for a source among bridges,
// authorities, directory guards or mirrors, and configured fallbacks, with a directory reached
// over an anonymous circuit as the last resort. Uploads walk the list of trusted authorities and
// go to those whose type matches. Consensus fetches also gain headers describing the copy already
// held. One purpose table serves both the log names and the anonymity decision.
struct purpose_info_t {
  uint8_t purpose;
  const char *name;
  bool needs_anonymity;  // for general-purpose descriptors
};

// A purpose without a row is logged as unknown and treated as needing anonymity, so a new purpose
// needs a row here. The last row has a null name: the anonymity lookup finds it, but
// dir_conn_purpose_to_string reports it as unknown.
constexpr purpose_info_t kPurposes[] = {
    {DIR_PURPOSE_FETCH_SERVERDESC, "server descriptor fetch", false},
    {DIR_PURPOSE_FETCH_EXTRAINFO, "extra-info fetch", false},
    {DIR_PURPOSE_UPLOAD_DIR, "server descriptor upload", false},
    {DIR_PURPOSE_UPLOAD_VOTE, "consensus vote upload", false},
    {DIR_PURPOSE_UPLOAD_SIGNATURES, "consensus signature upload", false},
    {DIR_PURPOSE_FETCH_STATUS_VOTE, "status vote fetch", false},
    {DIR_PURPOSE_FETCH_DETACHED_SIGNATURES, "consensus signature fetch",
     false},
    {DIR_PURPOSE_FETCH_CONSENSUS, "consensus network-status fetch", false},
    {DIR_PURPOSE_FETCH_CERTIFICATE, "authority cert fetch", false},
    {DIR_PURPOSE_FETCH_MICRODESC, "microdescriptor fetch", false},
    {DIR_PURPOSE_UPLOAD_HSDESC, "hidden-service descriptor upload", true},
    {DIR_PURPOSE_FETCH_HSDESC, "hidden-service descriptor fetch", true},
    {DIR_PURPOSE_HAS_FETCHED_HSDESC, nullptr, true},
};

const purpose_info_t *find_purpose(int purpose) {
  for (const auto &p : kPurposes)
    if (p.purpose == purpose) return &p;
  return nullptr;
}

// Seconds after a consensus's valid-after time at which a newer one may
// be asked for with If-Modified-Since.
constexpr time_t IMS_DELAY = 180;

// The kind of directory information a fetch of DIR_PURPOSE asks for;
// NO_DIRINFO (and a bug warning) for a purpose that fetches nothing.
dirinfo_type_t dir_fetch_type(uint8_t dir_purpose, uint8_t router_purpose,
                              const char *resource) {
  const bool bridge = router_purpose == ROUTER_PURPOSE_BRIDGE;
  switch (dir_purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
      return bridge ? BRIDGE_DIRINFO : V3_DIRINFO;
    case DIR_PURPOSE_FETCH_EXTRAINFO:
      // The result is a set of bits: extra-info for a bridge carries both EXTRAINFO_DIRINFO and
      // BRIDGE_DIRINFO, so callers test with & and not with equality.
      return dirinfo_type_t(EXTRAINFO_DIRINFO |
                            (bridge ? BRIDGE_DIRINFO : V3_DIRINFO));
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      return V3_DIRINFO;
    case DIR_PURPOSE_FETCH_CONSENSUS:
      if (resource && !strcmp(resource, "microdesc"))
        return dirinfo_type_t(V3_DIRINFO | MICRODESC_DIRINFO);
      return V3_DIRINFO;
    case DIR_PURPOSE_FETCH_MICRODESC:
      return MICRODESC_DIRINFO;
    default:
      log_warn(LD_BUG, "Unexpected purpose %d", int(dir_purpose));
      return NO_DIRINFO;
  }
}

// Whether a fetch should ask a directory guard rather than any directory
// of the consensus.
bool should_use_directory_guards(const or_options_t *options) {
  if (public_server_mode(options)) return false;
  if (!options->UseEntryGuards_) return false;
  // Setting one of these four fetch options is enough to turn directory guards off.
  return !options->DownloadExtraInfo && !options->FetchDirInfoEarly &&
         !options->FetchDirInfoExtraEarly &&
         !options->FetchUselessDescriptors;
}

void note_no_running_dirservers(uint8_t dir_purpose, bool via_circuit) {
  log_notice(LD_DIR,
             "While fetching directory info, no running dirservers known. "
             "Will try again later. (purpose %d)",
             int(dir_purpose));
  // Only a fetch that was allowed to go direct marks the directories unreachable; failing to find
  // one for a circuit says nothing about direct contact.
  if (!via_circuit) directory_all_unreachable(time(nullptr));
}

// Launches one fetch of RESOURCE from RS (or from the explicit contact in
// OR_AP and DIGEST when RS is null).
void launch_fetch(uint8_t dir_purpose, uint8_t router_purpose,
                  const char *resource, const routerstatus_t *rs,
                  const vek_addr_port_t *or_ap, const char *digest,
                  dir_indirection_t indirection,
                  circuit_guard_state_t *guard_state) {
  directory_request_t *req = directory_request_new(dir_purpose);
  if (rs) {
    directory_request_set_routerstatus(req, rs);
  } else {
    directory_request_set_or_addr_port(req, or_ap);
    directory_request_set_directory_id_digest(req, digest);
  }
  directory_request_set_router_purpose(req, router_purpose);
  directory_request_set_indirection(req, indirection);
  directory_request_set_resource(req, resource);
  // The headers are added to REQ, so this has to come before directory_initiate_request.
  if (dir_purpose == DIR_PURPOSE_FETCH_CONSENSUS)
    dir_consensus_request_set_additional_headers(req, resource);
  directory_request_set_guard_state(req, guard_state);
  directory_initiate_request(req);
  directory_request_free(req);
}

// The bridge road: a bridge chosen as directory guard, reached at its
// ORPort.
void fetch_from_bridge(uint8_t dir_purpose, uint8_t router_purpose,
                       const char *resource) {
  circuit_guard_state_t *guard_state = nullptr;
  const node_t *node = guards_choose_dirguard(dir_purpose, &guard_state);
  if (node && node->ri) {
    vek_addr_port_t or_ap{};
    reachable_addr_choose_from_node(node, FIREWALL_CONN_OR, 0, &or_ap);
    launch_fetch(dir_purpose, router_purpose, resource, nullptr, &or_ap,
                 node->identity, DIRIND_ONE_HOP, guard_state);
    return;
  }
  // A node without a descriptor also ends here. No request will carry the guard state, so the
  // choice is cancelled; on the path above launch_fetch hands it to the request.
  if (guard_state) entry_guard_cancel(&guard_state);
  log_notice(LD_DIR,
             "Ignoring directory request, since no bridge nodes are "
             "available yet.");
}

// Authority DS as the consensus lists it, else as configured.
const routerstatus_t *authority_status(const dir_server_t *ds) {
  // The fallback is embedded in DS, so the result is not null and is borrowed, not owned.
  const routerstatus_t *rs = router_get_consensus_status_by_id(ds->digest);
  return rs ? rs : &ds->fake_status;
}

// The two flags are tested and cleared together when directory_get_from_dirserver finds every
// authority ruled out.
constexpr int PDS_NO_EXISTING_FETCH =
    PDS_NO_EXISTING_SERVERDESC_FETCH | PDS_NO_EXISTING_MICRODESC_FETCH;

}  // namespace

const char *dir_conn_purpose_to_string(int purpose) {
  const purpose_info_t *p = find_purpose(purpose);
  if (p && p->name) return p->name;
  log_warn(LD_BUG, "Called with unknown purpose %d", purpose);
  return "(unknown)";
}

bool purpose_needs_anonymity(uint8_t dir_purpose, uint8_t router_purpose,
                             const char *resource) {
  // Overrides everything below, including the direct request to a bridge for its own descriptor.
  if (get_options()->AllDirActionsPrivate) return true;
  // Tested before the table, so an upload of a server descriptor, false in its row, is still
  // anonymous when the router purpose is bridge.
  if (router_purpose == ROUTER_PURPOSE_BRIDGE) {
    // Asking a bridge for its own descriptor is the one direct request.
    return !(dir_purpose == DIR_PURPOSE_FETCH_SERVERDESC && resource &&
             !strcmp(resource, "authority.z"));
  }
  const purpose_info_t *p = find_purpose(dir_purpose);
  if (!p) {
    log_warn(LD_BUG, "Called with dir_purpose=%d, router_purpose=%d",
             int(dir_purpose), int(router_purpose));
    vek_assert_nonfatal_unreached();
    // An unknown purpose falls on the private side: a needless circuit costs time, while a wrong
    // direct connection would reveal the request.
    return true;
  }
  return p->needs_anonymity;
}

// With valid_after 1000 and fresh_until 1300, half the interval is 150, below 180, so the result
// is 1150. With fresh_until 4600 the half is 1800 and 1180 stands. A fresh_until of 0, as passed
// for a cached document, also keeps the fixed delay.
consensus_ims_t dir_consensus_ims(time_t valid_after, time_t fresh_until,
                                  time_t now, time_t age_limit) {
  consensus_ims_t out{valid_after + IMS_DELAY, false};
  if (fresh_until > valid_after) {
    // With a 120-second interval, a fixed 180 would lie beyond the next consensus's valid-after
    // time, and a server could answer that nothing newer exists; half the interval stays before
    // it.
    const time_t half = (fresh_until - valid_after) / 2;
    if (half < IMS_DELAY) out.if_modified_since = valid_after + half;
  }
  // A diff from a consensus older than the limit is not worth asking for.
  out.ask_for_diff = valid_after >= now - age_limit;
  return out;
}

void dir_consensus_request_set_additional_headers(directory_request_t *req,
                                                  const char *resource) {
  // The parameter counts hours, 72 by default and held between 0 and 8192; 72 becomes 259200
  // seconds.
  const time_t age_limit =
      time_t(networkstatus_get_param(nullptr,
                                     "try-diff-for-consensus-newer-than", 72,
                                     0, 8192)) *
      3600;
  // A null resource means the "ns" flavor. A known flavor is looked up as a parsed consensus; an
  // unknown name gives -1 and is looked up by name among the cached documents.
  const int flav = networkstatus_parse_flavor_name(resource ? resource : "ns");

  consensus_ims_t ims{};
  const uint8_t *sha3 = nullptr;
  if (flav != -1) {
    const networkstatus_t *ns =
        networkstatus_get_latest_consensus_by_flavor(consensus_flavor_t(flav));
    // Without a consensus there is no time or digest to offer, so the request goes out with
    // neither header.
    if (!ns) return;
    ims = dir_consensus_ims(ns->valid_after, ns->fresh_until, approx_time(),
                            age_limit);
    sha3 = ns->digest_sha3_as_signed;
  } else {
    const cached_dir_t *cached = dirserv_get_consensus(resource);
    if (!cached) return;
    ims = dir_consensus_ims(cached->published, 0, approx_time(), age_limit);
    sha3 = cached->digest_sha3_as_signed;
  }

  if (ims.if_modified_since > 0)
    directory_request_set_if_modified_since(req, ims.if_modified_since);
  if (ims.ask_for_diff) {
    // Room for 64 hexadecimal digits and the terminator. The digest names the consensus we hold,
    // which is the base a diff would apply to.
    char hex[2 * DIGEST256_LEN + 1];
    base16_encode(hex, sizeof(hex), sha3, DIGEST256_LEN);
    directory_request_add_header(req, "X-Or-Diff-From-Consensus: ", hex);
  }
}

void directory_get_from_dirserver(uint8_t dir_purpose, uint8_t router_purpose,
                                  const char *resource, int pds_flags,
                                  download_want_authority_t want_authority) {
  // Runs ahead of the early returns, so fetches that are then dropped are noted too.
  dirclient_note_fetch_for_testing(dir_purpose, resource);
  const or_options_t *options = get_options();
  const dirinfo_type_t type =
      dir_fetch_type(dir_purpose, router_purpose, resource);
  if (type == NO_DIRINFO) return;
  if (!options->FetchServerDescriptors) return;

  const bool prefer_authority = dirclient_fetches_from_authorities(options) ||
                                want_authority == DL_WANT_AUTHORITY;
  const bool via_circuit =
      purpose_needs_anonymity(dir_purpose, router_purpose, resource);

  const routerstatus_t *rs = nullptr;
  circuit_guard_state_t *guard_state = nullptr;
  if (!via_circuit) {
    // With bridges on, ordinary information comes from a bridge or not at all: the call returns
    // either way, so no mirror or authority is contacted directly. Bridge information goes on to
    // the authorities below.
    if (options->UseBridges && !(type & BRIDGE_DIRINFO)) {
      fetch_from_bridge(dir_purpose, router_purpose, resource);
      return;
    }
    if (prefer_authority || (type & BRIDGE_DIRINFO)) {
      rs = router_pick_trusteddirserver(type, pds_flags);
      if (!rs && (pds_flags & PDS_NO_EXISTING_FETCH)) {
        // An empty pick has two possible causes, and a second pick without the flags tells them
        // apart. A result means the authorities are only busy; none means that no authority is
        // usable, and the search goes on with the relaxed flags.
        const int relaxed = pds_flags & ~PDS_NO_EXISTING_FETCH;
        if (router_pick_trusteddirserver(type, relaxed)) {
          // Every authority is busy with such a fetch: wait for one
          // rather than asking a mirror.
          log_debug(LD_DIR,
                    "Deferring serverdesc fetch: all authorities are in use.");
          return;
        }
        pds_flags = relaxed;
      }
      // Guards, mirrors and fallbacks are not tried for bridge information, so without an
      // authority the fetch ends here.
      if (!rs && (type & BRIDGE_DIRINFO)) {
        note_no_running_dirservers(dir_purpose, via_circuit);
        return;
      }
    }
    if (!rs) {
      // Not expected to be reached with bridges on: ordinary fetches returned earlier, and so did
      // bridge fetches that found no authority.
      if (options->UseBridges)
        log_warn(LD_BUG, "Called when we have UseBridges set.");
      if (should_use_directory_guards(options)) {
        // The guard state filled in here must end up with the launched request or be cancelled. A
        // guard without an rs counts as no choice, and the fallback list is tried.
        const node_t *node = guards_choose_dirguard(dir_purpose, &guard_state);
        if (node) rs = node->rs;
      } else {
        rs = router_pick_directory_server(type, pds_flags);
      }
      if (!rs) {
        log_info(LD_DIR,
                 "No router found for %s; falling back to dirserver list.",
                 dir_conn_purpose_to_string(dir_purpose));
        rs = router_pick_fallback_dirserver(type, pds_flags);
      }
    }
  }

  dir_indirection_t indirection = DIRIND_ONE_HOP;
  if (!rs) {
    if (guard_state) entry_guard_cancel(&guard_state);
    // Reached when the purpose needs anonymity or every direct choice failed. Our own reachability
    // limits are ignored because the end of the circuit makes the connection, not we.
    rs = router_pick_directory_server(type,
                                      pds_flags | PDS_IGNORE_REACHABILITY);
    indirection = DIRIND_ANONYMOUS;
    if (!rs) {
      // Here via_circuit tells what the purpose demanded, not how this last attempt would have
      // travelled, so a direct fetch that ran out of choices still marks the directories
      // unreachable.
      note_no_running_dirservers(dir_purpose, via_circuit);
      return;
    }
  }
  launch_fetch(dir_purpose, router_purpose, resource, rs, nullptr, nullptr,
               indirection, guard_state);
}

void directory_post_to_dirservers(uint8_t dir_purpose, uint8_t router_purpose,
                                  dirinfo_type_t type, const char *payload,
                                  size_t payload_len, size_t extrainfo_len) {
  const or_options_t *options = get_options();
  bool found = false;
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers())) {
    if (!(ds->type & type)) continue;
    // Setting found before skipping ourselves keeps the warning at the end quiet when we are the
    // only matching authority. An excluded authority below counts as found for the same reason:
    // the warning is about there being none of the type.
    if ((dir_purpose == DIR_PURPOSE_UPLOAD_VOTE ||
         dir_purpose == DIR_PURPOSE_UPLOAD_SIGNATURES) &&
        router_digest_is_me(ds->digest)) {
      found = true;  // we hold our own vote already
      continue;
    }
    found = true;
    const routerstatus_t *rs = authority_status(ds);
    // ExcludeNodes alone does not stop an upload; only together with StrictNodes does it skip the
    // authority.
    if (options->StrictNodes &&
        routerset_contains_routerstatus(options->ExcludeNodes, rs, -1)) {
      log_warn(LD_DIR,
               "Wanted to contact authority '%s' for %s, but it's in our "
               "ExcludedNodes list and StrictNodes is set. Skipping.",
               ds->nickname, dir_conn_purpose_to_string(dir_purpose));
      continue;
    }
    // Forgets an earlier acceptance, so directories_have_accepted_server_descriptor does not
    // answer for an older upload.
    if (dir_purpose == DIR_PURPOSE_UPLOAD_DIR) ds->has_accepted_serverdesc = 0;
    size_t upload_len = payload_len;
    if (extrainfo_len) {
      // The extra-info must follow the descriptor directly in PAYLOAD, since one pointer covers
      // both: 2000 and 1500 bytes are sent as 3500.
      upload_len += extrainfo_len;
      log_info(LD_DIR, "Uploading an extrainfo too (length %d)",
               int(extrainfo_len));
    }
    // Starts from the most private road and relaxes it only when the purpose allows: direct if the
    // directory port is reachable, else one hop if the OR port is. If neither is, the upload stays
    // on a circuit.
    dir_indirection_t indirection = DIRIND_ANONYMOUS;
    if (!purpose_needs_anonymity(dir_purpose, router_purpose, nullptr)) {
      if (reachable_addr_allows_rs(rs, FIREWALL_CONN_DIR, 0))
        indirection = DIRIND_DIRECT;
      else if (reachable_addr_allows_rs(rs, FIREWALL_CONN_OR, 0))
        indirection = DIRIND_ONE_HOP;
    }
    directory_request_t *req = directory_request_new(dir_purpose);
    directory_request_set_routerstatus(req, rs);
    directory_request_set_router_purpose(req, router_purpose);
    directory_request_set_indirection(req, indirection);
    directory_request_set_payload(req, payload, upload_len);
    directory_initiate_request(req);
    directory_request_free(req);
  }
  if (!found) {
    char *kinds = authdir_type_to_string(type);
    log_warn(LD_DIR,
             "Publishing server descriptor to directory authorities of type "
             "'%s', but no authorities of that type listed!",
             kinds);
    vek_free(kinds);
  }
}

void directory_get_from_all_authorities(uint8_t dir_purpose,
                                        uint8_t router_purpose,
                                        const char *resource) {
  // Other purposes are a caller's error and fatal, since every V3 authority but ourselves gets its
  // own request here.
  vek_assert(dir_purpose == DIR_PURPOSE_FETCH_STATUS_VOTE ||
             dir_purpose == DIR_PURPOSE_FETCH_DETACHED_SIGNATURES);
  for (auto *ds : smartlist_items<dir_server_t>(
           router_get_trusted_dir_servers())) {
    if (router_digest_is_me(ds->digest)) continue;
    if (!(ds->type & V3_DIRINFO)) continue;
    directory_request_t *req = directory_request_new(dir_purpose);
    directory_request_set_routerstatus(req, authority_status(ds));
    directory_request_set_router_purpose(req, router_purpose);
    directory_request_set_resource(req, resource);
    directory_initiate_request(req);
    directory_request_free(req);
  }
}

void dirclient_list_pending_resources(uint8_t dir_purpose, smartlist_t *out) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    // The type is tested first because the cast below is valid only for directory connections. A
    // connection marked for closing will bring no answer, so its resource does not count as
    // pending.
    if (conn->type != CONN_TYPE_DIR || conn->purpose != dir_purpose ||
        conn->marked_for_close)
      continue;
    const char *resource = CONST_TO_DIR_CONN(conn)->requested_resource;
    // OUT receives copies, which outlive the connection and are the caller's to free. A resource
    // requested on two connections appears twice.
    if (resource) smartlist_add_strdup(out, resource);
  }
}

bool router_supports_extrainfo(const char *identity_digest,
                               bool is_authority) {
  const node_t *node = node_get_by_id(identity_digest);
  // The descriptor's own claim is enough; without a descriptor or without that claim, only an
  // authority is taken to have extra-info.
  if (node && node->ri && node->ri->caches_extra_info) return true;
  return is_authority;
}

bool directories_have_accepted_server_descriptor(void) {
  const or_options_t *options = get_options();
  dirinfo_type_t kinds = NO_DIRINFO;
  if (relay_parse_publish_kinds(options->PublishServerDescriptor,
                                options->BridgeRelay != 0, &kinds) < 0)
    return false;
  // One acceptance by an authority of a kind we publish to is enough. If the option names no kind,
  // no authority matches and the answer is false.
  for (const dir_server_t *ds :
       smartlist_items<dir_server_t>(router_get_trusted_dir_servers()))
    if ((ds->type & kinds) && ds->has_accepted_serverdesc)
      return true;
  return false;
}
