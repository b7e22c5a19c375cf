// Failed directory requests: a request that ended without an answer, and
// the per-document download counts of what was asked for and not
// received. The periodic downloaders retry what is counted here.
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "feature/client/bridges.h"
#include "feature/client/entrynodes.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/dirclient/dirclient_response.h"
#include "feature/dirclient/dirclient_response_internal.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/fp_pair.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// The 20-byte digest written in hexadecimal in ITEM; false (logged as a
// bug) when it is not one.
bool decode_listed_digest(const char *item, char *digest) {
  // The decoder returns the number of bytes written, so the comparison also checks the length: 40
  // digits give 20 bytes and pass, while 38 give 19 and are rejected.
  if (base16_decode(digest, DIGEST_LEN, item, strlen(item)) == DIGEST_LEN)
    return true;
  log_warn(LD_BUG, "Malformed fingerprint in list: %s", escaped(item));
  return false;
}

download_status_t *routerdesc_dl_status(const char *digest,
                                        bool was_extrainfo) {
  // A server descriptor's status is found by its own digest, whereas that of an extra-info
  // document is kept in the descriptor that refers to it. The result can be null when no such
  // descriptor is known, and callers must check.
  if (!was_extrainfo)
    return router_get_dl_status_by_descriptor_digest(digest);
  signed_descriptor_t *sd = router_get_by_extrainfo_digest(digest);
  return sd ? &sd->ei_dl_status : nullptr;
}

void give_up_on_descriptors(const dir_connection_t *conn) {
  log_info(LD_DIR, "Giving up on serverdesc/extrainfo fetch from directory "
                   "server at %s; retrying",
           connection_describe_peer(&conn->base_));
  const char *resource = conn->requested_resource;
  // Just bridge descriptors asked for by fingerprint are retried at once. For the others nothing
  // is counted here.
  if (conn->router_purpose != ROUTER_PURPOSE_BRIDGE ||
      !dir_resource_starts_with(resource, "fp/"))
    return;
  vek_assert(conn->base_.purpose != DIR_PURPOSE_FETCH_EXTRAINFO);
  smartlist_t *which = smartlist_new();
  // The offset skips "fp/". The fingerprints stay in hexadecimal, without DSR_HEX, because
  // connection_dir_retry_bridges decodes them itself.
  dir_split_resource_into_fingerprints(resource + 3, which, nullptr, 0);
  connection_dir_retry_bridges(which);
  smartlist_free_all(which);
}

void count_failed_cert_ids(const char *list, int status_code) {
  smartlist_t *ids = smartlist_new();
  // DSR_HEX asks for decoded identities, the form in which the failure is recorded. No signing key
  // was named in this kind of request, hence the null second argument below.
  dir_split_resource_into_fingerprints(list, ids, nullptr, DSR_HEX);
  for (const char *id : smartlist_items<const char>(ids))
    authority_cert_dl_failed(id, nullptr, status_code);
  smartlist_free_all(ids);
}

// Here each entry names an identity together with a signing key, and the failure is counted for
// that exact pair.
void count_failed_cert_pairs(const char *list, int status_code) {
  smartlist_t *pairs = smartlist_new();
  dir_split_resource_into_fingerprint_pairs(list, pairs);
  for (const fp_pair_t *pair : smartlist_items<const fp_pair_t>(pairs))
    authority_cert_dl_failed(pair->first, pair->second, status_code);
  smartlist_free_all(pairs);
}

}  // namespace

void connection_dir_client_request_failed(dir_connection_t *conn) {
  const int purpose = conn->base_.purpose;
  const char *peer = connection_describe_peer(&conn->base_);
  // With constrained entries, marking one down could leave us with few or none to use. Onion
  // service requests are left out because their failure says little about the directory itself.
  if (!entry_list_is_constrained(get_options()) &&
      purpose != DIR_PURPOSE_UPLOAD_HSDESC &&
      purpose != DIR_PURPOSE_FETCH_HSDESC)
    router_set_status(conn->identity_digest, false);
  // Purposes without a case, such as descriptor uploads and onion service requests, need nothing
  // further here.
  switch (purpose) {
    case DIR_PURPOSE_FETCH_SERVERDESC:
    case DIR_PURPOSE_FETCH_EXTRAINFO:
      give_up_on_descriptors(conn);
      break;
    case DIR_PURPOSE_UPLOAD_VOTE:
    case DIR_PURPOSE_UPLOAD_SIGNATURES:
      log_warn(LD_DIR, "Failed to post %s to %s.",
               dir_conn_purpose_to_string(purpose), peer);
      break;
    case DIR_PURPOSE_FETCH_STATUS_VOTE:
      log_info(LD_DIR, "Giving up downloading votes from %s", peer);
      break;
    case DIR_PURPOSE_FETCH_DETACHED_SIGNATURES:
      log_info(LD_DIR, "Giving up downloading detached signatures from %s",
               peer);
      break;
    case DIR_PURPOSE_FETCH_CONSENSUS:
      // The resource is the flavor name. Without one there is no flavor to count against, and the
      // status 0 stands for a request that ended without an HTTP answer.
      if (conn->requested_resource)
        networkstatus_consensus_download_failed(0, conn->requested_resource);
      break;
    case DIR_PURPOSE_FETCH_CERTIFICATE:
      log_info(LD_DIR, "Giving up on certificate fetch from directory server "
                       "at %s; retrying",
               peer);
      // This both counts the failure for each certificate asked for and starts the downloads that
      // are due, so the retry does not wait for another event.
      connection_dir_download_cert_failed(conn, 0);
      break;
    case DIR_PURPOSE_FETCH_MICRODESC:
      log_info(LD_DIR, "Giving up on downloading microdescriptors from "
                       "directory server at %s; will retry",
               peer);
      break;
    default:
      break;
  }
}

void dir_routerdesc_download_failed(const smartlist_t *failed,
                                    int status_code, int router_purpose,
                                    bool was_extrainfo,
                                    bool descriptor_digests) {
  // Fingerprints do not lead to a download status here, so nothing is counted for them. For
  // bridges the list is handed on to be asked for again; for other routers the call has no effect.
  if (!descriptor_digests) {
    if (router_purpose == ROUTER_PURPOSE_BRIDGE) {
      vek_assert(!was_extrainfo);
      connection_dir_retry_bridges(failed);
    }
    return;
  }
  const time_t now = time(nullptr);
  // Both values are read once, so the whole batch is counted under the same time and the same
  // source of documents.
  const int from_authorities = dirclient_fetches_from_authorities(get_options());
  for (const char *item : smartlist_items<const char>(failed)) {
    char digest[DIGEST_LEN];
    // A malformed entry is logged and skipped, and the rest of the list is still counted.
    if (!decode_listed_digest(item, digest))
      continue;
    // The status is found by the binary digest, while the hexadecimal text is passed along to name
    // the item. Unknown descriptors have no status and are skipped.
    if (download_status_t *dls = routerdesc_dl_status(digest, was_extrainfo))
      download_status_increment_failure(dls, status_code, item,
                                        from_authorities, now);
  }
}

void dir_microdesc_download_failed(const smartlist_t *failed,
                                   int status_code, const char *dir_id) {
  const networkstatus_t *consensus =
      networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
  // A directory that delivered everything asked of it is not outdated.
  if (!consensus || smartlist_len(failed) == 0)
    return;
  microdesc_note_outdated_dirserver(dir_id);
  const time_t now = time(nullptr);
  const int from_authorities = dirclient_fetches_from_authorities(get_options());
  // Two digits per byte make 40 characters, plus the terminating NUL.
  char dir_hex[2 * DIGEST_LEN + 1];
  base16_encode(dir_hex, sizeof(dir_hex), dir_id, DIGEST_LEN);
  for (const char *digest : smartlist_items<const char>(failed)) {
    // The digest is looked up in the consensus fetched above. One that the current consensus no
    // longer lists yields null and is skipped, since nobody needs that microdescriptor any more.
    routerstatus_t *rs =
        router_get_mutable_consensus_status_by_descriptor_digest(consensus,
                                                                 digest);
    if (!rs)
      continue;
    char digest64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(digest64, digest);
    log_info(LD_DIR, "Failed to download md %s from %s", digest64, dir_hex);
    download_status_increment_failure(&rs->dl_status, status_code, digest64,
                                      from_authorities, now);
  }
}

void connection_dir_download_cert_failed(dir_connection_t *conn,
                                         int status_code) {
  vek_assert(conn->base_.purpose == DIR_PURPOSE_FETCH_CERTIFICATE);
  const char *resource = conn->requested_resource;
  if (!resource)
    return;
  // The two prefixes cannot be confused, as they differ in their third character. The offsets 3
  // and 6 are their lengths, so what remains is the bare list.
  if (dir_resource_starts_with(resource, "fp/"))
    count_failed_cert_ids(resource + 3, status_code);
  else if (dir_resource_starts_with(resource, "fp-sk/"))
    count_failed_cert_pairs(resource + 6, status_code);
  else
    log_warn(LD_DIR, "Don't know what to do with failure for cert fetch %s",
             escaped(resource));
  // This runs after the counting, so the new failures are taken into account when deciding which
  // certificates are due. It also runs when the resource had an unknown form.
  update_certificate_downloads(time(nullptr));
}

void connection_dir_retry_bridges(const smartlist_t *descs) {
  for (const char *item : smartlist_items<const char>(descs)) {
    char digest[DIGEST_LEN];
    // Entries that do not decode are logged and passed over, and each remaining bridge gets a
    // request of its own.
    if (decode_listed_digest(item, digest))
      retry_bridge_descriptor_fetch_directly(digest);
  }
}
