// Uploads of a service's descriptors to their responsible onion-service
// directories: when a descriptor is ready, refreshing it, cancelling the
// uploads still running, one upload per directory and the next schedule.
#include <cinttypes>
#include <cstring>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_query.h"
#include "core/or/circuit/circuit_st.h"
#include "core/mainloop/connection_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_control.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/encoding/time_fmt.h"
#include "lib/wallclock/approx_time.h"

namespace {

constexpr int kDirConnType = 9;  // CONN_TYPE_DIR

// The position of a text is the refusal code returned by service_desc_upload_refusal, so both must
// change together. Entry 1 is formatted with two ints and entry 2 with two longs; the others take
// no arguments.
const char *const kRefusalText[] = {
    "Missing intro points",
    "Intro circuits aren't yet all established (%d/%d).",
    "Next upload time is %ld, it is now %ld.",
    "No reasonably live consensus",
    "Not enough directory information",
};

bool have_live_consensus(time_t now) {
  return networkstatus_get_reasonably_live_consensus(
             now, usable_consensus_flavor()) != nullptr;
}

unsigned count_established(const hs_service_descriptor_t *desc) {
  unsigned n = 0;
  for_each_intro_point(desc, [&](const hs_service_intro_point_t *ip) {
    n += hs_circ_service_get_established_intro_circ(ip) != nullptr;
  });
  return n;
}

// When no more points could be picked, the ones at hand are enough: a service that wants 3 but has
// 2 needs 2 circuits. Otherwise the configured number applies, even while the map holds fewer or
// more points.
unsigned expected_established(const hs_service_t *service,
                              const hs_service_descriptor_t *desc) {
  return desc->missing_intro_points
             ? unsigned(digest256map_size(desc->intro_points.map))
             : service->config.num_intro_points;
}

void log_refusal(const hs_service_t *service,
                 const hs_service_descriptor_t *desc, int reason, time_t now) {
  // One limit per descriptor kind and reason.
  static ratelim_t limits[2][5] = {
      {ratelim_init(60), ratelim_init(60), ratelim_init(600), ratelim_init(60),
       ratelim_init(60)},
      {ratelim_init(60), ratelim_init(60), ratelim_init(600), ratelim_init(60),
       ratelim_init(60)}};
  char tail[128];
  switch (reason) {
    case 1:
      snprintf(tail, sizeof(tail), kRefusalText[1],
               int(count_established(desc)),
               int(expected_established(service, desc)));
      break;
    case 2:
      snprintf(tail, sizeof(tail), kRefusalText[2],
               long(desc->next_upload_time), long(now));
      break;
    default:
      snprintf(tail, sizeof(tail), "%s", kRefusalText[reason]);
      break;
  }
  // The bool picks the row of limits: 0 for the current descriptor, 1 for the next. The table is
  // static and shared by all services, so a message about one service can hold back the same
  // message about another.
  const bool is_next = desc == service->desc_next;
  log_fn_ratelim(&limits[is_next][reason], LOG_INFO, LD_REND,
                 "Service %s can't upload its %s descriptor: %s",
                 service->onion_address, is_next ? "next" : "current", tail);
}

void digest_b64(const char *digest, char *out) { digest_to_base64(out, digest); }

// The list holds base64 text, so the digest is encoded the same way as in upload_to_dir before the
// strings are compared.
bool in_previous_hsdirs(const hs_service_descriptor_t *desc,
                        const routerstatus_t *rs) {
  char b64[BASE64_DIGEST_LEN + 1];
  digest_b64(rs->identity_digest, b64);
  return smartlist_contains_string(desc->previous_hsdirs, b64);
}

// The directories responsible for DESC now (borrowed routerstatus_t).
smartlist_t *responsible_dirs(const hs_service_t *service,
                              const hs_service_descriptor_t *desc) {
  // The caller frees the list but not its elements. Comparing DESC with desc_next selects which
  // set of directories is looked up, so DESC must be one of the service's own two descriptors.
  smartlist_t *dirs = smartlist_new();
  hs_get_responsible_hsdirs(&desc->blinded_kp.pubkey, desc->time_period_num,
                            desc == service->desc_next, 0, dirs);
  return dirs;
}

// Brings the upload forward when a directory has become responsible that did not get the last
// upload. If A and B had it and B and C are responsible now, C triggers it; if only B remains,
// nothing changes. An empty list means there is no recorded upload to compare with. Only the time
// is changed, so the other conditions for an upload still apply.
void republish_check(const hs_service_t *service,
                     hs_service_descriptor_t *desc, time_t now) {
  if (!hs_service_republish_flag() || smartlist_len(desc->previous_hsdirs) == 0)
    return;
  smartlist_t *dirs = responsible_dirs(service, desc);
  for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(dirs)) {
    if (!in_previous_hsdirs(desc, rs)) {
      desc->next_upload_time = now;
      break;
    }
  }
  smartlist_free(dirs);
}

void cancel_running_uploads(const hs_service_t *service,
                            const hs_service_descriptor_t *desc) {
  smartlist_t *conns =
      connection_list_by_type_purpose(kDirConnType, DIR_PURPOSE_UPLOAD_HSDESC);
  unsigned closed = 0;
  for (connection_t *conn : smartlist_items<connection_t>(conns)) {
    const dir_connection_t *dir = TO_DIR_CONN(conn);
    const hs_ident_dir_conn_t *ident = dir->hs_ident;
    // Both keys must match: the identity key selects the service and the blinded key the
    // descriptor, so an upload of the service's other descriptor, under a different blinded key,
    // keeps running.
    if (!ident || !ed25519_pubkey_eq(&ident->identity_pk,
                                     &service->keys.identity_pk) ||
        !ed25519_pubkey_eq(&ident->blinded_pk, &desc->blinded_kp.pubkey))
      continue;
    connection_mark_for_close(conn);
    ++closed;
  }
  smartlist_free(conns);
  char blinded[ED25519_BASE64_LEN + 1];
  ed25519_public_to_base64(blinded, &desc->blinded_kp.pubkey);
  log_info(LD_REND, "Closed %u active service directory connections for "
           "descriptor %s of service %s", closed, blinded,
           service->onion_address);
}

// Encodes and sends DESC to one directory and records that directory for later republish checks.
// The directory must be a known node, or the assertion stops the process.
void upload_to_dir(const hs_service_t *service, hs_service_descriptor_t *desc,
                   const routerstatus_t *rs) {
  const node_t *node = node_get_by_id(rs->identity_digest);
  vek_assert(node);
  const bool is_next = desc == service->desc_next;
  // Leaving here records no directory, so republish_check has nothing to compare with. The caller
  // still sets the next upload time, and the option is looked at again when that comes.
  if (!get_options()->PublishHidServDescriptors) {
    log_info(LD_REND, "Service %s not publishing descriptor. "
             "PublishHidServDescriptors is set to 0.", service->onion_address);
    return;
  }
  char *encoded = nullptr;
  if (BUG(service_encode_descriptor(service, desc, &encoded) < 0))
    return;
  hs_service_upload_desc_to_dir(encoded, uint8_t(service->config.version),
                                &service->keys.identity_pk,
                                &desc->blinded_kp.pubkey, rs);
  // The encoded text belongs to this function and is freed right after the call, so the request
  // must not rely on this buffer any longer.
  vek_free(encoded);
  char b64[BASE64_DIGEST_LEN + 1];
  digest_b64(rs->identity_digest, b64);
  // The list owns its strings: each is a heap copy that upload_to_responsible_dirs frees before
  // the next round. The check keeps a directory from being listed twice.
  if (!smartlist_contains_string(desc->previous_hsdirs, b64))
    smartlist_add(desc->previous_hsdirs, vek_strdup(b64));
  // A node has a separate index for each kind of descriptor; the choice has to match the one made
  // in responsible_dirs, or the log and the control event would report the wrong position.
  const uint8_t *index = is_next ? node->hsdir_index.store_second
                                 : node->hsdir_index.store_first;
  char index_hex[2 * DIGEST256_LEN + 1], blinded_hex[2 * DIGEST256_LEN + 1];
  base16_encode(index_hex, sizeof(index_hex),
                reinterpret_cast<const char *>(index), DIGEST256_LEN);
  base16_encode(blinded_hex, sizeof(blinded_hex),
                reinterpret_cast<const char *>(desc->blinded_kp.pubkey.pubkey),
                DIGEST256_LEN);
  log_info(LD_REND, "Service %s %s descriptor of revision %" PRIu64
           " initiated upload request to %s with index %s (%s)",
           service->onion_address, is_next ? "next" : "current",
           desc->desc->plaintext_data.revision_counter,
           routerstatus_describe(rs), index_hex, blinded_hex);
  hs_control_desc_event_upload(service->onion_address, rs->identity_digest,
                               &desc->blinded_kp.pubkey, index);
}

// Running uploads of this descriptor are cancelled first, so that an older copy does not compete
// with the new one. The record of directories is then emptied and filled again by the individual
// uploads.
void upload_to_responsible_dirs(const hs_service_t *service,
                                hs_service_descriptor_t *desc) {
  cancel_running_uploads(service, desc);
  smartlist_t *dirs = responsible_dirs(service, desc);
  if (!BUG(!desc->previous_hsdirs)) {
    for (char *s : smartlist_items<char>(desc->previous_hsdirs))
      vek_free(s);
    // Clearing drops the pointers just freed; left in the list, they would be read by the
    // duplicate check in upload_to_dir.
    smartlist_clear(desc->previous_hsdirs);
  }
  for (const routerstatus_t *rs : smartlist_items<const routerstatus_t>(dirs))
    upload_to_dir(service, desc, rs);
  smartlist_free(dirs);
  // The delay is drawn at random between the two bounds and counts from the wall clock, not from
  // the time handed to the scheduled step. It is set whether or not the individual uploads were
  // started.
  desc->next_upload_time =
      time(nullptr) + crypto_rand_time_range(HS_SERVICE_REUPLOAD_MIN_DELAY,
                                             HS_SERVICE_REUPLOAD_MAX_DELAY);
  char when[ISO_TIME_LEN + 1];
  format_local_iso_time(when, desc->next_upload_time);
  log_debug(LD_REND, "Service %s set to upload a descriptor at %s",
            service->onion_address, when);
}

}  // namespace

// Returns -1 when DESC may be uploaded, otherwise the index in kRefusalText of the first condition
// that fails. The order matters: an empty set of points must be caught first, because with
// missing_intro_points set the circuit test would compare 0 with 0 and pass.
int service_desc_upload_refusal(const hs_service_t *service,
                                const hs_service_descriptor_t *desc,
                                time_t now) {
  // Only a shortfall holds an upload back: a reload lowering the number
  // of wanted points keeps the points it has until they expire, hours
  // after the descriptor would have lapsed.
  if (desc->missing_intro_points &&
      digest256map_size(desc->intro_points.map) == 0)
    return 0;
  // With 3 points wanted and none missing, 2 circuits are refused, while 3 or 4 pass.
  if (count_established(desc) < expected_established(service, desc))
    return 1;
  // A time equal to now is already due, which is what republish_check relies on when it sets the
  // time to now.
  if (desc->next_upload_time > now)
    return 2;
  if (!have_live_consensus(now))
    return 3;
  if (!router_have_minimum_dir_info())
    return 4;
  return -1;
}

void service_desc_upload_event(hs_service_t *service,
                               hs_service_descriptor_t *desc, time_t now) {
  // This has to run before the refusal test, since it may move next_upload_time to now.
  republish_check(service, desc, now);
  const int reason = service_desc_upload_refusal(service, desc, now);
  if (reason >= 0) {
    log_refusal(service, desc, reason, now);
    return;
  }
  log_info(LD_REND, "Initiating upload for hidden service %s descriptor for "
           "service %s with %u/%u introduction points%s.",
           service_desc_kind(service, desc), service->onion_address,
           unsigned(digest256map_size(desc->intro_points.map)),
           service->config.num_intro_points,
           desc->missing_intro_points ? " (couldn't pick more)" : "");
  // The descriptor is refreshed only when an upload really follows, and before upload_to_dir
  // encodes it.
  refresh_service_descriptor(service, desc, now);
  upload_to_responsible_dirs(service, desc);
}

void hs_service_upload_desc_to_dir(const char *encoded, uint8_t version,
                                   const ed25519_public_key_t *identity_pk,
                                   const ed25519_public_key_t *blinded_pk,
                                   const routerstatus_t *hsdir_rs) {
  vek_assert(encoded);
  vek_assert(identity_pk);
  vek_assert(blinded_pk);
  vek_assert(hsdir_rs);
  hs_ident_dir_conn_t ident;
  hs_ident_dir_conn_init(identity_pk, blinded_pk, &ident);
  // The version is at most 255, so three digits and the terminating zero fit.
  char resource[8];
  snprintf(resource, sizeof(resource), "%u", unsigned(version));
  directory_request_t *req = directory_request_new(DIR_PURPOSE_UPLOAD_HSDESC);
  directory_request_set_routerstatus(req, hsdir_rs);
  // The request goes through an anonymous circuit, so the directory does not learn the address of
  // the service's host.
  directory_request_set_indirection(req, DIRIND_ANONYMOUS);
  directory_request_set_resource(req, resource);
  directory_request_set_payload(req, encoded, strlen(encoded));
  directory_request_upload_set_hs_ident(req, &ident);
  // The identifier and the resource string live on this stack frame, which outlasts both the start
  // of the request and its release.
  directory_initiate_request(req);
  directory_request_free(req);
}
