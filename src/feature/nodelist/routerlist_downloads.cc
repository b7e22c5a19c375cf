// Descriptor downloads: which router descriptors, microdescriptors and
// extra-info documents the consensus names that are missing and worth
// fetching, leaving out those already being fetched or waiting out a
// retry delay, cut into requests of bounded size for the directory client.
#include <algorithm>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop_periodic.h"
#include "core/or/conn_type.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dirclient_modes.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircommon/directory.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/routerstore.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Time of the last batch launch_descriptor_downloads sent; zero means none since the start or
// since router_reset_descriptor_download_failures. Router descriptors and microdescriptors share
// it, so a batch of one kind also makes a small batch of the other wait. Extra-info requests
// neither read nor set it.
time_t last_descriptor_download_attempted = 0;

// Below this many missing documents a client with enough directory
// information waits, so that it sends fewer, larger requests.
constexpr int MAX_DL_TO_DELAY = 16;
// Documents per request: at most this many through a BEGIN_DIR tunnel
// (nobody sees the URL length), at least the smaller of the minimum and n.
constexpr int MAX_DL_PER_REQUEST_TUNNELLED = 500;
constexpr int MAX_MICRODESC_DL_PER_REQUEST = 90;
// At 40 hex characters per digest, 96 digests and their separators take 96 * 40 + 95 = 3935
// characters. Extra-info requests use this cap too, since their digests are written the same way.
constexpr int MAX_ROUTERDESC_DL_PER_REQUEST = 96;
constexpr int MIN_DL_PER_REQUEST = 32;
// Requests a download is cut into at least (when the sizes allow).
constexpr int MIN_REQUESTS = 3;

// The marker value of the maps of pending downloads.
char pending_marker = 1;

// The resource naming DIGESTS [LO, HI): "d/", the digests, ".z".
std::string descriptor_resource(const smartlist_t *digests, int lo, int hi,
                                bool microdescs) {
  // Two router descriptor digests give "d/", 40 hex digits, "+", 40 hex digits, ".z". The text
  // must stay readable to list_pending_downloads, which splits the same kind of resource back into
  // digests to learn what is in flight.
  std::string resource = "d/";
  for (int i = lo; i < hi; ++i) {
    const char *digest = static_cast<const char *>(smartlist_get(digests, i));
    // Base64 text can itself contain "+", so microdescriptor digests are joined by "-", while hex
    // digests can use "+".
    if (i > lo)
      resource += microdescs ? "-" : "+";
    if (microdescs) {
      char b64[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(b64, digest);
      resource += b64;
    } else {
      char hex[2 * DIGEST_LEN + 1];
      base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
      resource += hex;
    }
  }
  return resource + ".z";
}

void launch_descriptor_request(const routerstatus_t *source, int purpose,
                               const smartlist_t *digests, int lo, int hi,
                               int pds_flags) {
  // Callers step through the list in fixed strides and pass lo + per as the end, which may lie
  // past the last digest. Clamping here cuts the final request to what is left, and an empty range
  // sends nothing.
  lo = std::max(lo, 0);
  hi = std::min(hi, smartlist_len(digests));
  if (hi <= lo)
    return;
  const std::string resource = descriptor_resource(
      digests, lo, hi, purpose == DIR_PURPOSE_FETCH_MICRODESC);
  // A given source is asked directly, and then pds_flags has no effect, since the flags only steer
  // the choice of a directory server below.
  if (source) {
    directory_request_t *req = directory_request_new(uint8_t(purpose));
    directory_request_set_routerstatus(req, source);
    directory_request_set_resource(req, resource.c_str());
    directory_initiate_request(req);
    directory_request_free(req);
    return;
  }
  directory_get_from_dirserver(uint8_t(purpose), ROUTER_PURPOSE_GENERAL,
                               resource.c_str(), pds_flags,
                               DL_WANT_ANY_DIRSERVER);
}

// The authority whose vote names descriptors: where to ask for them first.
const routerstatus_t *vote_source(const networkstatus_t *vote) {
  // The first voter entry of a vote is taken as the authority that issued it; its identity digest
  // is the key to the configured directory authority.
  const auto *voter = static_cast<const networkstatus_voter_info_t *>(
      smartlist_get(vote->voters, 0));
  vek_assert(voter);
  const dir_server_t *ds =
      trusteddirserver_get_by_v3_auth_digest(voter->identity_digest);
  // With a null source the caller still downloads the descriptors, but from whichever directory
  // server gets picked instead of from the voter.
  if (!ds) {
    log_warn(LD_DIR, "couldn't lookup source from vote?");
    return nullptr;
  }
  // The authority's entry in the consensus is preferred. When it has none, the status kept in its
  // dir_server_t stands in, so a known authority always yields a usable source.
  const routerstatus_t *rs = router_get_consensus_status_by_id(ds->digest);
  return rs ? rs : &ds->fake_status;
}

// Whether a few missing documents may wait for more to gather: only a
// client that has enough directory information, until it has not asked
// for descriptors for a while.
bool few_downloads_wait(int n, const char *word, time_t now,
                        const or_options_t *options) {
  // The tests run from the strongest reason to go ahead to the weakest: fetching early, enough
  // documents, too little directory information, and last the time since the previous batch. With
  // 16 missing documents the batch goes out at once; with 15 the later tests decide.
  if (dirclient_fetches_dir_info_early(options))
    return false;
  if (n >= MAX_DL_TO_DELAY) {
    log_debug(LD_DIR, "There are enough downloadable %ss to launch requests.",
              word);
    return false;
  }
  if (!router_have_minimum_dir_info()) {
    log_debug(LD_DIR, "We are only missing %d %ss, but we'll fetch anyway, "
              "since we don't yet have enough directory info.", n, word);
    return false;
  }
  const time_t last = last_descriptor_download_attempted;
  // With a last attempt at 1000 and an interval of 600, a small batch waits at 1599 and goes out
  // at 1600. After a reset, last is zero and the sum lies far in the past, so the batch goes out
  // at once.
  if (now < last + options->TestingClientMaxIntervalWithoutRequest)
    return true;
  if (last) {
    log_info(LD_DIR, "There are not many downloadable %ss, but we've been "
             "waiting long enough (%d seconds). Downloading.", word,
             int(now - last));
  } else {
    log_info(LD_DIR, "There are not many downloadable %ss, but we haven't "
             "tried downloading descriptors recently. Downloading.", word);
  }
  return false;
}

// How many documents go into each request of N.
int documents_per_request(int n, bool microdescs,
                          const or_options_t *options) {
  // Rounding up splits n into at most three requests before the limits apply: 100 documents give
  // 102 / 3 = 34 each, so requests of 34, 34 and 32. For n of at least 1 the result is at least 1,
  // which the caller needs as a divisor and as a loop step.
  int per = (n + MIN_REQUESTS - 1) / MIN_REQUESTS;
  const int cap = dirclient_must_use_begindir(options)
                      ? MAX_DL_PER_REQUEST_TUNNELLED
                  : microdescs ? MAX_MICRODESC_DL_PER_REQUEST
                               : MAX_ROUTERDESC_DL_PER_REQUEST;
  // The cap wins over the wish for three requests: 600 router descriptors without a tunnel would
  // be 200 each, are cut to 96, and so take seven requests.
  per = std::min(per, cap);
  // The floor keeps small batches from being split finely. For 40 documents the third is 14,
  // raised to 32, giving requests of 32 and 8; for 20 the floor is 20 itself and one request
  // carries them all.
  return std::max(per, std::min(MIN_DL_PER_REQUEST, n));
}

// DEST takes over the stored text and its place on disk from SRC, which
// keeps nothing of it.
void signed_descriptor_move(signed_descriptor_t *dest,
                            signed_descriptor_t *src) {
  // Moving a descriptor onto itself would free the text and then keep a pointer to it.
  vek_assert(dest != src);
  vek_free(dest->signed_descriptor_body);
  dest->signed_descriptor_body = src->signed_descriptor_body;
  dest->annotations_len = src->annotations_len;
  dest->signed_descriptor_len = src->signed_descriptor_len;
  memcpy(dest->signed_descriptor_digest, src->signed_descriptor_digest,
         DIGEST_LEN);
  memcpy(dest->extra_info_digest, src->extra_info_digest, DIGEST_LEN);
  memcpy(dest->extra_info_digest256, src->extra_info_digest256,
         DIGEST256_LEN);
  dest->saved_location = src->saved_location;
  dest->saved_offset = src->saved_offset;
  // DEST now owns the text, so SRC must let go of it before it is freed. The lengths, digests and
  // list index of SRC stay as they were, because routerlist_remove_old still reads them to find
  // its map entries and to count dropped bytes.
  src->signed_descriptor_body = nullptr;
  src->saved_location = SAVED_NOWHERE;
}

// These results mean the descriptor was turned down as expired, outdated or unlisted, which a
// wrong clock can cause; the warning text in the caller rests on that. Other results pass without
// a message there.
bool add_result_is_worth_a_warning(router_add_result_t r) {
  return r == ROUTER_CERTS_EXPIRED || r == ROUTER_TOO_OLD ||
         r == ROUTER_NOT_LISTED || r == ROUTER_NOT_IN_CONSENSUS ||
         r == ROUTER_NOT_NEW;
}

// Makes the old descriptors OLD (signed_descriptor_t of old_routers) the
// current ones of their relays again, as the consensus lists them.
void make_old_descriptors_current(smartlist_t *old,
                                  const networkstatus_t *consensus) {
  routerlist_t *rl = router_get_routerlist();
  log_info(LD_DIR, "%d router descriptors listed in consensus are currently "
           "in old_routers; making them current.", smartlist_len(old));
  for (int i = 0; i < smartlist_len(old); ++i) {
    auto *sd = static_cast<signed_descriptor_t *>(smartlist_get(old, i));
    // The stored text starts with the annotations and the descriptor follows directly, so the
    // length to parse is the sum of both lengths.
    const char *body = signed_descriptor_get_annotations(sd);
    const size_t len = sd->annotations_len + sd->signed_descriptor_len;
    routerinfo_t *ri =
        router_parse_entry_from_string(body, body + len, 0, 1, nullptr,
                                       nullptr);
    // A descriptor that cannot be parsed again stays in old_routers untouched, as nothing has been
    // moved out of it yet.
    if (!ri) {
      log_warn(LD_BUG, "Failed to re-parse a router.");
      continue;
    }
    // The order matters: routerlist_remove_old frees sd, so the text has to move to ri first.
    // Removing sd before ri is offered to the list also clears its digest from desc_digest_map, so
    // the old record does not stand in the way of the new one.
    signed_descriptor_move(&ri->cache_info, sd);
    routerlist_remove_old(rl, sd, -1);
    const char *msg = nullptr;
    const router_add_result_t r = router_add_to_routerlist(ri, &msg, 1, 0);
    if (add_result_is_worth_a_warning(r)) {
      log_warn(LD_DIR, "Couldn't add re-parsed router: %s. This isn't "
               "usually a big deal, but you should make sure that your "
               "clock and timezone are set correctly.", msg ? msg : "???");
      if (r == ROUTER_CERTS_EXPIRED) {
        char va[ISO_TIME_LEN + 1], expiry[ISO_TIME_LEN + 1];
        format_iso_time(va, consensus->valid_after);
        format_iso_time(expiry, ri->cert_expiration_time);
        log_warn(LD_DIR, "  (I'm looking at a consensus from %s; This "
                 "router's certificates began expiring at %s.)", va, expiry);
      }
    }
  }
  // Checked once after the whole batch, since each round changes several lists and maps that have
  // to agree.
  routerlist_assert_ok(rl);
}

// The buckets an entry of the consensus falls into.
struct descriptor_counts_t {
  // Every consensus entry is counted in exactly one bucket or becomes downloadable, except that
  // old_present is a part of present. Ten entries might be 6 present, 2 of them old, 1 in
  // progress, 1 delayed and 2 downloadable.
  int present = 0, old_present = 0, in_progress = 0, delayed = 0;
  int would_reject = 0, wouldnt_use = 0;
};

void log_learned_from_vote(const routerstatus_t *rs,
                           const routerstatus_t *source) {
  const routerinfo_t *ri = router_get_by_id_digest(rs->identity_digest);
  // The text stays "none" when no descriptor of this relay is held, so the message always has
  // something to compare the wanted digest with.
  char have[HEX_DIGEST_LEN + 1] = "none";
  if (ri)
    base16_encode(have, sizeof(have), ri->cache_info.signed_descriptor_digest,
                  DIGEST_LEN);
  char wanted[HEX_DIGEST_LEN + 1];
  base16_encode(wanted, sizeof(wanted), rs->descriptor_digest, DIGEST_LEN);
  log_info(LD_DIR, "Learned about %s (%s vs %s) from %s's vote (%s)",
           routerstatus_describe(rs), wanted, have, source->nickname,
           ri ? "known" : "unknown");
}

// One step of the extra-info walk over the current or old descriptors.
struct extrainfo_counts_t {
  // The index of bogus is the old_list flag: 0 counts entries of the current routers, 1 those of
  // old_routers.
  int no_ei = 0, have_ei = 0, delaying = 0, pending = 0, bogus[2] = {0, 0};
};

// Puts the digest of sd's extra-info document on wanted if it is missing, due and not yet asked
// for; otherwise it counts the first reason that applies. The cheaper lookups come first, and the
// consistency check with the map comes last, so it concerns only documents that would otherwise be
// requested.
void consider_extrainfo(signed_descriptor_t *sd, bool old_list,
                        digestmap_t *pending, time_t now,
                        extrainfo_counts_t &counts, smartlist_t *wanted) {
  routerlist_t *rl = router_get_routerlist();
  const char *d = sd->extra_info_digest;
  // Entries that are extra-info documents themselves, or whose document was already found bogus,
  // are left out without being counted.
  if (sd->is_extrainfo || sd->extrainfo_is_bogus)
    return;
  // An old extra-info document is checked with the current descriptor's key.
  if (old_list && !router_get_by_id_digest(sd->identity_digest))
    return;
  // An all-zero digest means the descriptor names no extra-info document, so there is nothing to
  // look up or request.
  if (fast_mem_is_zero(d, DIGEST_LEN)) {
    ++counts.no_ei;
    return;
  }
  if (digestmap_get(rl->extra_info_map, d)) {
    ++counts.have_ei;
    return;
  }
  // The retry delay is kept per descriptor in ei_dl_status, not in the consensus entry;
  // router_reset_descriptor_download_failures clears it for both lists.
  if (!download_status_is_ready(&sd->ei_dl_status, now)) {
    ++counts.delaying;
    return;
  }
  if (digestmap_get(pending, d)) {
    ++counts.pending;
    return;
  }
  const char *list_name = old_list ? "old_routers" : "routers";
  const signed_descriptor_t *mapped = router_get_by_extrainfo_digest(d);
  // The map leads from a digest to a single descriptor. If two descriptors name the same document,
  // the one the map does not lead to is counted here and skipped, so a digest gets onto wanted
  // once at most.
  if (mapped != sd) {
    char id[2 * DIGEST_LEN + 1], ei[2 * DIGEST_LEN + 1];
    base16_encode(id, sizeof(id), sd->identity_digest, DIGEST_LEN);
    base16_encode(ei, sizeof(ei), d, DIGEST_LEN);
    if (mapped) {
      char id2[2 * DIGEST_LEN + 1], ei2[2 * DIGEST_LEN + 1];
      base16_encode(id2, sizeof(id2), mapped->identity_digest, DIGEST_LEN);
      base16_encode(ei2, sizeof(ei2), mapped->extra_info_digest, DIGEST_LEN);
      log_info(LD_DIR, "Found an entry in %s with mismatched "
               "router_get_by_extrainfo_digest() value. This has ID %s but "
               "the entry in the map has ID %s. This has EI digest %s and "
               "the entry in the map has EI digest %s.", list_name, id, id2,
               ei, ei2);
    } else {
      log_info(LD_DIR, "Found an entry in %s with NULL "
               "router_get_by_extrainfo_digest() value. This has ID %s and "
               "EI digest %s.", list_name, id, ei);
    }
    ++counts.bogus[old_list];
    return;
  }
  // The list borrows a pointer into sd and copies nothing, so sd must stay in place until the
  // requests have been built. The cast only satisfies the list's untyped elements; the digest is
  // not written to.
  smartlist_add(wanted, const_cast<char *>(d));
}

}  // namespace

// Rebuilds the set of digests in flight from the open directory connections, so no separate record
// has to be kept in step with them. One of the two maps must be given; if both are, only result is
// filled.
void list_pending_downloads(digestmap_t *result, digest256map_t *result256,
                            int purpose, const char *prefix) {
  vek_assert(result || result256);
  const size_t p_len = strlen(prefix);
  // The flags must match how descriptor_resource wrote the digests: 256-bit digests in base64 for
  // microdescriptors, hex for the other kinds. Otherwise pending documents would not be recognised
  // and would be requested again.
  const int flags = purpose == DIR_PURPOSE_FETCH_MICRODESC
                        ? DSR_DIGEST256 | DSR_BASE64
                        : DSR_HEX;
  smartlist_t *digests = smartlist_new();
  smartlist_t *conns = get_connection_array();
  for (int i = 0; i < smartlist_len(conns); ++i) {
    auto *conn = static_cast<connection_t *>(smartlist_get(conns, i));
    // A connection marked for close no longer counts as a download under way, so its documents can
    // be requested again.
    if (conn->type != CONN_TYPE_DIR || conn->purpose != purpose ||
        conn->marked_for_close)
      continue;
    const char *resource = TO_DIR_CONN(conn)->requested_resource;
    // Resources that do not start with the prefix, such as requests not made by descriptor digest,
    // are passed over; the rest is decoded from just after the prefix.
    if (resource && !strncmp(resource, prefix, p_len))
      dir_split_resource_into_fingerprints(resource + p_len, digests, nullptr,
                                           flags);
  }
  for (int i = 0; i < smartlist_len(digests); ++i) {
    auto *digest = static_cast<char *>(smartlist_get(digests, i));
    // Only the presence of a key matters, so all keys share one static marker as their value. The
    // decoded digest belongs to this function and is freed as soon as it has been entered.
    if (result)
      digestmap_set(result, digest, &pending_marker);
    else
      digest256map_set(result256, reinterpret_cast<uint8_t *>(digest),
                       &pending_marker);
    vek_free(digest);
  }
  smartlist_free(digests);
}

void list_pending_microdesc_downloads(digest256map_t *result) {
  list_pending_downloads(nullptr, result, DIR_PURPOSE_FETCH_MICRODESC, "d/");
}

// Sorts downloadable in place and borrows its digests; the caller keeps the list and frees it. A
// non-null source receives all the requests.
void launch_descriptor_downloads(int purpose, smartlist_t *downloadable,
                                 const routerstatus_t *source, time_t now) {
  vek_assert(purpose == DIR_PURPOSE_FETCH_SERVERDESC ||
             purpose == DIR_PURPOSE_FETCH_MICRODESC);
  const bool microdescs = purpose == DIR_PURPOSE_FETCH_MICRODESC;
  const char *word = microdescs ? "microdesc" : "routerdesc";
  const or_options_t *options = get_options();
  const int n = smartlist_len(downloadable);
  // Leaving here does not touch the time of the last attempt, so a small batch held back now goes
  // out once the interval has run out. The test for zero also protects the division by per further
  // down.
  if (n == 0 || few_downloads_wait(n, word, now, options))
    return;

  const int per = documents_per_request(n, microdescs, options);
  int pds_flags = PDS_RETRY_IF_NO_SERVERS;
  // Everyone but an authority avoids directory servers that are already serving it a fetch of the
  // same kind. An authority sets no such limit.
  if (!authdir_mode(options)) {
    pds_flags |= microdescs ? PDS_NO_EXISTING_MICRODESC_FETCH
                            : PDS_NO_EXISTING_SERVERDESC_FETCH;
  }
  // Rounds up so that a remainder gets its own request: 100 documents at 34 each are (100 + 33) /
  // 34 = 3 requests.
  const int n_requests = (n + per - 1) / per;
  log_info(LD_DIR, "Launching %d request%s for %d %s%s, %d at a time",
           n_requests, n_requests > 1 ? "s" : "", n, word, n >= 2 ? "s" : "",
           per);
  // After sorting, each request covers one contiguous range of digests, whatever order the
  // consensus or the cache listed them in.
  smartlist_sort_digests(downloadable);
  for (int lo = 0; lo < n; lo += per)
    launch_descriptor_request(source, purpose, downloadable, lo, lo + per,
                              pds_flags);
  // Recorded once for the whole batch, whether or not the individual requests succeed; failed
  // documents are held back by their own retry delays.
  last_descriptor_download_attempted = now;
}

// Sorts each entry of a consensus or a vote into one case, brings listed old descriptors back into
// use, and requests what is left. A null consensus is allowed and does nothing, which
// update_router_descriptor_downloads relies on.
void update_consensus_router_descriptor_downloads(time_t now, int is_vote,
                                                  networkstatus_t *consensus) {
  const or_options_t *options = get_options();
  if (!consensus || dirclient_too_idle_to_fetch_descriptors(options, now))
    return;
  // Only a vote has a source of its own. For a consensus it stays null, and directory servers are
  // picked per request.
  const routerstatus_t *source = is_vote ? vote_source(consensus) : nullptr;
  digestmap_t *pending = digestmap_new();
  list_pending_downloads(pending, nullptr, DIR_PURPOSE_FETCH_SERVERDESC, "d/");
  smartlist_t *downloadable = smartlist_new();
  smartlist_t *no_longer_old = smartlist_new();
  descriptor_counts_t c;
  // If this flavor is not one we fetch in full, only descriptors of relays a client would use are
  // requested.
  const bool want_all = we_want_to_fetch_flavor(options, consensus->flavor);
  for (int i = 0; i < smartlist_len(consensus->routerstatus_list); ++i) {
    // Vote entries wrap their routerstatus_t as their first member.
    auto *rs = static_cast<routerstatus_t *>(
        smartlist_get(consensus->routerstatus_list, i));
    const auto *vrs =
        is_vote ? reinterpret_cast<const vote_routerstatus_t *>(rs) : nullptr;
    signed_descriptor_t *sd =
        router_get_by_descriptor_digest(rs->descriptor_digest);
    if (sd) {
      ++c.present;
      const routerinfo_t *ri = router_get_by_id_digest(rs->identity_digest);
      // The wanted descriptor is held, but the relay's current one is missing or different, so the
      // held one must be among old_routers. It is only noted here and made current after the walk.
      if (!ri || memcmp(ri->cache_info.signed_descriptor_digest,
                        sd->signed_descriptor_digest, DIGEST_LEN)) {
        smartlist_add(no_longer_old, sd);
        ++c.old_present;
      }
    } else if (digestmap_get(pending, rs->descriptor_digest)) {
      // Being in flight is tested before the retry delay, so a document being fetched counts as in
      // progress even if its delay has not run out.
      ++c.in_progress;
    } else if (!download_status_is_ready(&rs->dl_status, now)) {
      ++c.delayed;
    } else if (is_vote && dirserv_would_reject_router(rs, vrs)) {
      // Applies to votes alone: a descriptor this authority would reject anyway is not worth
      // fetching from the voter.
      ++c.would_reject;
    } else if (!want_all && !client_would_use_router(rs, now)) {
      ++c.wouldnt_use;
    } else {
      if (source)
        log_learned_from_vote(rs, source);
      // The pointer leads into the consensus entry, so the consensus must outlive the launch
      // below. Freeing the list afterwards leaves the digests alone.
      smartlist_add(downloadable, rs->descriptor_digest);
    }
  }
  // A v3 authority leaves these descriptors in old_routers even though the consensus or vote lists
  // them.
  if (!authdir_mode_v3(options) && smartlist_len(no_longer_old))
    make_old_descriptors_current(no_longer_old, consensus);
  log_info(LD_DIR, "%d router descriptors downloadable. %d delayed; %d "
           "present (%d of those were in old_routers); %d would_reject; %d "
           "wouldnt_use; %d in progress.", smartlist_len(downloadable),
           c.delayed, c.present, c.old_present, c.would_reject,
           c.wouldnt_use, c.in_progress);
  launch_descriptor_downloads(DIR_PURPOSE_FETCH_SERVERDESC, downloadable,
                              source, now);
  // The values are the shared static marker, so no function to free them is passed.
  digestmap_free(pending, nullptr);
  smartlist_free(downloadable);
  smartlist_free(no_longer_old);
}

void update_router_descriptor_downloads(time_t now) {
  // Tested here as well as in update_all_descriptor_downloads, because this function can also be
  // called by itself.
  if (should_delay_dir_fetches(get_options(), nullptr))
    return;
  if (!we_fetch_router_descriptors(get_options()))
    return;
  update_consensus_router_descriptor_downloads(
      now, 0, networkstatus_get_reasonably_live_consensus(now, FLAV_NS));
}

void update_microdesc_downloads(time_t now) {
  const or_options_t *options = get_options();
  if (should_delay_dir_fetches(options, nullptr) ||
      dirclient_too_idle_to_fetch_descriptors(options, now))
    return;
  networkstatus_t *consensus =
      networkstatus_get_reasonably_live_consensus(now, FLAV_MICRODESC);
  // Without a reasonably live consensus there is no list of wanted microdescriptors to compare the
  // cache with.
  if (!consensus || !we_fetch_microdescriptors(options))
    return;
  digest256map_t *pending = digest256map_new();
  list_pending_microdesc_downloads(pending);
  // Digests in pending are passed as the set to skip, so microdescriptors already being fetched do
  // not come back as missing.
  smartlist_t *missing = microdesc_list_missing_digest256(
      consensus, get_microdesc_cache(), 1, pending);
  launch_descriptor_downloads(DIR_PURPOSE_FETCH_MICRODESC, missing, nullptr,
                              now);
  smartlist_free(missing);
  digest256map_free(pending, nullptr);
}

void update_all_descriptor_downloads(time_t now) {
  if (should_delay_dir_fetches(get_options(), nullptr))
    return;
  update_router_descriptor_downloads(now);
  update_microdesc_downloads(now);
}

// Extra-info documents are found through descriptors already held, not through the consensus, so
// nothing is asked for until there is enough directory information.
void update_extrainfo_downloads(time_t now) {
  const or_options_t *options = get_options();
  if (!options->DownloadExtraInfo ||
      should_delay_dir_fetches(options, nullptr) ||
      !router_have_minimum_dir_info())
    return;
  routerlist_t *rl = router_get_routerlist();
  digestmap_t *pending = digestmap_new();
  list_pending_downloads(pending, nullptr, DIR_PURPOSE_FETCH_EXTRAINFO, "d/");
  smartlist_t *wanted = smartlist_new();
  extrainfo_counts_t counts;
  // Both lists are walked with the same counters and the same wanted list, so one set of requests
  // can mix documents of current and old descriptors.
  for (int i = 0; i < smartlist_len(rl->routers); ++i) {
    auto *ri = static_cast<routerinfo_t *>(smartlist_get(rl->routers, i));
    consider_extrainfo(&ri->cache_info, false, pending, now, counts, wanted);
  }
  for (int i = 0; i < smartlist_len(rl->old_routers); ++i) {
    auto *sd =
        static_cast<signed_descriptor_t *>(smartlist_get(rl->old_routers, i));
    consider_extrainfo(sd, true, pending, now, counts, wanted);
  }
  log_info(LD_DIR, "Extrainfo download status: %d router with no ei, %d "
           "with present ei, %d delaying, %d pending, %d downloadable, %d "
           "bogus in routers, %d bogus in old_routers", counts.no_ei,
           counts.have_ei, counts.delaying, counts.pending,
           smartlist_len(wanted), counts.bogus[0], counts.bogus[1]);
  // Unlike descriptor downloads, which are sorted, these digests are spread over the requests at
  // random. Only pointers are reordered; the descriptors stay as they are.
  smartlist_shuffle(wanted);
  // There is no minimum size and no waiting for more documents here: 200 wanted documents without
  // a tunnel go out at once as 96, 96 and 8.
  const int per = dirclient_must_use_begindir(options)
                      ? MAX_DL_PER_REQUEST_TUNNELLED
                      : MAX_ROUTERDESC_DL_PER_REQUEST;
  for (int lo = 0; lo < smartlist_len(wanted); lo += per) {
    launch_descriptor_request(
        nullptr, DIR_PURPOSE_FETCH_EXTRAINFO, wanted, lo, lo + per,
        PDS_RETRY_IF_NO_SERVERS | PDS_NO_EXISTING_SERVERDESC_FETCH);
  }
  smartlist_free(wanted);
  digestmap_free(pending, nullptr);
}

// Lets everything be tried again at once: clears the retry delays kept with the network status and
// those of extra-info documents, which live in the descriptors of both lists.
void router_reset_descriptor_download_failures(void) {
  networkstatus_reset_download_failures();
  // With the time back at zero, few_downloads_wait no longer holds back a small batch.
  last_descriptor_download_attempted = 0;
  routerlist_t *rl = router_get_routerlist();
  for (int i = 0; i < smartlist_len(rl->routers); ++i) {
    auto *ri = static_cast<routerinfo_t *>(smartlist_get(rl->routers, i));
    download_status_reset(&ri->cache_info.ei_dl_status);
  }
  for (int i = 0; i < smartlist_len(rl->old_routers); ++i) {
    auto *sd =
        static_cast<signed_descriptor_t *>(smartlist_get(rl->old_routers, i));
    download_status_reset(&sd->ei_dl_status);
  }
}

// The failures are cleared before the downloads are rescheduled, so the next run finds documents
// ready that were waiting out a delay.
void routerlist_retry_directory_downloads(time_t now) {
  (void)now;
  log_debug(LD_GENERAL, "In routerlist_retry_directory_downloads()");
  router_reset_status_download_failures();
  router_reset_descriptor_download_failures();
  reschedule_directory_downloads();
}
