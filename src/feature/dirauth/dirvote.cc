/*
 * A voting round is driven by dirvote_act, which walks the five steps of the timetable and marks
 * each one done in the schedule. Votes enter through dirvote_add_vote, which splits a body into
 * single votes; add_one_vote checks each and keeps at most one per authority in the current list.
 * When the consensus is published, the current list becomes the previous one, so that lookups and
 * directory requests can still find those votes. Computing the consensus and handling its
 * signatures are left to calls into the pending-consensus code, which is cleared together with the
 * votes.
 */
#include "feature/dirauth/dirvote.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/dirvote_build.h"
#include "feature/dirauth/dirvote_pending.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/directory.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/ctime/di_ops.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Null until the first vote of a round is stored, so readers must accept a null list.
smartlist_t *current_votes = nullptr;   // pending_vote_t, the round voted
smartlist_t *previous_votes = nullptr;  // pending_vote_t, the round before

// Drops one reference to the text, but frees the parsed vote outright.
void pending_vote_free(pending_vote_t *pv) {
  cached_dir_decref(pv->vote_body);
  networkstatus_vote_free(pv->vote);
  vek_free(pv);
}

// Resets the caller's pointer, so a second call does nothing.
void free_vote_list(smartlist_t *&list) {
  if (!list)
    return;
  for (pending_vote_t *pv : smartlist_items<pending_vote_t>(list))
    pending_vote_free(pv);
  smartlist_free(list);
  list = nullptr;
}

// NS must have at least one voter; for a vote, add_one_vote insists on exactly one.
const networkstatus_voter_info_t *first_voter(const networkstatus_t *ns) {
  return static_cast<const networkstatus_voter_info_t *>(
      smartlist_get(ns->voters, 0));
}

// The hexadecimal v3 identities of the configured v3 authorities joined
// by SEP; a new string.
char *list_v3_authority_ids(const char *sep) {
  smartlist_t *ids = smartlist_new();
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    if (ds->type & V3_DIRINFO)
      smartlist_add_strdup(ids, hex_str(ds->v3_identity_digest, DIGEST_LEN));
  }
  char *joined = smartlist_join_strings(ids, sep, 0, nullptr);
  smartlist_free_all(ids);
  return joined;
}

// ---- One incoming vote ----

// Why a vote is refused: the message, or null when it was taken.
struct vote_outcome {
  // When both members are null, the vote was a duplicate: neither refused nor newly stored.
  const char *failure = nullptr;
  pending_vote_t *stored = nullptr;
};

bool voter_is_known(const networkstatus_t *vote) {
  const networkstatus_voter_info_t *vi = first_voter(vote);
  if (trusteddirserver_get_by_v3_auth_digest(vi->identity_digest))
    return true;
  char *known = list_v3_authority_ids(", ");
  log_warn(LD_DIR,
           "Got a vote from an authority (nickname %s, address %s) with "
           "authority key ID %s. This key ID is not recognized.  Known v3 "
           "key IDs are: %s",
           vi->nickname, vi->address, hex_str(vi->identity_digest, DIGEST_LEN),
           known);
  vek_free(known);
  return false;
}

// Puts the vote's certificate into the store unless it is known already.
void learn_vote_certificate(const networkstatus_t *vote) {
  const authority_cert_t *cert = vote->cert;
  // The lookup needs both digests to match, so a known authority with a new signing key still gets
  // its certificate loaded.
  if (authority_cert_get_by_digests(cert->cache_info.identity_digest,
                                    cert->signing_key_digest))
    return;
  trusted_dirs_load_certs_from_string(cert->cache_info.signed_descriptor_body,
                                      TRUSTED_DIRS_CERTS_SRC_FROM_VOTE, 1,
                                      nullptr);
  if (!authority_cert_get_by_digests(cert->cache_info.identity_digest,
                                     cert->signing_key_digest))
    log_warn(LD_BUG, "We added a cert, but still couldn't find it.");
}

pending_vote_t *find_current_vote_by_identity(const char *id) {
  // The key is the identity in the vote's certificate, which is what limits the list to one vote
  // per authority.
  if (!current_votes)
    return nullptr;
  for (pending_vote_t *pv : smartlist_items<pending_vote_t>(current_votes)) {
    if (vek_memeq(pv->vote->cert->cache_info.identity_digest, id, DIGEST_LEN))
      return pv;
  }
  return nullptr;
}

bool vote_is_timely(const networkstatus_t *vote) {
  const voting_schedule_t *sched = dirauth_get_voting_schedule();
  const networkstatus_voter_info_t *vi = first_voter(vote);
  char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1];
  // Only an exact match will do: a vote for the round before or after is refused, even if it is
  // off by one second.
  if (vote->valid_after != sched->interval_start) {
    format_iso_time(tbuf1, vote->valid_after);
    format_iso_time(tbuf2, sched->interval_start);
    log_warn(LD_DIR,
             "Rejecting vote from %s with valid-after time of %s; we were "
             "expecting %s",
             vi->address, tbuf1, tbuf2);
    return false;
  }
  return true;
}

// The parser only holds valid-until 600 seconds (20 on a testing network)
// after valid-after; the consensus needs it 300 (10) after fresh-until, so
// one badly configured authority's vote must not reach the computation.
bool valid_until_is_sane(const networkstatus_t *vote) {
  // With a fresh-until of 13:00:00 outside a testing network, a valid-until of 13:05:00 passes and
  // 13:04:59 is refused.
  const time_t gap = get_options()->TestingVekNetwork ? 10 : 300;
  if (vote->fresh_until + gap <= vote->valid_until)
    return true;
  const networkstatus_voter_info_t *vi = first_voter(vote);
  log_warn(LD_DIR,
           "Rejecting vote from %s with valid-until time of %s; it must be "
           "at least %d seconds after its fresh-until time of %s",
           vi->address, iso_time_string(vote->valid_until).c_str(), int(gap),
           iso_time_string(vote->fresh_until).c_str());
  return false;
}

bool posted_in_time(const networkstatus_t *vote, time_t time_posted) {
  // A vote posted exactly at the cutoff still counts. Fetched votes carry a time of 0 and skip the
  // test, since they are expected after the cutoff.
  const time_t cutoff = dirauth_get_voting_schedule()->votes_fetch_at;
  if (!time_posted || time_posted <= cutoff)
    return true;
  const networkstatus_voter_info_t *vi = first_voter(vote);
  char tbuf1[ISO_TIME_LEN + 1], tbuf2[ISO_TIME_LEN + 1];
  format_iso_time(tbuf1, time_posted);
  format_iso_time(tbuf2, cutoff);
  log_warn(LD_DIR,
           "Rejecting %s's posted vote from %s received at %s; our cutoff "
           "for received votes is %s. Check your clock, CPU load, and "
           "network load. Also check the authority that posted the vote.",
           vi->nickname, vi->address, tbuf1, tbuf2);
  return false;
}

cached_dir_t *vote_document(const char *start, const char *end,
                            const networkstatus_t *vote) {
  // END marks where this vote stops, not the end of the string, as more votes may follow in the
  // same body; hence the bounded copy.
  return new_cached_dir(vek_strndup(start, size_t(end - start)),
                        vote->published);
}

// Stores the parsed VOTE (text [START, END)), taking it in every case.
vote_outcome add_one_vote(networkstatus_t *vote, const char *start,
                          const char *end, time_t time_posted,
                          const char *where_from, const char **msg_out,
                          int *status_out) {
  vek_assert(smartlist_len(vote->voters) == 1);
  vote_outcome out;
  if (!voter_is_known(vote)) {
    out.failure = "Vote not from a recognized v3 authority";
  } else {
    // Comes before the timing checks, so a recognized authority's certificate is learned even from
    // a vote that is then refused.
    learn_vote_certificate(vote);
    if (!vote_is_timely(vote))
      out.failure = "Bad valid-after time";
    else if (!valid_until_is_sane(vote))
      out.failure = "Bad valid-until time";
  }
  // Points into VOTE, so the log lines below that use it must run before the vote is freed.
  const networkstatus_voter_info_t *vi = first_voter(vote);
  if (!out.failure) {
    if (time_posted)
      log_notice(LD_DIR, "%s posted a vote to me from %s.", vi->nickname,
                 where_from);
    else
      log_notice(LD_DIR, "Retrieved %s's vote from %s.", vi->nickname,
                 where_from);
    if (!posted_in_time(vote, time_posted))
      out.failure =
          "Posted vote received too late, would be dangerous to count it";
  }
  if (out.failure) {
    networkstatus_vote_free(vote);
    return out;
  }
  update_consensus_router_descriptor_downloads(time(nullptr), 1, vote);
  pending_vote_t *old =
      find_current_vote_by_identity(vote->cert->cache_info.identity_digest);
  if (old) {
    // The same text again is no error: the status rises to 200 at least, and the empty outcome
    // tells the caller that nothing new was stored.
    if (vek_memeq(old->vote->digests.d[DIGEST_SHA1],
                  vote->digests.d[DIGEST_SHA1], DIGEST_LEN)) {
      log_notice(LD_DIR, "Discarding a vote we already have (from %s).",
                 vi->address);
      if (*status_out < 200)
        *status_out = 200;
      networkstatus_vote_free(vote);
      return out;
    }
    // The replacement must be strictly later. A different vote with the same publication time is
    // refused and the stored one stays.
    if (old->vote->published < vote->published) {
      log_notice(LD_DIR,
                 "Replacing an older pending vote from this directory (%s)",
                 vi->address);
      // The list entry is refilled in place, so the authority keeps its single slot and pointers
      // to the entry stay valid, while its old text reference and parsed vote are given up.
      cached_dir_decref(old->vote_body);
      networkstatus_vote_free(old->vote);
      old->vote_body = vote_document(start, end, vote);
      old->vote = vote;
      if (!*msg_out)
        *msg_out = "OK";
      out.stored = old;
      return out;
    }
    log_notice(LD_DIR,
               "Discarding vote from %s because we have a newer one already.",
               vi->address);
    out.failure = "Already have a newer pending vote";
    networkstatus_vote_free(vote);
    return out;
  }
  // The commits have to be handed over before dirvote_clear_commits frees what is left of them;
  // the stored vote then carries none.
  if (sr_state_is_initialized())
    sr_handle_received_commits(vote->sr_commits, vote->cert->identity_key);
  dirvote_clear_commits(vote);
  auto *pv = static_cast<pending_vote_t *>(
      vek_malloc_zero(sizeof(pending_vote_t)));
  pv->vote_body = vote_document(start, end, vote);
  pv->vote = vote;
  if (!current_votes)
    current_votes = smartlist_new();
  smartlist_add(current_votes, pv);
  out.stored = pv;
  return out;
}

// ---- The steps of a round ----

void post_own_vote(const or_options_t *options, time_t now) {
  // Any failure here only gives up on our own vote: dirvote_act marks the step done all the same
  // and does not try again in this round.
  crypto_pk_t *key = get_my_v3_authority_signing_key();
  authority_cert_t *cert = get_my_v3_authority_cert();
  if (!key || !cert) {
    log_warn(LD_NET, "Didn't find key/certificate to generate v3 vote");
    return;
  }
  if (cert->expires < now) {
    log_warn(LD_NET, "Can't generate v3 vote with expired certificate");
    return;
  }
  own_vote_t *vote =
      dirserv_generate_networkstatus_vote_obj(options, key, cert, now);
  if (!vote)
    return;
  char *text = format_networkstatus_vote(key, vote);
  own_vote_free(vote);
  if (!text)
    return;
  const char *msg = "";
  // Must start at 0, because dirvote_add_vote compares the status before it sets it.
  int status = 0;
  // Our vote passes the same checks as anyone else's and is sent out only once it is stored. The
  // time of 0 exempts it from the cutoff for posted votes.
  if (dirvote_add_vote(text, 0, "self", &msg, &status)) {
    directory_post_to_dirservers(DIR_PURPOSE_UPLOAD_VOTE,
                                 ROUTER_PURPOSE_GENERAL, V3_DIRINFO, text,
                                 strlen(text), 0);
    log_notice(LD_DIR, "Vote posted.");
  } else {
    log_warn(LD_DIR, "Couldn't store my own vote! (I told myself, '%s'.)",
             msg);
  }
  vek_free(text);
}

void fetch_missing_votes(void) {
  smartlist_t *missing = smartlist_new();
  for (const dir_server_t *ds :
       smartlist_items<const dir_server_t>(router_get_trusted_dir_servers())) {
    // Only the current round is searched; a vote left from the previous one does not make an
    // authority present. Our own identity is asked for too if our vote was not stored.
    if ((ds->type & V3_DIRINFO) &&
        !dirvote_get_vote(ds->v3_identity_digest,
                          DGV_BY_ID | DGV_INCLUDE_PENDING))
      smartlist_add_strdup(missing, hex_str(ds->v3_identity_digest,
                                            DIGEST_LEN));
  }
  if (smartlist_len(missing)) {
    // The same identities are joined twice, with spaces for the log and with "+" for the request.
    char *spaced = smartlist_join_strings(missing, " ", 0, nullptr);
    char *resource = smartlist_join_strings(missing, "+", 0, nullptr);
    log_notice(LD_DIR,
               "We're missing votes from %d authorities (%s). Asking every "
               "other authority for a copy.",
               smartlist_len(missing), spaced);
    directory_get_from_all_authorities(DIR_PURPOSE_FETCH_STATUS_VOTE,
                                       ROUTER_PURPOSE_GENERAL, resource);
    vek_free(spaced);
    vek_free(resource);
  }
  smartlist_free_all(missing);
}

void log_voting_start(void) {
  char *known = list_v3_authority_ids(", ");
  const authority_cert_t *cert = get_my_v3_authority_cert();
  log_notice(LD_DIR, "Scheduling voting.  Known authority IDs are %s. Mine "
                     "is %s.",
             known,
             cert ? hex_str(cert->cache_info.identity_digest, DIGEST_LEN)
                  : "(none)");
  vek_free(known);
}

// Each list of one round's votes searched for FP.
const cached_dir_t *find_in(const smartlist_t *list, const char *fp,
                            bool by_id) {
  if (!list)
    return nullptr;
  for (const pending_vote_t *pv :
       smartlist_items<const pending_vote_t>(list)) {
    // The same search serves both kinds of name: the authority's identity, which stays the same
    // from round to round, or the digest of one particular vote.
    const char *d = by_id ? pv->vote->cert->cache_info.identity_digest
                          : pv->vote->digests.d[DIGEST_SHA1];
    if (vek_memeq(d, fp, DIGEST_LEN))
      return pv->vote_body;
  }
  return nullptr;
}

void add_votes_named_by(const char *resource, int flags,
                        smartlist_t *dir_items) {
  smartlist_t *fps = smartlist_new();
  // Repeated names in the request are dropped here, so that no vote is added twice for the same
  // name.
  dir_split_resource_into_fingerprints(resource, fps, nullptr,
                                       DSR_HEX | DSR_SORT_UNIQ);
  for (const char *fp : smartlist_items<const char>(fps)) {
    if (const cached_dir_t *d = dirvote_get_vote(fp, flags))
      smartlist_add(dir_items, const_cast<cached_dir_t *>(d));
  }
  smartlist_free_all(fps);
}

}  // namespace

void dirvote_parse_sr_commits(networkstatus_t *ns, const smartlist_t *tokens) {
  // The voter must be parsed before this call, as the warning about a bad commit reads its
  // identity.
  vek_assert(ns->type == NS_TYPE_VOTE);
  if (find_opt_by_keyword(tokens, K_SR_FLAG))
    ns->sr_info_participate = 1;
  smartlist_t *lines = find_all_by_keyword(tokens, K_COMMIT);
  if (!lines)
    return;
  // Once there is a commit line the list exists, even if no line parses; without one it stays
  // null.
  ns->sr_commits = smartlist_new();
  for (const directory_token_t *tok :
       smartlist_items<const directory_token_t>(lines)) {
    // Borrows the token's strings, so only the list itself is freed at the end of the loop.
    smartlist_t *args = smartlist_new();
    for (int i = 0; i < tok->n_args; ++i)
      smartlist_add(args, tok->args[i]);
    if (sr_commit_t *commit = sr_parse_commit(args)) {
      smartlist_add(ns->sr_commits, commit);
    } else {
      // The text comes from another authority's vote, hence the escaping before it is logged.
      char *joined = smartlist_join_strings(args, " ", 0, nullptr);
      log_warn(LD_DIR, "SR: Unable to parse commit %s from vote of voter %s.",
               escaped(joined),
               hex_str(first_voter(ns)->identity_digest, DIGEST_LEN));
      vek_free(joined);
    }
    smartlist_free(args);
  }
  smartlist_free(lines);
}

void dirvote_clear_commits(networkstatus_t *ns) {
  if (!ns->sr_commits)
    return;
  for (sr_commit_t *commit : smartlist_items<sr_commit_t>(ns->sr_commits))
    sr_commit_free_(commit);
  smartlist_free(ns->sr_commits);
  ns->sr_commits = nullptr;
}

time_t dirvote_act(const or_options_t *options, time_t now) {
  if (!authdir_mode_v3(options))
    return DIRVOTE_NO_NEXT_STEP;
  voting_schedule_t *sched = dirauth_get_voting_schedule();
  (void)BUG(!sched->voting_starts);
  // The on-demand timetable is replaced before any step runs, and the pointer is fetched again so
  // that the flags below are set on the new one.
  if (sched->on_demand) {
    log_voting_start();
    dirauth_sched_recalculate_timing(options, now);
    sched = dirauth_get_voting_schedule();
  }
  // Each step follows one pattern: done already, skip it; not due, return its time; otherwise run
  // it and go on to the next. A late call therefore catches up: if NOW is past interval_start and
  // nothing is done, all five steps run in this one call, in order.
  if (!sched->vote_posted) {
    if (now < sched->voting_starts)
      return sched->voting_starts;
    log_notice(LD_DIR, "Time to vote.");
    post_own_vote(options, now);
    sched->vote_posted = true;
  }
  if (!sched->votes_fetched) {
    if (now < sched->votes_fetch_at)
      return sched->votes_fetch_at;
    log_notice(LD_DIR, "Time to fetch any votes that we're missing.");
    fetch_missing_votes();
    sched->votes_fetched = true;
  }
  if (!sched->consensus_built) {
    if (now < sched->voting_ends_at)
      return sched->voting_ends_at;
    log_notice(LD_DIR, "Time to compute a consensus.");
    dirvote_compute_consensuses(current_votes);
    sched->consensus_built = true;
  }
  if (!sched->signatures_fetched) {
    if (now < sched->signatures_fetch_at)
      return sched->signatures_fetch_at;
    log_notice(LD_DIR, "Time to fetch any signatures that we're missing.");
    dirvote_fetch_missing_signatures();
    sched->signatures_fetched = true;
  }
  if (!sched->consensus_published) {
    if (now < sched->interval_start)
      return sched->interval_start;
    log_notice(LD_DIR, "Time to publish the consensus and discard old votes");
    dirvote_publish_consensus();
    // Publishing must come first, since clearing the votes drops the pending consensus as well.
    dirvote_clear_votes(false);
    sched->consensus_published = true;
    dirauth_sched_recalculate_timing(options, now);
    // After the new timetable, so that the shared-random state is prepared
    // for the round we vote on next.
    sr_act_post_consensus(networkstatus_get_latest_consensus_by_flavor(FLAV_NS));
    // The schedule is read anew because the recalculation above has set the next round's times.
    return dirauth_get_voting_schedule()->voting_starts;
  }
  (void)BUG(1);
  // Reached only if all five steps are already marked done; the caller is told to come back one
  // second later.
  return now + 1;
}

pending_vote_t *dirvote_add_vote(const char *vote_body, time_t time_posted,
                                 const char *where_from,
                                 const char **msg_out, int *status_out) {
  vek_assert(vote_body && msg_out && status_out);
  vek_assert(where_from);
  *msg_out = nullptr;
  pending_vote_t *last_stored = nullptr;
  // One refused vote makes the whole call return null, but votes of the same body that were stored
  // stay stored.
  bool any_failed = false;
  const char *s = vote_body;
  // An empty body is no vote: it fails to parse like any other text.
  do {
    const char *end = nullptr;
    networkstatus_t *vote = networkstatus_parse_vote_from_string(
        s, strlen(s), &end, NS_TYPE_VOTE);
    vote_outcome outcome;
    if (!vote) {
      log_warn(LD_DIR, "Couldn't parse vote: length was %d", int(strlen(s)));
      outcome.failure = "Unable to parse vote";
    } else {
      outcome = add_one_vote(vote, s, end, time_posted, where_from, msg_out,
                             status_out);
    }
    if (outcome.failure) {
      any_failed = true;
      // The first message is kept. With a duplicate followed by text that does not parse, the
      // message is "Unable to parse vote", and the status goes from 200 to 400.
      if (!*msg_out)
        *msg_out = outcome.failure;
      if (*status_out < 400)
        *status_out = 400;
    } else if (outcome.stored) {
      last_stored = outcome.stored;
    }
    // Without a parse there is no end to continue from.
    if (!vote)
      break;
    s = end;
    // Skips whatever lies between two votes by looking for the keyword that opens the next one;
    // without it the rest of the body is ignored.
    const char *next = strstr(s, "network-status-version ");
    if (!next)
      break;
    s = next;
  } while (*s);
  if (*status_out < 200)
    *status_out = 200;
  // A failure has set its message by now, so this only tells a body of nothing but duplicates from
  // one with a newly stored vote.
  if (!*msg_out)
    *msg_out = (!any_failed && !last_stored) ? "Duplicate discarded" : "ok";
  return any_failed ? nullptr : last_stored;
}

const cached_dir_t *dirvote_get_vote(const char *fp, int flags) {
  bool by_id = flags & DGV_BY_ID;
  // Our own vote can only be named by identity, so BY_ID is forced whatever FLAGS say; without a
  // certificate there is no identity to look for.
  if (!fp) {
    const authority_cert_t *cert = get_my_v3_authority_cert();
    if (!cert)
      return nullptr;
    fp = cert->cache_info.identity_digest;
    by_id = true;
  }
  const cached_dir_t *found = nullptr;
  // With neither INCLUDE flag set nothing is searched and the result is null.
  if (flags & DGV_INCLUDE_PENDING)
    found = find_in(current_votes, fp, by_id);
  if (!found && (flags & DGV_INCLUDE_PREVIOUS))
    found = find_in(previous_votes, fp, by_id);
  return found;
}

void dirvote_dirreq_get_status_vote(const char *url, smartlist_t *items,
                                    smartlist_t *dir_items) {
  constexpr char kPrefix[] = "/vek/status-vote/";
  if (strncmp(url, kPrefix, strlen(kPrefix)))
    return;
  url += strlen(kPrefix);
  bool current;
  if (!strncmp(url, "current/", 8)) {
    current = true;
    url += 8;
  } else if (!strncmp(url, "next/", 5)) {
    current = false;
    url += 5;
  } else {
    return;
  }
  if (!strcmp(url, "consensus")) {
    vek_assert(!current);
    if (const char *body = dirvote_get_pending_consensus(FLAV_NS))
      smartlist_add(items, const_cast<char *>(body));
    return;
  }
  if (!strcmp(url, "consensus-signatures")) {
    // Signatures exist only for the coming consensus, so a request under "current/" adds nothing.
    if (const char *sigs = dirvote_get_pending_detached_signatures();
        sigs && !current)
      smartlist_add(items, const_cast<char *>(sigs));
    return;
  }
  // The votes behind the current consensus are in the previous list, because publishing moved them
  // there; those for the next consensus are still pending.
  const int round = current ? DGV_INCLUDE_PREVIOUS : DGV_INCLUDE_PENDING;
  if (!strcmp(url, "authority")) {
    if (const cached_dir_t *d = dirvote_get_vote(nullptr, round))
      smartlist_add(dir_items, const_cast<cached_dir_t *>(d));
  } else if (!strncmp(url, "d/", 2)) {
    // A digest names one exact vote, so both rounds are searched whether the URL said "current" or
    // "next".
    add_votes_named_by(url + 2, DGV_INCLUDE_PENDING | DGV_INCLUDE_PREVIOUS,
                       dir_items);
  } else {
    add_votes_named_by(url, DGV_BY_ID | round, dir_items);
  }
}

void dirvote_clear_votes(bool all) {
  dirvote_clear_pending();
  // Must be freed before the current list takes its place, or the older votes would leak.
  free_vote_list(previous_votes);
  if (all) {
    free_vote_list(current_votes);
  } else {
    // Ownership moves with the pointer, so the current one is reset to keep a single owner. If no
    // vote was stored this round, both lists end up null.
    previous_votes = current_votes;
    current_votes = nullptr;
  }
}

void dirvote_free_all(void) { dirvote_clear_votes(true); }
