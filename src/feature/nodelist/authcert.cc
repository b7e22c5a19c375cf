// The certificate map, loading, the file and pruning. Fetching and the
// download bookkeeping are in authcert_fetch.cc.
#include "feature/nodelist/authcert.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/err/util_bug.h"

namespace {

// Maps an identity digest to its cert_list_t, which owns its certificates. Null until the first
// cert_list_get_or_create.
digestmap_t *trusted_dir_certs = nullptr;
// Set when a downloaded certificate is added or an old one is pruned; the flush writes nothing
// while it is false.
bool trusted_dir_servers_certs_changed = false;

// Certificates are superseded or expired for this long before they go.
constexpr time_t OLD_CERT_LIFETIME = 2 * 24 * 60 * 60;

const char *source_word(int source) {
  return source == TRUSTED_DIRS_CERTS_SRC_FROM_STORE ? "cached"
                                                     : "downloaded";
}

// The match is on the certificate's own digest, not its signing key, so a different certificate
// for the same signing key counts as new.
bool list_has_digest(const cert_list_t *cl, const char *digest) {
  for (auto *c : smartlist_items<authority_cert_t>(cl->certs)) {
    if (!memcmp(c->cache_info.signed_descriptor_digest, digest, DIGEST_LEN))
      return true;
  }
  return false;
}

// A duplicate: logged, counted as a failed download for the download
// sources, and freed.
void drop_duplicate(authority_cert_t *cert, int source,
                    const dir_server_t *ds) {
  log_info(LD_DIR, "Skipping %s certificate for %s that we already have.",
           source_word(source), ds ? ds->nickname : "an old or new authority");
  if (source != TRUSTED_DIRS_CERTS_SRC_FROM_STORE) {
    log_fn(authdir_mode(get_options()) ? LOG_WARN : LOG_INFO, LD_DIR,
           "Got a certificate for %s, but we already have it. "
           "Maybe they haven't updated it. Waiting for a while.",
           ds ? ds->nickname : "an old or new authority");
  }
  // The failure is booked against what was asked for: the identity alone, or the identity with the
  // signing key. CERT is freed last because the digests passed here are its own fields.
  if (source == TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST)
    authority_cert_dl_failed(cert->cache_info.identity_digest, nullptr, 404);
  else if (source == TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_SK_DIGEST)
    authority_cert_dl_failed(cert->cache_info.identity_digest,
                             cert->signing_key_digest, 404);
  authority_cert_free(cert);
}

// Takes a configured authority's address from a newer certificate.
void maybe_update_address(dir_server_t *ds, const authority_cert_t *cert) {
  // Without this test an older certificate, loaded after a newer one, could bring back a former
  // address.
  if (cert->cache_info.published_on <= ds->addr_current_at)
    return;
  if (!vek_addr_is_null(&cert->ipv4_addr) && cert->ipv4_dirport &&
      (vek_addr_compare(&cert->ipv4_addr, &ds->ipv4_addr, CMP_EXACT) ||
       cert->ipv4_dirport != ds->ipv4_dirport)) {
    log_notice(LD_DIR, "Updating address for directory authority %s from "
                       "%s:%u to %s:%u based on certificate.",
               ds->nickname, ds->address, unsigned(ds->ipv4_dirport),
               fmt_addr(&cert->ipv4_addr), unsigned(cert->ipv4_dirport));
    vek_addr_copy(&ds->ipv4_addr, &cert->ipv4_addr);
    ds->ipv4_dirport = cert->ipv4_dirport;
  }
  // Advances even when the address was unchanged or missing, so certificates published up to this
  // time are passed over from now on.
  ds->addr_current_at = cert->cache_info.published_on;
}

// Adds CERT (taken) from SOURCE. True when it was an authority's.
bool add_cert(authority_cert_t *cert, int source) {
  dir_server_t *ds =
      trusteddirserver_get_by_v3_auth_digest(cert->cache_info.identity_digest);
  log_debug(LD_DIR, "Parsed certificate for %s",
            ds ? ds->nickname : "unknown authority");
  // The list is made before the certificate is accepted, so a certificate that is then dropped can
  // leave an empty list in the map.
  cert_list_t *cl = cert_list_get_or_create(cert->cache_info.identity_digest);
  if (list_has_digest(cl, cert->cache_info.signed_descriptor_digest)) {
    drop_duplicate(cert, source, ds);
    return false;
  }
  const char *sk = hex_str(cert->signing_key_digest, DIGEST_LEN);
  if (ds) {
    log_info(LD_DIR, "Adding %s certificate for directory authority %s with "
                     "signing key %s", source_word(source), ds->nickname, sk);
  } else {
    const bool keep = we_want_to_fetch_unknown_auth_certs(get_options());
    log_info(LD_DIR, "%s %s certificate for unrecognized directory "
                     "authority with signing key %s",
             keep ? "Adding" : "Not adding", source_word(source), sk);
    if (!keep) {
      authority_cert_free(cert);
      return false;
    }
  }
  // From here the list owns CERT.
  smartlist_add(cl->certs, cert);
  if (ds)
    maybe_update_address(ds, cert);
  // A certificate from the store came out of the file, so it gives no reason to rewrite it.
  if (source != TRUSTED_DIRS_CERTS_SRC_FROM_STORE)
    trusted_dir_servers_certs_changed = true;
  // False even when an unrecognized authority's certificate was kept; the loader uses this to
  // decide whether the source directory is named.
  return ds != nullptr;
}

// Takes a void pointer because digestmap_free applies it to the map's values in authcert_free_all.
void cert_list_free_(void *p) {
  auto *cl = static_cast<cert_list_t *>(p);
  for (auto *c : smartlist_items<authority_cert_t>(cl->certs))
    authority_cert_free_(c);
  smartlist_free(cl->certs);
  digestmap_free(cl->dl_status_map, vek_free_);
  vek_free(cl);
}

// Whether CERT, followed by SUCCESSOR, goes at NOW: expired, or
// superseded, for more than two days.
bool cert_is_old(const authority_cert_t *cert,
                 const authority_cert_t *successor, time_t now) {
  // Both tests are strict, so at exactly two days a certificate stays. With now at day 10, one
  // that expired on day 7 goes (7 + 2 < 10), while an unexpired one whose successor was published
  // on day 8 stays (8 + 2 is not below 10).
  return cert->expires + OLD_CERT_LIFETIME < now ||
         successor->cache_info.published_on + OLD_CERT_LIFETIME < now;
}

void prune_list(cert_list_t *cl, time_t now) {
  // Oldest first, so the element after a certificate is its successor.
  smartlist_sort(cl->certs, [](const void **a, const void **b) {
    const auto *x = static_cast<const authority_cert_t *>(*a);
    const auto *y = static_cast<const authority_cert_t *>(*b);
    const time_t ta = x->cache_info.published_on;
    const time_t tb = y->cache_info.published_on;
    return ta < tb ? -1 : ta > tb ? 1 : 0;
  });
  // The last certificate has no successor and is not tested, so a nonempty list keeps its newest
  // even when that has expired. With unexpired certificates published on days 0, 10 and 20 and now
  // at day 21, the first goes (10 + 2 < 21) and the second stays (20 + 2 is not below 21).
  for (int i = 0; i + 1 < smartlist_len(cl->certs);) {
    auto *cert = static_cast<authority_cert_t *>(smartlist_get(cl->certs, i));
    auto *next =
        static_cast<authority_cert_t *>(smartlist_get(cl->certs, i + 1));
    // A successor dated in the future supersedes nothing yet, and by the sort order all later ones
    // lie in the future too.
    if (next->cache_info.published_on > now)
      break;
    if (!cert_is_old(cert, next, now)) {
      ++i;
      continue;
    }
    // After a removal i does not advance, because the successor has moved into slot i. Deleting in
    // order preserves the sorting that the loop relies on.
    smartlist_del_keeporder(cl->certs, i);
    authority_cert_free(cert);
    trusted_dir_servers_certs_changed = true;
  }
}

// Calls FN on every identity's list.
template <typename Fn>
void for_each_cert_list(Fn fn) {
  if (!trusted_dir_certs)
    return;
  // FN may remove certificates from a list, as prune_list does, but must not add or remove map
  // entries during the walk.
  for (digestmap_iter_t *it = digestmap_iter_init(trusted_dir_certs);
       !digestmap_iter_done(it);
       it = digestmap_iter_next(trusted_dir_certs, it)) {
    const char *id = nullptr;
    void *val = nullptr;
    digestmap_iter_get(it, &id, &val);
    fn(static_cast<cert_list_t *>(val));
  }
}

}  // namespace

digestmap_t *authcert_map(void) { return trusted_dir_certs; }

cert_list_t *cert_list_get(const char *id_digest) {
  if (!trusted_dir_certs)
    return nullptr;
  return static_cast<cert_list_t *>(
      digestmap_get(trusted_dir_certs, id_digest));
}

download_status_t authcert_new_dl_status(void) {
  download_status_t dls{};
  dls.schedule = DL_SCHED_CONSENSUS;
  dls.want_authority = DL_WANT_ANY_DIRSERVER;
  dls.increment_on = DL_SCHED_INCREMENT_FAILURE;
  download_status_reset(&dls);
  return dls;
}

// The map keeps ownership of the list, so callers must not free it.
cert_list_t *cert_list_get_or_create(const char *id_digest) {
  if (!trusted_dir_certs)
    trusted_dir_certs = digestmap_new();
  cert_list_t *cl = cert_list_get(id_digest);
  if (!cl) {
    cl = static_cast<cert_list_t *>(vek_malloc_zero(sizeof(cert_list_t)));
    cl->dl_status_by_id = authcert_new_dl_status();
    cl->certs = smartlist_new();
    digestmap_set(trusted_dir_certs, id_digest, cl);
  }
  return cl;
}

int trusted_dirs_reload_certs(void) {
  char *filename = get_cachedir_fname("cached-certs");
  char *contents = read_file_to_str(filename, READ_FILE_MISSING_OK | READ_FILE_BINARY, nullptr);
  vek_free(filename);
  // No contents counts as success, so a first start without the file gives 0.
  if (!contents)
    return 0;
  // Loading from the store leaves the changed flag alone, so the flush requested here writes only
  // if an earlier change is pending.
  const int r = trusted_dirs_load_certs_from_string(
      contents, TRUSTED_DIRS_CERTS_SRC_FROM_STORE, 1, nullptr);
  vek_free(contents);
  return r;
}

int trusted_dirs_load_certs_from_string(const char *contents, int source,
                                        int flush, const char *source_dir) {
  int failure = 0;
  bool added_trusted = false;
  const char *s = contents;
  while (*s) {
    const char *eos = nullptr;
    authority_cert_t *cert = authority_cert_parse_from_string(s, 0, &eos);
    // Parsing stops at the first bad certificate. Those added before it stay in the map and are
    // still flushed and announced below.
    if (!cert) {
      failure = -1;
      break;
    }
    added_trusted |= add_cert(cert, source);
    s = eos;
  }
  if (flush)
    trusted_dirs_flush_certs_to_disk();
  // The call is made even after a failure, since some certificates may have been added. The
  // directory is named only when everything parsed and at least one new certificate was a
  // configured authority's, so one that served bad or only duplicate certificates gets no credit.
  networkstatus_note_certs_arrived(failure == 0 && added_trusted ? source_dir
                                                                 : nullptr);
  return failure;
}

void trusted_dirs_flush_certs_to_disk(void) {
  if (!trusted_dir_servers_certs_changed || !trusted_dir_certs)
    return;
  smartlist_t *chunks = smartlist_new();
  for_each_cert_list([chunks](cert_list_t *cl) {
    for (auto *c : smartlist_items<authority_cert_t>(cl->certs)) {
      // The chunks borrow the certificate bodies, so no certificate may be freed before the write,
      // and afterwards only the chunk structs and the list are released.
      auto *chunk =
          static_cast<sized_chunk_t *>(vek_malloc(sizeof(sized_chunk_t)));
      chunk->bytes = c->cache_info.signed_descriptor_body;
      chunk->len = c->cache_info.signed_descriptor_len;
      smartlist_add(chunks, chunk);
    }
  });
  char *filename = get_cachedir_fname("cached-certs");
  if (write_chunks_to_file(filename, chunks, 1, 0) < 0)
    log_warn(LD_FS, "Error writing certificates to disk.");
  vek_free(filename);
  for (auto *chunk : smartlist_items<sized_chunk_t>(chunks))
    vek_free(chunk);
  smartlist_free(chunks);
  trusted_dir_servers_certs_changed = false;
}

void trusted_dirs_remove_old_certs(void) {
  // One clock reading serves all lists; the flush after pruning writes only if the changed flag is
  // set.
  const time_t now = time(nullptr);
  for_each_cert_list([now](cert_list_t *cl) { prune_list(cl, now); });
  trusted_dirs_flush_certs_to_disk();
}

authority_cert_t *authority_cert_get_newest_by_id(const char *id_digest) {
  cert_list_t *cl = cert_list_get(id_digest);
  if (!cl)
    return nullptr;
  authority_cert_t *best = nullptr;
  for (auto *c : smartlist_items<authority_cert_t>(cl->certs)) {
    // The comparison is strict, so among equal publication times the first in the list wins. An
    // empty list gives null.
    if (!best || c->cache_info.published_on > best->cache_info.published_on)
      best = c;
  }
  return best;
}

authority_cert_t *authority_cert_get_by_sk_digest(const char *sk_digest) {
  // This process's own certificates come first and win over a map entry with the same signing key.
  for (authority_cert_t *own :
       {get_my_v3_authority_cert(), get_my_v3_legacy_cert()}) {
    if (own && !memcmp(own->signing_key_digest, sk_digest, DIGEST_LEN))
      return own;
  }
  authority_cert_t *found = nullptr;
  for_each_cert_list([&found, sk_digest](cert_list_t *cl) {
    for (auto *c : smartlist_items<authority_cert_t>(cl->certs)) {
      // The walk cannot be ended from inside the lambda, so testing found keeps the first match
      // from being replaced.
      if (!found && !memcmp(c->signing_key_digest, sk_digest, DIGEST_LEN))
        found = c;
    }
  });
  return found;
}

authority_cert_t *authority_cert_get_by_digests(const char *id_digest,
                                                const char *sk_digest) {
  cert_list_t *cl = cert_list_get(id_digest);
  if (!cl)
    return nullptr;
  // Only this identity's list is searched; unlike authority_cert_get_by_sk_digest, it does not
  // consult the process's own certificates.
  for (auto *c : smartlist_items<authority_cert_t>(cl->certs)) {
    if (!memcmp(c->signing_key_digest, sk_digest, DIGEST_LEN))
      return c;
  }
  return nullptr;
}

void authority_cert_get_all(smartlist_t *certs_out) {
  vek_assert(certs_out);
  // The pointers appended are borrowed: a later prune or authcert_free_all may free the
  // certificates behind them.
  for_each_cert_list(
      [certs_out](cert_list_t *cl) { smartlist_add_all(certs_out, cl->certs); });
}

// Releases the body and both keys along with the certificate, which must already be out of any
// list still in use.
void authority_cert_free_(authority_cert_t *cert) {
  if (!cert)
    return;
  vek_free(cert->cache_info.signed_descriptor_body);
  crypto_pk_free(cert->signing_key);
  crypto_pk_free(cert->identity_key);
  vek_free(cert);
}

void authcert_free_all(void) {
  digestmap_free(trusted_dir_certs, cert_list_free_);
  trusted_dir_servers_certs_changed = false;
}
