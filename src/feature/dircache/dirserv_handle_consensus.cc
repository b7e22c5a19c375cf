// The consensus GET handler: the newest stored consensus of a flavour, or
// a diff to it from a consensus the client already has.
#include <cstring>

#include "core/mainloop/connection.h"
#include "feature/dircache/conscache.h"
#include "feature/dircache/consdiffmgr.h"
#include "feature/dircache/consensus_request.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/dirserv_internal.h"
#include "feature/dircache/spooled_resource.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/stats/geoip_stats.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Methods in which consensuses and diffs are stored, best first.
constexpr compress_method_t stored_methods[] = {LZMA_METHOD, ZSTD_METHOD,
                                                ZLIB_METHOD, GZIP_METHOD,
                                                NO_METHOD};

// Calls FIND(method) for each stored method the client accepts, best
// first; then for deflate alone. The first entry found, or null.
template <class Find>
consensus_cache_entry_t *find_best(unsigned accepted, Find find) {
  for (compress_method_t method : stored_methods) {
    if (!compression_method_accepted(accepted, method))
      continue;
    if (consensus_cache_entry_t *ent = find(method))
      return ent;
  }
  // Reached when no accepted method has a stored copy. Deflate is tried even if the client did not
  // list it; for a client that takes only plain data, handle_get_current_consensus inflates the
  // copy on its way out.
  return find(ZLIB_METHOD);
}

// The method outranks the client's order of bases, since all bases are tried for one method before
// the next method. With bases A and B and both LZMA and Zstandard accepted, an LZMA diff from B
// wins over a Zstandard diff from A.
consensus_cache_entry_t *find_best_diff(const consensus_request_t &req,
                                        unsigned accepted) {
  auto lookup = [&](compress_method_t method) -> consensus_cache_entry_t * {
    for (const consensus_digest_t &from : req.diff_from) {
      consensus_cache_entry_t *ent = nullptr;
      if (consdiffmgr_find_diff_from(&ent, req.flavor, DIGEST_SHA3_256,
                                     from.data(), from.size(), method) ==
          CDM_FIND_AVAILABLE)
        return ent;
    }
    return nullptr;
  };
  return find_best(accepted, lookup);
}

consensus_cache_entry_t *find_best_consensus(int flavor, unsigned accepted) {
  return find_best(accepted, [flavor](compress_method_t method) {
    consensus_cache_entry_t *ent = nullptr;
    if (consdiffmgr_find_consensus(&ent, flavor, method) == CDM_FIND_AVAILABLE)
      return ent;
    // The cast gives both returns the same type, which a lambda without a declared return type
    // requires.
    return static_cast<consensus_cache_entry_t *>(nullptr);
  });
}

void warn_consensus_is_not_reasonably_live(const char *flavor, time_t when,
                                           bool is_too_new) {
  // Each direction has its own limiter of 3600 seconds, so a "too new" warning cannot silence a
  // "too old" one. A null note means this message is suppressed; otherwise the note is appended to
  // the message and freed here.
  static ratelim_t warned_too_new = ratelim_init(3600);
  static ratelim_t warned_too_old = ratelim_init(3600);
  ratelim_t *lim = is_too_new ? &warned_too_new : &warned_too_old;
  char *note = rate_limit_log(lim, approx_time());
  if (!note)
    return;
  char when_str[ISO_TIME_LEN + 1];
  format_local_iso_time(when_str, when);
  log_warn(LD_DIRSERV,
           "Our %s%sconsensus is too %s, so we will not serve it to clients. "
           "It was valid %s %s local time and we continued to serve it for up "
           "to 24 hours %s.%s",
           flavor ? flavor : "", flavor ? " " : "",
           is_too_new ? "new" : "old", is_too_new ? "after" : "until",
           when_str,
           is_too_new ? "before it was valid" : "after it expired", note);
  vek_free(note);
}

// The reason ENT may not be served now, or null.
const char *refuse_stale_entry(const consensus_cache_entry_t *ent,
                               int flavor) {
  const time_t now = approx_time();
  const char *flavor_name = networkstatus_get_flavor_name(
      static_cast<consensus_flavor_t>(flavor));
  time_t t;
  // Only a time that can be read leads to a refusal: an entry without a valid-after or valid-until
  // skips that check. The margin around both times is decided by the networkstatus functions, not
  // here.
  if (consensus_cache_entry_get_valid_after(ent, &t) == 0 &&
      !networkstatus_valid_after_is_reasonably_live(t, now)) {
    warn_consensus_is_not_reasonably_live(flavor_name, t, true);
    return "Consensus is too new";
  }
  if (consensus_cache_entry_get_valid_until(ent, &t) == 0 &&
      !networkstatus_valid_until_is_reasonably_live(t, now)) {
    warn_consensus_is_not_reasonably_live(flavor_name, t, false);
    return "Consensus is too old";
  }
  return nullptr;
}

bool signed_by_wanted(const consensus_cache_entry_t *ent,
                      std::string_view want_fps) {
  smartlist_t *signers = smartlist_new();
  // Stays true when the entry's signers cannot be read, so missing metadata alone does not refuse
  // a consensus.
  bool ok = true;
  if (consensus_cache_entry_get_voter_id_digests(ent, signers) == 0)
    ok = client_likes_consensus_signers(want_fps, signers);
  smartlist_free_all(signers);
  return ok;
}

// Diff bases are named by the same SHA3 digest "as signed" that the latest consensus carries, so a
// match means the client already has that consensus and needs no body. This covers a base from the
// URL as well as those from the header. Without a loaded consensus of the flavour nothing matches
// and the request goes on.
bool is_current_consensus(const consensus_request_t &req) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus_by_flavor(
      static_cast<consensus_flavor_t>(req.flavor));
  if (!ns)
    return false;
  for (const consensus_digest_t &from : req.diff_from) {
    if (!memcmp(from.data(), ns->digest_sha3_as_signed, DIGEST256_LEN))
      return true;
  }
  return false;
}

// How long the client may keep ENT: until its fresh-until when that is
// ahead, else no-cache.
long consensus_lifetime(const consensus_cache_entry_t *ent) {
  time_t fresh_until;
  // A null ENT is accepted because the handler asks for the lifetime before it has turned away an
  // empty spool. A fresh-until 600 seconds ahead gives 600.
  if (ent && consensus_cache_entry_get_fresh_until(ent, &fresh_until) == 0 &&
      fresh_until > approx_time())
    return long(fresh_until - approx_time());
  return 0;
}

// Answers STATUS with MESSAGE, counting OUTCOME in the network-status
// statistics.
int refuse_consensus(dir_connection_t *conn, int outcome, int status,
                     const char *message) {
  geoip_note_ns_response(outcome);
  return write_short_http_response_instead(conn, status, message);
}

// Counts the consensus about to be sent, and tracks its delivery under
// the tunnelled request's id or the connection's.
void note_consensus_served(dir_connection_t *conn, size_t size) {
  geoip_note_ns_response(GEOIP_SERVED);
  conn->should_count_geo_when_finished = 1;
  vek_addr_t addr;
  // Without a usable address the answer still counts as served, but its delivery is not tracked.
  if (!conn->base_.address ||
      vek_addr_parse(&addr, conn->base_.address) < 0)
    return;
  if (conn->dirreq_id)
    geoip_start_dirreq(conn->dirreq_id, size, DIRREQ_TUNNELED);
  else
    geoip_start_dirreq(conn->base_.global_identifier, size, DIRREQ_DIRECT);
}

}  // namespace

// Works in a fixed order: parse, "not modified", pick a diff or a full consensus, check its age
// and signers, spool it, check the bandwidth, then send the headers and the first part of the
// body. Each refusal has to come before the headers, as the status cannot change afterwards. Once
// parsed, a request is counted once in the statistics, either by refuse_consensus or by
// note_consensus_served, so a new exit should go through one of them.
int handle_get_current_consensus(dir_connection_t *conn,
                                 const get_handler_args_t *args) {
  consensus_request_t req;
  if (parse_consensus_request(args->url, args->headers, &req) < 0)
    return write_short_http_response_instead(conn, 404,
                                             "Couldn't parse request");
  if (is_current_consensus(req))
    return refuse_consensus(conn, GEOIP_REJECT_NOT_MODIFIED, 304,
                            "Not modified");

  const unsigned accepted = args->compression_supported;
  consensus_cache_entry_t *ent = nullptr;
  if (!req.diff_from.empty())
    ent = find_best_diff(req, accepted);
  // A diff demanded by the URL has no substitute. Bases from the header are mere offers, so if
  // none of them has a diff the full consensus is looked up instead.
  if (req.diff_required && !ent)
    return refuse_consensus(conn, GEOIP_REJECT_NOT_FOUND, 404,
                            "No such diff available");
  if (!ent)
    ent = find_best_consensus(req.flavor, accepted);

  if (ent) {
    if (const char *why = refuse_stale_entry(ent, req.flavor))
      return refuse_consensus(conn, GEOIP_REJECT_NOT_FOUND, 404, why);
    if (!req.want_fps.empty() && !signed_by_wanted(ent, req.want_fps))
      return refuse_consensus(
          conn, GEOIP_REJECT_NOT_ENOUGH_SIGS, 404,
          "Consensus not signed by sufficient number of requested "
          "authorities");
  }

  // The spool is created even when no entry was found; it then stays empty and the request ends in
  // the "Not found" answer below.
  conn->spool = smartlist_new();
  if (ent) {
    if (spooled_resource_t *item = spooled_resource_new_from_cache_entry(ent))
      smartlist_add(conn->spool, item);
  }
  const long lifetime = consensus_lifetime(ent);
  // False only when NO_METHOD is the single bit set. A client that accepts plain data and deflate
  // counts as compressed and may get the stored bytes as they are.
  const bool compressed = accepted != (1u << NO_METHOD);
  size_t size = 0;
  int n_expired = 0;
  dirserv_spool_remove_missing_and_guess_size(
      conn, args->if_modified_since, compressed, &size, &n_expired);
  // n_expired tells two kinds of empty spool apart: an entry dropped for its age gives 304, and no
  // entry at all gives 404.
  if (!smartlist_len(conn->spool)) {
    // Everything the client asked for is older than what it has.
    if (n_expired)
      return refuse_consensus(conn, GEOIP_REJECT_NOT_MODIFIED, 304,
                              "Not modified");
    return refuse_consensus(conn, GEOIP_REJECT_NOT_FOUND, 404, "Not found");
  }
  if (dirserv_write_is_low(conn, size)) {
    log_debug(LD_DIRSERV,
              "Client asked for network status lists, but we've been writing "
              "too many bytes lately. Sending 503 Dir busy.");
    return refuse_consensus(conn, GEOIP_REJECT_BUSY, 503,
                            "Directory busy, try again later");
  }
  note_consensus_served(conn, size);

  // ENT cannot be null here, because only a non-null entry puts an item in the spool and an empty
  // spool has already returned.
  const char *stored_name = consensus_cache_entry_get_value(ent, "compression");
  compress_method_t stored = stored_name
                                 ? compression_method_get_by_name(stored_name)
                                 : NO_METHOD;
  // An entry with a missing or unrecognised compression label is sent as plain data.
  if (stored == UNKNOWN_METHOD)
    stored = NO_METHOD;
  // The length is given as -1 because the body is spooled out piece by piece. The body depends on
  // the bases the client offered, so Vary keeps an HTTP cache from handing one client's diff to
  // another.
  write_http_response_header_impl(
      conn, -1, "text/plain",
      compressed ? compression_method_get_name(stored) : "identity",
      "Vary: X-Or-Diff-From-Consensus\r\n", lifetime);
  // A client that takes no compression gets the stored copy inflated as
  // it goes out.
  if (!compressed && stored != NO_METHOD)
    conn->compress_state = vek_compress_new(0, stored, HIGH_COMPRESSION);
  // This first fill must follow the headers and the setting of compress_state, since it already
  // queues body bytes. The rest goes out as the output drains. A failure is only reported, as the
  // headers are already written.
  if (connection_dirserv_flushed_some(conn))
    vek_assert_nonfatal_unreached();
  return 0;
}
