// The GET handlers of documents sent from the local stores: authority
// certificates, router descriptors, extra-info documents and
// microdescriptors.
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "feature/dirauth/authmode.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircache/spooled_resource.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dircommon/fp_pair.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Appends to CERTS the certificates "/vek/keys/" URL asks for. -1 for an
// URL of no known form.
int collect_requested_certs(const char *url, smartlist_t *certs) {
  // The certificates are added as borrowed pointers; the caller frees the list alone. One that is
  // not held is left out without an error, so a partly known request still succeeds.
  if (!strcmp(url, "/vek/keys/all")) {
    authority_cert_get_all(certs);
    return 0;
  }
  if (!strcmp(url, "/vek/keys/authority")) {
    if (authority_cert_t *cert = get_my_v3_authority_cert())
      smartlist_add(certs, cert);
    return 0;
  }
  using lookup_fn = authority_cert_t *(*)(const char *);
  // The "fp" and "sk" forms differ only in the lookup function, so each branch just picks one and
  // both share the loop at the end.
  const char *list = nullptr;
  lookup_fn lookup = nullptr;
  // The 13 compared characters include the final slash, so "/vek/keys/fp-sk/" does not match here
  // and reaches its own branch.
  if (!strncmp(url, "/vek/keys/fp/", 13)) {
    list = url + 13;
    lookup = authority_cert_get_newest_by_id;
  } else if (!strncmp(url, "/vek/keys/sk/", 13)) {
    list = url + 13;
    lookup = authority_cert_get_by_sk_digest;
  } else if (!strncmp(url, "/vek/keys/fp-sk/", 16)) {
    smartlist_t *pairs = smartlist_new();
    dir_split_resource_into_fingerprint_pairs(url + 16, pairs);
    for (fp_pair_t *pair : smartlist_items<fp_pair_t>(pairs)) {
      if (authority_cert_t *c =
              authority_cert_get_by_digests(pair->first, pair->second))
        smartlist_add(certs, c);
    }
    smartlist_free_all(pairs);
    return 0;
  } else {
    return -1;
  }
  smartlist_t *digests = smartlist_new();
  dir_split_resource_into_fingerprints(list, digests, nullptr,
                                       DSR_HEX | DSR_SORT_UNIQ);
  for (const char *digest : smartlist_items<const char>(digests)) {
    if (authority_cert_t *c = lookup(digest))
      smartlist_add(certs, c);
  }
  // Frees the decoded digests too; CERTS holds certificates and no pointer into this list.
  smartlist_free_all(digests);
  return 0;
}

// Headers, a streaming compressor when METHOD asks for one, and the first
// fill of the output from the spool.
void start_spooled_response(dir_connection_t *conn, compress_method_t method,
                            long lifetime) {
  // The order matters: the headers go out uncompressed, the compressor is set up next, and only
  // then does the first fill queue body bytes.
  write_http_response_headers(conn, -1, method, lifetime);
  dirserv_start_compressing(conn, method);
  if (connection_dirserv_flushed_some(conn))
    vek_assert_nonfatal_unreached();
}

// A spool of about SIZE bytes: 503 when we have been writing too much
// lately, else the spooled answer. 0.
int answer_spooled_or_busy(dir_connection_t *conn, compress_method_t method,
                           size_t size, long lifetime) {
  // Checked before any header is written, so that the 503 can still take the place of the answer.
  if (dirserv_write_is_low(conn, size)) {
    log_info(LD_DIRSERV,
             "Client asked for server descriptors, but we've been writing too "
             "many bytes lately. Sending 503 Dir busy.");
    return write_short_http_response_instead(
        conn, 503, "Directory busy, try again later");
  }
  start_spooled_response(conn, method, lifetime);
  return 0;
}

// Counts the bridge descriptors of SPOOL (items by identity) as served.
void note_bridge_descs_served(const smartlist_t *spool) {
  for (const spooled_resource_t *item :
       smartlist_items<const spooled_resource_t>(spool)) {
    const char *id = reinterpret_cast<const char *>(item->digest);
    const routerinfo_t *ri = router_get_by_id_digest(id);
    if (ri && ri->purpose == ROUTER_PURPOSE_BRIDGE)
      rep_hist_note_desc_served(id);
  }
}

}  // namespace

// Unlike the other handlers here, this one uses no spool: it collects the certificates, filters
// them by age, adds up their size and queues the whole body at once. Each exit must free the list
// with smartlist_free, which leaves the certificates themselves alone.
int handle_get_keys(dir_connection_t *conn, const get_handler_args_t *args) {
  smartlist_t *certs = smartlist_new();
  if (collect_requested_certs(args->url, certs) < 0) {
    write_short_http_response(conn, 400, "Bad request");
    smartlist_free(certs);
    return 0;
  }
  if (!smartlist_len(certs)) {
    write_short_http_response(conn, 404, "Not found");
    smartlist_free(certs);
    return 0;
  }
  // A certificate published exactly at if_modified_since is kept. With certificates from 100 and
  // 200 and a limit of 150, only the second is sent. The list is tested for emptiness before and
  // after this step, which separates 404 (none held) from 304 (none recent enough).
  smartlist_del_keeporder_if<authority_cert_t>(
      certs, [args](authority_cert_t *c) {
        return c->cache_info.published_on < args->if_modified_since;
      });
  if (!smartlist_len(certs)) {
    write_short_http_response(conn, 304, "Not modified");
    smartlist_free(certs);
    return 0;
  }
  const compress_method_t method =
      srv_meth_pref_streaming_first(args->compression_supported);
  size_t len = 0;
  for (authority_cert_t *c : smartlist_items<authority_cert_t>(certs))
    len += c->cache_info.signed_descriptor_len;
  // The compressed size is not known yet, so half the plain size serves as the estimate: 40000
  // bytes of certificates are checked as 20000.
  if (dirserv_write_is_low(conn, method != NO_METHOD ? len / 2 : len)) {
    write_short_http_response(conn, 503, "Directory busy, try again later");
    smartlist_free(certs);
    return 0;
  }
  // A plain body has exactly the summed length, so it can be announced; a compressed one is
  // produced while sending, hence -1.
  write_http_response_headers(conn, method == NO_METHOD ? long(len) : -1,
                              method, FULL_DIR_CACHE_LIFETIME);
  dirserv_start_compressing(conn, method);
  const int n = smartlist_len(certs);
  // Runs by index because the last chunk must be marked as such, so that the compressed stream is
  // finished. The list is not empty here, so exactly one chunk carries the mark.
  for (int i = 0; i < n; ++i) {
    auto *c = static_cast<authority_cert_t *>(smartlist_get(certs, i));
    connection_dir_buf_add(c->cache_info.signed_descriptor_body,
                           c->cache_info.signed_descriptor_len, conn,
                           i == n - 1);
  }
  // The whole body has been queued, so no later refill needs the compressor.
  vek_compress_free(conn->compress_state);
  smartlist_free(certs);
  return 0;
}

int handle_get_microdesc(dir_connection_t *conn,
                         const get_handler_args_t *args) {
  conn->spool = smartlist_new();
  // The URL must already be known to start with "/vek/micro/d/", since the offset is applied
  // without a check.
  dir_split_resource_into_spoolable(args->url + strlen("/vek/micro/d/"),
                                    SPOOL_MICRODESC, conn->spool, nullptr,
                                    DSR_DIGEST256 | DSR_BASE64 | DSR_SORT_UNIQ);
  const compress_method_t method =
      srv_meth_pref_streaming_first(args->compression_supported);
  size_t size = 0;
  // No age limit and no counter of expired items are passed, so an empty spool has a single
  // answer, 404.
  dirserv_spool_remove_missing_and_guess_size(conn, 0, method != NO_METHOD,
                                              &size, nullptr);
  if (!smartlist_len(conn->spool))
    return write_short_http_response_instead(conn, 404, "Not found");
  return answer_spooled_or_busy(conn, method, size, MICRODESC_CACHE_LIFETIME);
}

int handle_get_descriptor(dir_connection_t *conn,
                          const get_handler_args_t *args) {
  const or_options_t *options = get_options();
  const bool is_extra = !strncmp(args->url, "/vek/extra/", 11);
  // Bridges keep extra-info documents to themselves, without a word.
  if (is_extra && (options->BridgeAuthoritativeDir || options->BridgeRelay))
    return 0;
  // "/vek/extra/" is 11 characters long and "/vek/server/" is 12; a URL that is not the first is
  // taken to be the second. "/vek/server/d/X" leaves the key "d/X" and selects
  // SPOOL_SERVER_BY_DIGEST, while a key without "d/", such as "all", selects the variant by
  // fingerprint.
  const char *key = args->url + (is_extra ? 11 : 12);
  const bool by_digest = !strncmp(key, "d/", 2);
  dir_spool_source_t source;
  if (is_extra)
    source = by_digest ? SPOOL_EXTRA_BY_DIGEST : SPOOL_EXTRA_BY_FP;
  else
    source = by_digest ? SPOOL_SERVER_BY_DIGEST : SPOOL_SERVER_BY_FP;
  // A digest names one exact document, whose age does not matter; the other forms are limited to
  // descriptors from the last 86400 seconds, one day.
  const time_t cutoff = by_digest ? 0 : time(nullptr) - 86400;

  const compress_method_t method =
      srv_meth_pref_streaming_first(args->compression_supported);
  conn->spool = smartlist_new();
  const char *msg = nullptr;
  int r = dirserv_get_routerdesc_spool(conn->spool, key, source,
                                       connection_dir_is_encrypted(conn),
                                       &msg);
  // "all" has a fixed lifetime, a single spooled item has the descriptor lifetime, and other lists
  // keep 0. The items are counted before missing ones are removed, so a request for two with one
  // missing still gets 0.
  long lifetime = 0;
  if (!strncmp(key, "all", 3))
    lifetime = FULL_DIR_CACHE_LIFETIME;
  else if (smartlist_len(conn->spool) == 1)
    lifetime = ROUTERDESC_CACHE_LIFETIME;
  size_t size = 0;
  dirserv_spool_remove_missing_and_guess_size(conn, cutoff, method != NO_METHOD,
                                              &size, nullptr);
  // Only a spool filled by fingerprint holds identities in its digest field, which the lookup by
  // identity needs. It runs after the removal above so that missing descriptors are not counted.
  if (source == SPOOL_SERVER_BY_FP && authdir_mode_bridge(options))
    note_bridge_descs_served(conn->spool);
  // A message set while the spool was filled takes precedence over the plain "Not found". An
  // estimated size of 0 is treated like an empty spool.
  if (r < 0 || size == 0 || !smartlist_len(conn->spool))
    return write_short_http_response_instead(conn, 404,
                                             msg ? msg : "Not found");
  return answer_spooled_or_busy(conn, method, size, lifetime);
}
