// Spool items: building them from request keys, finding their documents,
// pruning, and refilling a draining output from them.
#include <climits>
#include <cstring>

#include "core/mainloop/connection.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/spooled_resource.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dircommon/directory.h"
#include "feature/stats/geoip_stats.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "feature/relay/router.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

// Turns a directory request into a list of small items and streams the documents behind them as
// the output drains. An eager item holds only a digest and is looked up again whenever its body is
// needed, so a descriptor that disappears in between is skipped. A chunked item holds a counted
// reference and an offset instead. Items are built first, then pruned and measured, and
// connection_dirserv_flushed_some sends from the end of the list until it is empty. The call that
// empties it also ends the compressed stream.
spooled_resource_t *spooled_resource_new(dir_spool_source_t source,
                                         const uint8_t *digest,
                                         size_t digestlen) {
  // A stored entry needs a reference and a mapped body, which a digest cannot give, so this kind
  // has to come from spooled_resource_new_from_cache_entry.
  if (source == SPOOL_CONSENSUS_CACHE_ENTRY)
    vek_assert_unreached();
  vek_assert(digestlen <= sizeof(spooled_resource_t::digest));
  // Zeroed memory leaves the entry pointer null, which spooled_resource_free_ relies on, and pads
  // a 20-byte key with zeros up to the 32-byte field.
  auto *spooled = static_cast<spooled_resource_t *>(
      vek_malloc_zero(sizeof(spooled_resource_t)));
  spooled->spool_eagerly = 1;
  spooled->source_kind = source;
  if (digest)
    memcpy(spooled->digest, digest, digestlen);
  return spooled;
}

spooled_resource_t *spooled_resource_new_from_cache_entry(
    consensus_cache_entry_t *entry) {
  auto *spooled = static_cast<spooled_resource_t *>(
      vek_malloc_zero(sizeof(spooled_resource_t)));
  spooled->spool_eagerly = 0;
  spooled->source_kind = SPOOL_CONSENSUS_CACHE_ENTRY;
  // The reference comes before the body because entry_body is valid only while it is held; the
  // failure path below gives it back through spooled_resource_free_.
  consensus_cache_entry_incref(entry);
  spooled->consensus_cache_entry = entry;
  if (consensus_cache_entry_get_body(entry, &spooled->entry_body,
                                     &spooled->entry_len) < 0) {
    spooled_resource_free_(spooled);
    return nullptr;
  }
  return spooled;
}

void spooled_resource_free_(spooled_resource_t *spooled) {
  if (!spooled)
    return;
  if (spooled->consensus_cache_entry)
    consensus_cache_entry_decref(spooled->consensus_cache_entry);
  vek_free(spooled);
}

namespace {

const char *key_of(const spooled_resource_t *spooled) {
  return reinterpret_cast<const char *>(spooled->digest);
}

// The signed descriptor or extra-info document an eager item of kinds 1
// to 4 names, or null.
const signed_descriptor_t *spooled_descriptor(
    const spooled_resource_t *spooled) {
  const char *key = key_of(spooled);
  switch (spooled->source_kind) {
    case SPOOL_SERVER_BY_DIGEST:
      return router_get_by_descriptor_digest(key);
    case SPOOL_SERVER_BY_FP: {
      // Our own fingerprint is answered from the descriptor we hold for ourselves, so the result
      // does not depend on the router list containing us.
      const routerinfo_t *ri = router_digest_is_me(key)
                                   ? router_get_my_routerinfo()
                                   : router_get_by_id_digest(key);
      return ri ? &ri->cache_info : nullptr;
    }
    case SPOOL_EXTRA_BY_DIGEST: {
      const extrainfo_t *ei = extrainfo_get_by_descriptor_digest(key);
      return ei ? &ei->cache_info : nullptr;
    }
    case SPOOL_EXTRA_BY_FP: {
      // A fingerprint takes two steps here: identity to router descriptor, then the extra-info
      // digest which that descriptor names. Either step can fail and gives null.
      const routerinfo_t *ri = router_get_by_id_digest(key);
      if (!ri)
        return nullptr;
      const extrainfo_t *ei =
          extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest);
      return ei ? &ei->cache_info : nullptr;
    }
    default:
      return nullptr;
  }
}

}  // namespace

int spooled_resource_lookup_body(const spooled_resource_t *spooled,
                                 bool conn_is_encrypted,
                                 const uint8_t **body_out, size_t *size_out,
                                 time_t *published_out) {
  vek_assert(spooled->spool_eagerly == 1);
  if (spooled->source_kind == SPOOL_MICRODESC) {
    const microdesc_t *md =
        microdesc_cache_lookup_by_digest256(nullptr, key_of(spooled));
    if (!md || !md->body)
      return -1;
    *body_out = reinterpret_cast<const uint8_t *>(md->body);
    *size_out = md->bodylen;
    // No publication time is given for a microdescriptor; TIME_MAX keeps it from falling below the
    // cutoff when the spool is pruned.
    if (published_out)
      *published_out = TIME_MAX;
    return 0;
  }
  // The range test works because kinds 1 to 4 are contiguous; renumbering the enum would break it.
  if (spooled->source_kind < SPOOL_SERVER_BY_DIGEST ||
      spooled->source_kind > SPOOL_EXTRA_BY_FP) {
    vek_assert_nonfatal_unreached();
    return -1;
  }
  const signed_descriptor_t *sd = spooled_descriptor(spooled);
  // The test for clear-text sending sits in the lookup, so it applies both when the spool is
  // pruned and when an item is sent. Missing and withheld documents give the same -1, so callers
  // cannot tell them apart.
  if (!sd || (!conn_is_encrypted && !sd->send_unencrypted))
    return -1;
  const char *body = signed_descriptor_get_body(sd);
  if (!body)
    return -1;
  *body_out = reinterpret_cast<const uint8_t *>(body);
  *size_out = sd->signed_descriptor_len;
  if (published_out)
    *published_out = sd->published_on;
  return 0;
}

int dir_split_resource_into_spoolable(const char *resource,
                                      dir_spool_source_t source,
                                      smartlist_t *spool_out,
                                      int *compressed_out, int flags) {
  vek_assert(flags & (DSR_HEX | DSR_BASE64));
  smartlist_t *digests = smartlist_new();
  int r = dir_split_resource_into_fingerprints(resource, digests,
                                               compressed_out, flags);
  // Must match what the split decoded: 32 bytes with DSR_DIGEST256, otherwise 20. Too large a
  // value would make spooled_resource_new read past the digest.
  size_t digestlen = (flags & DSR_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
  for (char *digest : smartlist_items<char>(digests)) {
    smartlist_add(spool_out,
                  spooled_resource_new(
                      source, reinterpret_cast<const uint8_t *>(digest),
                      digestlen));
  }
  smartlist_free_all(digests);
  return r;
}

int dirserv_get_routerdesc_spool(smartlist_t *spool_out, const char *key,
                                 dir_spool_source_t source,
                                 bool conn_is_encrypted,
                                 const char **msg_out) {
  *msg_out = nullptr;
  // The key stored here is an identity digest, so for "all" and "authority" SOURCE has to be a
  // by-fingerprint kind, 2 or 4.
  const auto spool_identity = [&](const routerinfo_t *ri) {
    smartlist_add(spool_out,
                  spooled_resource_new(source,
                                       reinterpret_cast<const uint8_t *>(
                                           ri->cache_info.identity_digest),
                                       DIGEST_LEN));
  };
  if (!strcmp(key, "all")) {
    const routerlist_t *rl = router_get_routerlist();
    for (const routerinfo_t *ri : smartlist_items<routerinfo_t>(rl->routers))
      spool_identity(ri);
    // "all" is everything we would hand out in the clear anyway.
    if (smartlist_len(spool_out))
      conn_is_encrypted = false;
  } else if (!strcmp(key, "authority")) {
    if (const routerinfo_t *ri = router_get_my_routerinfo())
      spool_identity(ri);
  } else if (!strncmp(key, "d/", 2) || !strncmp(key, "fp/", 3)) {
    // Skips the prefix, so "fp/ABCD" leaves "ABCD". A request that yields no digests ends in the
    // empty-spool answer below.
    key += (key[0] == 'd') ? 2 : 3;
    dir_split_resource_into_spoolable(key, source, spool_out, nullptr,
                                      DSR_HEX | DSR_SORT_UNIQ);
  } else {
    *msg_out = "Not found";
    return -1;
  }

  if (!conn_is_encrypted) {
    // Tries each lookup as an unencrypted connection would. The list holds plain pointers, so a
    // rejected item is freed before the predicate returns true to remove it.
    smartlist_del_keeporder_if<spooled_resource_t>(
        spool_out, [](spooled_resource_t *spooled) {
          const uint8_t *body;
          size_t size;
          if (spooled_resource_lookup_body(spooled, false, &body, &size,
                                           nullptr) == 0)
            return false;
          spooled_resource_free_(spooled);
          return true;
        });
  }
  // When the lookups above were skipped, success means only that there are items; missing
  // documents are dropped later by dirserv_spool_remove_missing_and_guess_size.
  if (!smartlist_len(spool_out)) {
    *msg_out = "Servers unavailable";
    return -1;
  }
  return 0;
}

void dirserv_spool_remove_missing_and_guess_size(dir_connection_t *conn,
                                                 time_t cutoff,
                                                 bool compressed,
                                                 size_t *size_out,
                                                 int *n_expired_out) {
  if (BUG(!conn))
    return;
  size_t total = 0;
  int n_expired = 0;
  if (conn->spool) {
    const bool encrypted = connection_dir_is_encrypted(conn);
    smartlist_del_keeporder_if<spooled_resource_t>(
        conn->spool, [&](spooled_resource_t *spooled) {
          // Stands for no known time, so a stored entry whose valid-after time cannot be read does
          // not count as expired.
          time_t published = TIME_MAX;
          size_t size = 0;
          if (spooled->spool_eagerly) {
            const uint8_t *body;
            // A failed lookup sets size to 0, which is taken as missing below. Otherwise
            // compression is guessed to halve the document, so 3001 bytes count as 1500.
            if (spooled_resource_lookup_body(spooled, encrypted, &body, &size,
                                             &published) < 0)
              size = 0;
            else if (compressed)
              size /= 2;
          } else {
            time_t valid_after;
            if (consensus_cache_entry_get_valid_after(
                    spooled->consensus_cache_entry, &valid_after) == 0)
              published = valid_after;
            size = spooled->entry_len;
          }
          // A missing eager item still has TIME_MAX here, because a failed lookup returns before
          // writing the time; it is dropped without being counted as expired.
          if (published < cutoff) {
            ++n_expired;
          } else if (size != 0) {
            total += size;
            return false;
          }
          spooled_resource_free_(spooled);
          return true;
        });
  }
  if (size_out)
    *size_out = total;
  if (n_expired_out)
    *n_expired_out = n_expired;
}

namespace {

// Adds LEN bytes of DATA to CONN's output, through its compressor if any
// (never finishing the stream).
void spool_add(dir_connection_t *conn, const uint8_t *data, size_t len) {
  connection_dir_buf_add(reinterpret_cast<const char *>(data), len, conn, 0);
}

// Sends what SPOOLED has next: 1 when it is done, 0 when more of it
// remains, -1 on an inconsistent item.
int spooled_resource_flush_some(spooled_resource_t *spooled,
                                dir_connection_t *conn) {
  if (spooled->spool_eagerly) {
    const uint8_t *body;
    size_t size;
    // Looked up afresh because the document may have gone since the spool was built. An item that
    // no longer resolves counts as done, and the response goes on without it.
    if (spooled_resource_lookup_body(spooled, connection_dir_is_encrypted(conn),
                                     &body, &size, nullptr) == 0 &&
        size != 0)
      spool_add(conn, body, size);
    return 1;
  }
  // An offset past the end would make the unsigned subtraction below wrap to a huge length; an
  // offset equal to the end is accepted.
  if (BUG(spooled->cached_dir_offset > spooled->entry_len))
    return -1;
  size_t remaining = spooled->entry_len - spooled->cached_dir_offset;
  // A 20000-byte entry goes out as 8192, 8192 and 3616 bytes; the function returns 0 after the
  // first two chunks and 1 after the third.
  size_t chunk = remaining < DIRSERV_CACHED_DIR_CHUNK_SIZE
                     ? remaining
                     : DIRSERV_CACHED_DIR_CHUNK_SIZE;
  spool_add(conn, spooled->entry_body + spooled->cached_dir_offset, chunk);
  spooled->cached_dir_offset += chunk;
  return spooled->cached_dir_offset < spooled->entry_len ? 0 : 1;
}

}  // namespace

namespace {

// The network status CONN carried has gone out: its client counts in the
// statistics by country, unless it speaks an obsolete flow-control form.
void count_network_status_client(dir_connection_t *conn) {
  vek_addr_t addr;
  if (!connection_dir_used_obsolete_sendme(conn) && conn->base_.address &&
      vek_addr_parse(&addr, conn->base_.address) >= 0)
    geoip_note_client_seen(GEOIP_CLIENT_NETWORKSTATUS, &addr, nullptr,
                           time(nullptr));
  // The response is counted and the flag cleared even when the address was not usable, so the same
  // response is not counted twice.
  geoip_note_ns_response(GEOIP_SUCCESS);
  conn->should_count_geo_when_finished = 0;
}

}  // namespace

int connection_dirserv_flushed_some(dir_connection_t *conn) {
  vek_assert(conn->base_.state == DIR_CONN_STATE_SERVER_WRITING);
  if (!conn->spool)
    return 0;
  // The level is checked before each item, so small documents are batched, while one large eager
  // document may overshoot the minimum but is followed by nothing more in this call.
  while (buf_datalen(conn->base_.outbuf) < DIRSERV_BUFFER_MIN &&
         smartlist_len(conn->spool)) {
    // Taking items from the end makes removal cheap; documents therefore leave in the reverse of
    // list order.
    auto *spooled = static_cast<spooled_resource_t *>(
        smartlist_get(conn->spool, smartlist_len(conn->spool) - 1));
    int r = spooled_resource_flush_some(spooled, conn);
    if (r < 0)
      return -1;
    // The entry stays in last place with its offset moved on, and the next call resumes there.
    if (r == 0)
      return 0;
    vek_assert(smartlist_pop_last(conn->spool) == spooled);
    spooled_resource_free(spooled);
  }
  if (smartlist_len(conn->spool))
    return 0;
  smartlist_free(conn->spool);
  if (conn->compress_state) {
    // Adding zero bytes with a final 1 ends the stream and brings out what the compressor still
    // holds, so the state may be freed only afterwards.
    connection_buf_add_compress("", 0, conn, 1);
    vek_compress_free(conn->compress_state);
  }
  if (conn->should_count_geo_when_finished)
    count_network_status_client(conn);
  return 0;
}

void dir_conn_clear_spool(dir_connection_t *conn) {
  if (!conn || !conn->spool)
    return;
  // Unsent chunked items still hold entry references, so each item goes through
  // spooled_resource_free_ and not a plain free.
  smartlist_free_each<spooled_resource_t>(conn->spool, spooled_resource_free_);
}
