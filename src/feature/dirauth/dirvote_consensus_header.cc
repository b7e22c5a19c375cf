// The header half of the consensus computation: the consensus method,
// timing, versions, package lines, protocols, parameters and the
// "dir-source" sections, each chosen from the votes by the same rules on
// every authority.
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/versions/protover.h"
#include "core/or/versions/versions.h"
#include "feature/dirauth/dirvote_build.h"
#include "feature/dirauth/dirvote_consensus_internal.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirauth/shared_random.h"
#include "feature/nodelist/dirinfo_type.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/util_string.h"

namespace {

// A method's number; values out of range count as 0.
long method_number(const char *s) {
  // strtol reports through end where it stopped, which lets the next test tell "no digits at all"
  // and "digits followed by junk" apart from a clean number.
  char *end = nullptr;
  const long v = strtol(s, &end, 10);
  // The cap at INT32_MAX is what lets compute_consensus_method cast the result to int without
  // loss. "34x", "" and "-2" all come back as 0, which therefore means "not a usable number".
  if (end == s || *end || v < 1 || v > INT32_MAX)
    return 0;
  return v;
}

// The highest of two method strings: as numbers, then as text.
bool method_less(const std::string &a, const std::string &b) {
  // The text comparison settles ties between strings of equal value, so the order is total. "033"
  // and "33" are both 33, and "033" then sorts lower; two unusable strings, both 0, are ordered
  // the same way.
  const long na = method_number(a.c_str()), nb = method_number(b.c_str());
  if (na != nb)
    return na < nb;
  return a < b;
}

// Relies on a vote listing its own voter as element 0 of voters, so the list must not be empty.
// The result still belongs to the vote.
const networkstatus_voter_info_t *voter_of(const networkstatus_t *v) {
  return static_cast<const networkstatus_voter_info_t *>(
      smartlist_get(v->voters, 0));
}

// Copies only the pointers; the votes stay owned by the caller's list and must outlive the vector.
std::vector<networkstatus_t *> vote_vector(const smartlist_t *votes) {
  std::vector<networkstatus_t *> out;
  for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes))
    out.push_back(v);
  return out;
}

// A vote's versions: split at ",", trimmed, without empty items, sorted
// as versions without duplicates.
std::vector<std::string> split_versions(const char *list) {
  smartlist_t *sl = smartlist_new();
  smartlist_split_string(sl, list, ",",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  // Dropping duplicates here means a vote that repeats a version still adds it to the pool only
  // once, so the counts made later are counts of votes.
  sort_version_list(sl, 1);
  std::vector<std::string> out;
  for (const char *s : smartlist_items<const char>(sl))
    out.emplace_back(s);
  // The strings were already copied into out, so the list and its pieces can go.
  smartlist_free_all(sl);
  return out;
}

// The pointer to member lets one function serve both client_versions and server_versions.
std::string versions_of(const std::vector<networkstatus_t *> &votes,
                        char *networkstatus_t::*field) {
  std::vector<std::string> pool;
  int n_versioning = 0;
  for (const networkstatus_t *v : votes) {
    if (!(v->*field))
      continue;
    // Only votes that carry the field enlarge the electorate: a vote without a list abstains,
    // while one with an empty list still counts and raises the bar for every version.
    ++n_versioning;
    for (std::string &s : split_versions(v->*field))
      pool.push_back(std::move(s));
  }
  return compute_consensus_versions_list(std::move(pool), n_versioning);
}

// The consensus "package" lines (methods below 34).
std::string package_lines(const std::vector<networkstatus_t *> &votes) {
  // Per key (name and version), the last line of each vote that gives one.
  std::map<std::string, std::vector<std::string>> by_key;
  for (const networkstatus_t *v : votes) {
    if (!v->package_lines)
      continue;
    // Collecting into a map per vote first gives each vote at most one line per key, so repeating
    // a line cannot add weight to it.
    std::map<std::string, std::string> last;
    for (const char *line : smartlist_items<const char>(v->package_lines)) {
      const char *sp1 = strchr(line, ' ');
      const char *sp2 = sp1 ? strchr(sp1 + 1, ' ') : nullptr;
      if (!sp2 || !validate_recommended_package_line(line))
        continue;
      // The key runs up to the second space, so "foo 1.0 URL digests" is filed under "foo 1.0".
      // Assigning with [] makes a later line with the same key replace the earlier one.
      last[std::string(line, size_t(sp2 - line))] = line;
    }
    for (auto &[key, line] : last)
      by_key[key].push_back(line);
  }
  std::vector<std::string> chosen;
  for (auto &[key, lines] : by_key) {
    // Sorting puts identical lines next to each other, so the loop below can count each run in one
    // pass.
    std::sort(lines.begin(), lines.end());
    size_t best = 0, best_count = 0;
    for (size_t i = 0; i < lines.size();) {
      size_t j = i;
      while (j < lines.size() && lines[j] == lines[i])
        ++j;
      // On equal counts the later run wins, but that never reaches the output: tied runs hold at
      // most half of the lines each and fail the majority test.
      if (j - i >= best_count) {
        best = i;
        best_count = j - i;
      }
      i = j;
    }
    // The majority is taken among the votes that gave this key, not among all votes. With 3 lines,
    // 2 equal ones pass (2 > 1); with 4 lines, 2 do not (2 > 2 is false).
    if (lines.size() >= 3 && best_count > lines.size() / 2)
      chosen.push_back("package " + lines[best] + "\n");
  }
  std::sort(chosen.begin(), chosen.end());
  std::string out;
  for (const std::string &s : chosen)
    out += s;
  return out;
}

std::string protocols_of(const std::vector<networkstatus_t *> &votes,
                         char *networkstatus_t::*field, int threshold) {
  smartlist_t *lists = smartlist_new();
  // Votes lacking the field are left out of the list, yet the threshold stays the same, so their
  // silence works against a protocol.
  for (const networkstatus_t *v : votes)
    if (v->*field)
      smartlist_add(lists, v->*field);
  char *joined = protover_compute_vote(lists, threshold);
  // The list only borrows the votes' strings, so the container alone is freed. The joined string
  // is ours and is freed after being copied.
  smartlist_free(lists);
  std::string out = joined;
  vek_free(joined);
  return out;
}

std::string protocol_lines(const std::vector<networkstatus_t *> &votes) {
  // The thresholds come from the number of v3 authorities this node knows, not from the number of
  // votes received, so missing votes do not lower them.
  const int n = get_n_authorities(V3_DIRINFO);
  // Both divisions round up, to half and to two thirds. For 9 authorities that gives 5 and 6; for
  // 8 it gives 4 and 6.
  const int recommended = (n + 1) / 2, required = (2 * n + 2) / 3;
  std::string t;
  t += "recommended-client-protocols " +
       protocols_of(votes, &networkstatus_t::recommended_client_protocols,
                    recommended) +
       "\n";
  t += "recommended-relay-protocols " +
       protocols_of(votes, &networkstatus_t::recommended_relay_protocols,
                    recommended) +
       "\n";
  t += "required-client-protocols " +
       protocols_of(votes, &networkstatus_t::required_client_protocols,
                    required) +
       "\n";
  t += "required-relay-protocols " +
       protocols_of(votes, &networkstatus_t::required_relay_protocols,
                    required) +
       "\n";
  return t;
}

std::string timing_lines(const std::vector<networkstatus_t *> &votes) {
  std::vector<time_t> va, fu, vu;
  std::vector<int> vote_s, dist_s;
  for (const networkstatus_t *v : votes) {
    va.push_back(v->valid_after);
    fu.push_back(v->fresh_until);
    vu.push_back(v->valid_until);
    vote_s.push_back(v->vote_seconds);
    dist_s.push_back(v->dist_seconds);
  }
  // Each median is taken on its own, so the three times need not come from the same vote. That is
  // why their spacing is asserted below rather than assumed from the votes.
  const time_t valid_after = low_median(va), fresh_until = low_median(fu),
               valid_until = low_median(vu);
  const int vote_sec = low_median(vote_s), dist_sec = low_median(dist_s);
  // The least number of seconds allowed between successive times; test networks run much shorter
  // intervals.
  const time_t gap = get_options()->TestingVekNetwork ? 10 : 300;
  vek_assert(valid_after + gap <= fresh_until);
  vek_assert(fresh_until + gap <= valid_until);
  vek_assert(vote_sec >= 2 && dist_sec >= 2);
  return "valid-after " + iso_time_string(valid_after) + "\nfresh-until " +
         iso_time_string(fresh_until) + "\nvalid-until " +
         iso_time_string(valid_until) + "\nvoting-delay " +
         std::to_string(vote_sec) + " " + std::to_string(dist_sec) + "\n";
}

std::string join(const std::vector<std::string> &items, const char *sep) {
  std::string out;
  for (const std::string &s : items) {
    // The separator depends on the text built so far, so an empty item at the front gets no
    // separator after it.
    if (!out.empty())
      out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// Picks the highest method listed by more than two thirds of the votes, falling back to 1 when
// none is. With 9 votes a method needs 7 (count > 6); with 8 it needs 6 (count > 5). Every vote
// must have supported_methods set, or the assertion stops the process.
int compute_consensus_method(const smartlist_t *votes) {
  const int n_votes = smartlist_len(votes);
  std::map<std::string, int> support;
  for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
    vek_assert(v->supported_methods);
    // The set keeps a vote that lists a method twice from supporting it twice.
    std::set<std::string> own;
    for (const char *m : smartlist_items<const char>(v->supported_methods))
      own.insert(m);
    for (const std::string &m : own)
      ++support[m];
  }
  std::string best;
  // The map iterates in text order, where "9" follows "10", so the highest method has to be found
  // through method_less instead of taking the last entry.
  for (const auto &[m, count] : support) {
    if (count > (2 * n_votes) / 3 && (best.empty() || method_less(best, m)))
      best = m;
  }
  // A winning string that isn't a usable number yields 0 here, and is turned into 1 just below.
  int method = best.empty() ? 1 : int(method_number(best.c_str()));
  if (!best.empty() && !method)
    method = 1;
  if (!dirvote_method_supported(method)) {
    log_warn(LD_DIR,
             "The other authorities will use consensus method %d, which I "
             "don't support.  Maybe I should upgrade!",
             method);
    // The fallback is a method this code can compute, even though it differs from what the votes
    // chose; the result may then not match that of the other authorities.
    method = get_options()->AuthDirSupport048Clients
                 ? kMaxMethodFor048Clients
                 : kMaxSupportedMethod;
  }
  log_info(LD_DIR, "Generating consensus using method %d.", method);
  return method;
}

// Expects each vote to have contributed a version at most once, as split_versions ensures, with
// n_versioning the number of votes that gave a list. The survivors are joined in version order.
std::string compute_consensus_versions_list(std::vector<std::string> pool,
                                            int n_versioning) {
  smartlist_t *sl = smartlist_new();
  for (const std::string &s : pool) {
    if (s.find(' ') != std::string::npos)
      log_warn(LD_DIR,
               "At least one authority has voted for a version %s that "
               "contains a space. This probably wasn't intentional, and is "
               "likely to cause trouble. Please tell them to stop it.",
               escaped(s.c_str()));
    smartlist_add_strdup(sl, s.c_str());
  }
  // Duplicates must stay this time, because the length of each run is the number of votes for that
  // version.
  sort_version_list(sl, 0);
  std::vector<std::string> kept;
  const int n = smartlist_len(sl);
  for (int i = 0; i < n;) {
    int j = i;
    const char *cur = static_cast<const char *>(smartlist_get(sl, i));
    while (j < n && !strcmp(cur, static_cast<const char *>(smartlist_get(sl, j))))
      ++j;
    // A strict majority of the voting lists: with 5 lists a version needs 3, and with 4 it also
    // needs 3.
    if (j - i > n_versioning / 2)
      kept.emplace_back(cur);
    i = j;
  }
  smartlist_free_all(sl);
  return join(kept, ",");
}

// Returns "key=value" strings in sorted order, one per accepted key, each with the low median of
// the voted values. Every entry must contain "=" and a 32-bit integer, since malformed ones trip
// the assertions instead of being skipped.
std::vector<std::string> dirvote_compute_params(const smartlist_t *votes,
                                                int total_authorities) {
  std::vector<std::string> all;
  for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes))
    if (v->net_params)
      for (const char *p : smartlist_items<const char>(v->net_params))
        all.emplace_back(p);
  std::sort(all.begin(), all.end());
  std::vector<std::string> out;
  const int n_votes = smartlist_len(votes);
  for (size_t i = 0; i < all.size();) {
    const size_t eq = all[i].find('=');
    vek_assert(eq != std::string::npos);
    // Keeping the "=" in the key stops a name from matching a longer one that begins with it:
    // "ab=" does not match "abc=1".
    const std::string key = all[i].substr(0, eq + 1);
    std::vector<int32_t> values;
    size_t j = i;
    for (; j < all.size() && all[j].starts_with(key); ++j) {
      char *end = nullptr;
      const long v = strtol(all[j].c_str() + key.size(), &end, 10);
      vek_assert(*end == '\0' && v >= INT32_MIN && v <= INT32_MAX);
      values.push_back(int32_t(v));
    }
    // More values than votes would mean that some vote gave the same key twice.
    vek_assert(int(values.size()) <= n_votes);
    const int count = int(values.size());
    // Three votes always suffice, however many authorities there are: with 9, a count of 3 passes
    // although it is not above 4. The majority clause matters for small networks, where with 3
    // authorities 2 votes are enough (2 > 1).
    if (count > total_authorities / 2 || count >= 3)
      out.push_back(key + std::to_string(low_median(values)));
    i = j;
  }
  return out;
}

// Looks up a keyword in the strings made by dirvote_compute_params, before any consensus exists to
// ask. A missing keyword gives default_val; so does a malformed or repeated one, which is also
// reported as a bug.
int32_t dirvote_get_intermediate_param_value(
    const std::vector<std::string> &params, const char *keyword,
    int32_t default_val) {
  const std::string prefix = std::string(keyword) + "=";
  int n_found = 0;
  int32_t value = default_val;
  for (const std::string &p : params) {
    if (!p.starts_with(prefix))
      continue;
    char *end = nullptr;
    const long v = strtol(p.c_str() + prefix.size(), &end, 10);
    // The first test rejects an empty value such as "key=", for which strtol consumes nothing.
    const bool ok = end != p.c_str() + prefix.size() && *end == '\0' &&
                    v >= INT32_MIN && v <= INT32_MAX;
    if (BUG(!ok))
      return default_val;
    value = int32_t(v);
    ++n_found;
  }
  // Only a single match is trusted. Anything else falls through to the default, and the BUG check
  // stays quiet when the count is zero.
  if (n_found == 1)
    return value;
  (void)BUG(n_found != 0);
  return default_val;
}

// Builds the header in a fixed line order, which matters because authorities must arrive at the
// same bytes to sign the same consensus. The params passed in serve twice: they are printed, and
// they can override the shared random agreement count.
std::string consensus_header_text(const smartlist_t *votes, int method,
                                  consensus_flavor_t flavor,
                                  const std::vector<std::string> &flags,
                                  const std::vector<std::string> &params,
                                  int total_authorities) {
  const std::vector<networkstatus_t *> vv = vote_vector(votes);
  std::string t = "network-status-version 3";
  if (flavor != FLAV_NS)
    t += std::string(" ") + networkstatus_get_flavor_name(flavor);
  t += "\nvote-status consensus\n";
  t += "consensus-method " + std::to_string(method) + "\n";
  t += timing_lines(vv);
  t += "client-versions " +
       versions_of(vv, &networkstatus_t::client_versions) + "\n";
  t += "server-versions " +
       versions_of(vv, &networkstatus_t::server_versions) + "\n";
  if (method < 34)
    t += package_lines(vv);
  t += "known-flags " + join(flags, " ") + "\n";
  t += protocol_lines(vv);
  // With no accepted parameter the whole line is omitted, unlike the version and flag lines, which
  // are written even when empty.
  if (!params.empty())
    t += "params " + join(params, " ") + "\n";
  const int n_auth = get_n_authorities(V3_DIRINFO);
  // The default is two thirds rounded down, so 6 for 9 authorities, unless the votes settled on a
  // value for this parameter.
  const int agreements = dirvote_get_intermediate_param_value(
      params, "AuthDirNumSRVAgreements", (2 * n_auth) / 3);
  (void)total_authorities;
  // A null result means there is nothing to add. Otherwise the string is owned here and freed once
  // appended.
  if (char *sr = sr_get_string_for_consensus(votes, agreements)) {
    t += sr;
    vek_free(sr);
  }
  return t;
}

std::string consensus_dir_sources_text(const smartlist_t *votes) {
  struct source {
    const char *digest;  // what the entry stands for
    const networkstatus_voter_info_t *voter;
    bool legacy;
  };
  static const char kZero[DIGEST_LEN] = {};
  std::vector<source> sources;
  for (const networkstatus_t *v : smartlist_items<const networkstatus_t>(votes)) {
    const networkstatus_voter_info_t *vi = voter_of(v);
    sources.push_back({vi->identity_digest, vi, false});
    // An all-zero legacy digest stands for "none". When one is set, the voter gets a second entry
    // under that digest.
    if (memcmp(vi->legacy_id_digest, kZero, DIGEST_LEN))
      sources.push_back({vi->legacy_id_digest, vi, true});
  }
  // Ordering by digest makes the output independent of the order in which votes arrived. Legacy
  // entries sort by their own digest, so they need not sit beside the voter's main entry.
  std::stable_sort(sources.begin(), sources.end(),
                   [](const source &a, const source &b) {
                     return memcmp(a.digest, b.digest, DIGEST_LEN) < 0;
                   });
  std::string t;
  for (const source &s : sources) {
    const networkstatus_voter_info_t *vi = s.voter;
    t += "dir-source " + std::string(vi->nickname) +
         (s.legacy ? "-legacy " : " ") + hex_str(s.digest, DIGEST_LEN) + " " +
         vi->address + " " + fmt_addr(&vi->ipv4_addr) + " " +
         std::to_string(vi->ipv4_dirport) + " " +
         std::to_string(vi->ipv4_orport) + "\n";
    // A legacy entry is the dir-source line alone; contact and vote-digest appear once, under the
    // voter's main identity.
    if (s.legacy)
      continue;
    // The contact line is written even without contact information, so each main entry keeps the
    // same three-line shape.
    t += std::string("contact ") + (vi->contact ? vi->contact : "") + "\n";
    t += std::string("vote-digest ") + hex_str(vi->vote_digest, DIGEST_LEN) +
         "\n";
  }
  return t;
}
