// The relay half of the consensus computation and the finished document:
// every relay's entry chosen from the votes that list it, the bandwidth
// totals and weights, the unsigned copy, the signatures and the check
// that the result parses.
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/config/datadir.h"
#include "core/or/versions/versions.h"
#include "feature/client/entrynodes.h"
#include "feature/dirauth/dircollate.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_consensus_internal.h"
#include "feature/dirauth/dirvote_weights.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/signing.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/routerstatus_format.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

// Naming markers besides a 20-byte identity.
const std::string kNameConflict = "conflict";
// Both markers are shorter than the 20 bytes of an identity, so neither can compare equal to one.
// In choose_flags a nickname bound to a marker therefore makes a relay Unnamed and cannot make it
// Named.
const std::string kNameUnknown = "unknown";

// What the whole computation shares about the votes.
struct consensus_ctx {
  int method = 0;
  consensus_flavor_t flavor = FLAV_NS;
  int total_authorities = 0;
  std::vector<networkstatus_t *> votes;  // sorted by voter
  std::vector<std::string> flags;        // the consensus flags, sorted
  // Per vote: its flag positions in FLAGS, and where it lists Named and
  // Unnamed (-1: it does not know them).
  std::vector<std::vector<int>> flag_map;
  // These are positions in the vote's own known-flags list, which are also the bit numbers in the
  // flags field of that vote's entries.
  std::vector<int> named_flag, unnamed_flag;
  // Counts the votes whose known-flags name the flag. choose_flags takes its majority from this
  // number, not from the number of votes.
  std::vector<int> n_voters_knowing;  // per consensus flag
  std::map<std::string, std::string> names;  // lower-case nickname to id
  // Counts the votes that carry measured bandwidths. From three on, the cap in the next field
  // applies to unmeasured relays.
  int n_authorities_measuring = 0;
  uint32_t max_unmeasured_bw_kb = 0;
  // Pools for guards, middles, exits, relays that are both exit and guard, and the total. Each
  // pool starts at 1, so none is zero when the weights are computed, and T starts at their sum, 4.
  int64_t G = 1, M = 1, E = 1, D = 1, T = 4;  // weight totals
};

// A result of -1 also serves as an answer: apply_middle_only uses it to learn that no vote knows
// BadExit.
int flag_pos(const consensus_ctx &c, const char *name) {
  for (size_t i = 0; i < c.flags.size(); ++i)
    if (c.flags[i] == name)
      return int(i);
  return -1;
}

// The names map is keyed by lower-case nicknames, so its inserts and lookups go through this
// function.
std::string lower(const char *s) {
  std::string out = s;
  for (char &ch : out)
    ch = char(vek_tolower(ch));
  return out;
}

// Two passes are needed: positions in flags are final only once the union of the votes' flags is
// sorted and free of duplicates, and the second pass then maps each vote's own order to them. Each
// vote adds one element to flag_map, named_flag and unnamed_flag, which keeps them in step with
// votes.
void collect_flags(consensus_ctx *c) {
  for (const networkstatus_t *v : c->votes) {
    for (const char *f : smartlist_items<const char>(v->known_flags))
      c->flags.emplace_back(f);
    if (smartlist_len(v->known_flags) > 64)
      log_warn(LD_BUG, "Somehow, a vote has %d entries in known_flags",
               smartlist_len(v->known_flags));
  }
  // No vote has to list this flag. choose_flags decides it from the Ed25519 counts, but considers
  // only what is in flags.
  c->flags.emplace_back("NoEdConsensus");
  std::sort(c->flags.begin(), c->flags.end());
  c->flags.erase(std::unique(c->flags.begin(), c->flags.end()),
                 c->flags.end());
  c->n_voters_knowing.assign(c->flags.size(), 0);
  for (const networkstatus_t *v : c->votes) {
    // If the consensus flags are BadExit, Exit, Fast, NoEdConsensus and Valid, a vote that knows
    // Exit, Fast and Valid gets the map 1, 2, 4. An entry of that vote with bits 0 and 2 set then
    // counts for Exit and Valid.
    std::vector<int> map;
    int named = -1, unnamed = -1, i = 0;
    for (const char *f : smartlist_items<const char>(v->known_flags)) {
      const int p = flag_pos(*c, f);
      vek_assert(p >= 0);
      map.push_back(p);
      ++c->n_voters_knowing[size_t(p)];
      if (!strcmp(f, "Named"))
        named = i;
      else if (!strcmp(f, "Unnamed"))
        unnamed = i;
      ++i;
    }
    c->flag_map.push_back(std::move(map));
    c->named_flag.push_back(named);
    c->unnamed_flag.push_back(unnamed);
    if (v->has_measured_bws)
      ++c->n_authorities_measuring;
  }
}

// The nickname bindings the votes that know Named and Unnamed make.
void collect_names(consensus_ctx *c) {
  // The Named claims of all votes are gathered before an Unnamed one is looked at, so the order of
  // the votes does not matter. A nickname claimed for two identities becomes a conflict, and as
  // the marker differs from every identity, further claims leave it that way.
  for (size_t v = 0; v < c->votes.size(); ++v) {
    if (c->named_flag[v] < 0)
      continue;
    const uint64_t bit = uint64_t(1) << c->named_flag[v];
    for (const vote_routerstatus_t *rs : smartlist_items<const vote_routerstatus_t>(
             c->votes[v]->routerstatus_list)) {
      if (!(rs->flags & bit))
        continue;
      const std::string id(rs->status.identity_digest, DIGEST_LEN);
      auto [it, fresh] = c->names.emplace(lower(rs->status.nickname), id);
      if (!fresh && it->second != id)
        it->second = kNameConflict;
    }
  }
  // An Unnamed claim matters in two cases. If the nickname has no binding, it is marked unknown;
  // if it is bound to this same relay, the votes contradict each other and it becomes a conflict.
  // A nickname bound to another relay agrees with Unnamed, and nothing changes.
  for (size_t v = 0; v < c->votes.size(); ++v) {
    if (c->unnamed_flag[v] < 0)
      continue;
    const uint64_t bit = uint64_t(1) << c->unnamed_flag[v];
    for (const vote_routerstatus_t *rs : smartlist_items<const vote_routerstatus_t>(
             c->votes[v]->routerstatus_list)) {
      if (!(rs->flags & bit))
        continue;
      const std::string id(rs->status.identity_digest, DIGEST_LEN);
      auto it = c->names.find(lower(rs->status.nickname));
      if (it == c->names.end())
        c->names.emplace(lower(rs->status.nickname), kNameUnknown);
      else if (it->second == id)
        it->second = kNameConflict;
    }
  }
}

// The order entries of one relay are grouped in.
int compare_vote_rs(const vote_routerstatus_t *a, const vote_routerstatus_t *b) {
  // This comparison also decides which entries count as equal. It does not look at the IPv6
  // address, flags, bandwidth or microdescriptor lines, so entries of one group can still differ
  // there, which is why those are voted on separately.
  if (int r = memcmp(a->status.identity_digest, b->status.identity_digest,
                     DIGEST_LEN))
    return r;
  if (int r = memcmp(a->status.descriptor_digest, b->status.descriptor_digest,
                     DIGEST_LEN))
    return r;
  // Times and ports are compared in reverse, so that larger values sort first; the nickname
  // comparison swaps its arguments to the same effect.
  if (a->published_on != b->published_on)
    return a->published_on > b->published_on ? -1 : 1;
  if (int r = strcmp(b->status.nickname, a->status.nickname))
    return r;
  if (int r = vek_addr_compare(&a->status.ipv4_addr, &b->status.ipv4_addr,
                               CMP_EXACT))
    return r;
  if (a->status.ipv4_orport != b->status.ipv4_orport)
    return a->status.ipv4_orport > b->status.ipv4_orport ? -1 : 1;
  if (a->status.ipv4_dirport != b->status.ipv4_dirport)
    return a->status.ipv4_dirport > b->status.ipv4_dirport ? -1 : 1;
  return 0;
}

// The entry of the largest group of equal entries; on equal sizes the
// later publication wins.
const vote_routerstatus_t *compute_routerstatus_consensus(
    std::vector<const vote_routerstatus_t *> entries) {
  // The vector is taken by value, so sorting leaves the caller's order alone. An empty one would
  // give null; relay_text checks the count beforehand.
  std::sort(entries.begin(), entries.end(),
            [](auto *a, auto *b) { return compare_vote_rs(a, b) < 0; });
  const vote_routerstatus_t *best = nullptr;
  size_t best_n = 0;
  for (size_t i = 0; i < entries.size();) {
    size_t j = i;
    while (j < entries.size() && !compare_vote_rs(entries[i], entries[j]))
      ++j;
    const size_t n = j - i;
    // With two entries for descriptor A and two for B, the group that sorts second replaces the
    // first only if it was published later. The first group always has more than 0 members, so
    // best is set before the second test reads through it.
    if (n > best_n ||
        (n == best_n && entries[i]->published_on > best->published_on)) {
      best = entries[i];
      best_n = n;
    }
    i = j;
  }
  return best;
}

// The most frequent element of VALUES once sorted (ties: the last).
template <typename T, typename Less>
T most_frequent(std::vector<T> values, Less less) {
  // VALUES must not be empty, because an element is returned in any case; the callers test for
  // that first.
  std::sort(values.begin(), values.end(), less);
  size_t best = 0, best_n = 0;
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j < values.size() && !less(values[i], values[j]) &&
           !less(values[j], values[i]))
      ++j;
    // The >= lets a later run replace one of equal size: a, a, b, b, c has runs of 2, 2 and 1, and
    // b wins. compute_routerstatus_consensus settles its ties differently.
    if (j - i >= best_n) {
      best = i;
      best_n = j - i;
    }
    i = j;
  }
  return values[best];
}

// The most frequent string after sorting with versions order when
// AS_VERSIONS; "" when none.
std::string most_frequent_text(const std::vector<std::string> &items,
                               bool as_versions) {
  if (items.empty())
    return "";
  if (!as_versions)
    return most_frequent(items, std::less<std::string>());
  // Versions need their own order, since a bytewise sort puts 0.4.10 before 0.4.9. The list owns
  // its strings, so the winner is copied out before they are freed.
  smartlist_t *sl = smartlist_new();
  for (const std::string &s : items)
    smartlist_add_strdup(sl, s.c_str());
  sort_version_list(sl, 0);
  std::string out = smartlist_get_most_frequent_string(sl);
  smartlist_free_all(sl);
  return out;
}

// Address and port are voted on as a pair, so the result cannot join one vote's address to
// another's port.
struct ipv6_choice {
  vek_addr_t addr;
  uint16_t port;
};

void choose_ipv6(const std::vector<const vote_routerstatus_t *> &same,
                 routerstatus_t *out) {
  // The entries that match the winner may still differ in their IPv6 address. One with a null
  // address or port 0 casts no vote here, and if none is left, OUT stays as it was.
  std::vector<ipv6_choice> seen;
  for (const vote_routerstatus_t *rs : same)
    if (!vek_addr_is_null(&rs->status.ipv6_addr) && rs->status.ipv6_orport)
      seen.push_back({rs->status.ipv6_addr, rs->status.ipv6_orport});
  if (seen.empty())
    return;
  const ipv6_choice best =
      most_frequent(seen, [](const ipv6_choice &a, const ipv6_choice &b) {
        // Within an address the higher port sorts first, and most_frequent gives a tie to the last
        // run. Between equally frequent pairs the later address therefore wins, and for the same
        // address the lower port.
        if (int r = vek_addr_compare(&a.addr, &b.addr, CMP_EXACT))
          return r < 0;
        return a.port > b.port;
      });
  out->ipv6_addr = best.addr;
  out->ipv6_orport = best.port;
  log_debug(LD_DIR, "\"a\" line winner for %s is %s", out->nickname,
            fmt_addrport(&best.addr, best.port));
}

// Whether the comma-separated method list at S (up to a space) has METHOD.
bool lists_method(const char *s, int method) {
  // For "32,33,34 sha256=..." and method 33, the first round reads 32 and steps over the comma,
  // and the second reads 33 and returns true. For method 35 the loop ends at the space. Text that
  // is not a number ends the search with false.
  while (*s && *s != ' ') {
    char *end = nullptr;
    const long m = strtol(s, &end, 10);
    if (end == s)
      return false;
    if (m == method)
      return true;
    s = *end == ',' ? end + 1 : end;
  }
  return false;
}

// The microdescriptor digest that the entries equal to the winner name
// for METHOD; false when none does.
bool choose_microdesc_digest(const std::vector<const vote_routerstatus_t *> &same,
                             int method, std::string *digest_out) {
  std::vector<std::string> digests;
  for (const vote_routerstatus_t *rs : same) {
    // The list runs from the last line back: keep the first line's match.
    const char *found = nullptr;
    for (const vote_microdesc_hash_t *h = rs->microdesc; h; h = h->next) {
      const char *line = h->microdesc_hash_line;
      if (strncmp(line, "m ", 2) || !lists_method(line + 2, method))
        continue;
      if (const char *d = strstr(line, " sha256="))
        found = d + strlen(" sha256=");
    }
    // A digest that is cut short would make the memcpy below read past the end of the line, so
    // such an entry casts no vote. Neither does one whose digest fails to decode.
    if (!found || strlen(found) < BASE64_DIGEST256_LEN)
      continue;
    char b64[BASE64_DIGEST256_LEN + 1];
    memcpy(b64, found, BASE64_DIGEST256_LEN);
    b64[BASE64_DIGEST256_LEN] = '\0';
    char digest[DIGEST256_LEN];
    // The raw digest can contain zero bytes, so its length is given explicitly. entry_text later
    // needs all DIGEST256_LEN bytes of it.
    if (digest256_from_base64(digest, b64) == 0)
      digests.emplace_back(digest, DIGEST256_LEN);
  }
  if (digests.empty())
    return false;
  *digest_out = most_frequent(digests, std::less<std::string>());
  return true;
}

std::string exit_summary(const std::vector<const vote_routerstatus_t *> &all,
                         const vote_routerstatus_t *winner) {
  // The first list holds summaries from votes for the winner's descriptor, the second those from
  // any vote. The first is preferred because a summary belongs to one descriptor's policy; the
  // second is the fallback when no vote for that descriptor has one.
  std::vector<std::string> same, any;
  for (const vote_routerstatus_t *rs : all) {
    if (!rs->status.has_exitsummary)
      continue;
    vek_assert(rs->status.exitsummary);
    any.emplace_back(rs->status.exitsummary);
    if (!memcmp(rs->status.descriptor_digest, winner->status.descriptor_digest,
                DIGEST_LEN))
      same.emplace_back(rs->status.exitsummary);
  }
  char id_hex[HEX_DIGEST_LEN + 1], d_hex[HEX_DIGEST_LEN + 1];
  base16_encode(id_hex, sizeof(id_hex), winner->status.identity_digest,
                DIGEST_LEN);
  base16_encode(d_hex, sizeof(d_hex), winner->status.descriptor_digest,
                DIGEST_LEN);
  if (!same.empty()) {
    // One mismatch with the first summary is enough to show disagreement. The most frequent text
    // is then used, and on a tie the one that sorts last.
    for (const std::string &s : same) {
      if (s != same.front()) {
        log_warn(LD_DIR,
                 "The voters disagreed on the exit policy summary  for "
                 "router %s with descriptor %s.  This really shouldn't "
                 "have happened.",
                 id_hex, d_hex);
        return most_frequent(same, std::less<std::string>());
      }
    }
    return same.front();
  }
  if (!any.empty()) {
    log_warn(LD_DIR,
             "Not one of the voters that made us selectdescriptor %s for "
             "router %s had an exit policysummary",
             d_hex, id_hex);
    return most_frequent(any, std::less<std::string>());
  }
  log_warn(LD_DIR,
           "Wow, not one of the voters had an exit policy summary for %s.  "
           "Wow.",
           id_hex);
  return "";
}

// One relay's collected votes.
struct relay_votes {
  // Holds the entries without the empty slots, so positions here do not match positions in the
  // votes of consensus_ctx.
  std::vector<const vote_routerstatus_t *> entries;
  int n_ed_agreeing = 0;
  std::vector<int> flag_counts;
  std::vector<std::string> versions, protocols;
  std::vector<uint32_t> bandwidths, measured, guardfractions;
  std::string chosen_name;
  bool naming_conflict = false;
};

// PER_VOTE has one slot for each vote, in the order of c.votes, and null where that vote does not
// list the relay. The shared index is what ties an entry to the right flag_map and named_flag.
relay_votes gather(const consensus_ctx &c, vote_routerstatus_t **per_vote) {
  relay_votes r;
  r.flag_counts.assign(c.flags.size(), 0);
  for (size_t v = 0; v < c.votes.size(); ++v) {
    const vote_routerstatus_t *rs = per_vote[v];
    if (!rs)
      continue;
    r.entries.push_back(rs);
    if (rs->version && *rs->version)
      r.versions.emplace_back(rs->version);
    if (rs->protocols)
      r.protocols.emplace_back(rs->protocols);
    // Bit i of an entry refers to its own vote's list of flags, so it has to be translated before
    // it can be counted with the bits of other votes.
    for (size_t i = 0; i < c.flag_map[v].size(); ++i)
      if (rs->flags & (uint64_t(1) << i))
        ++r.flag_counts[size_t(c.flag_map[v][i])];
    // Nicknames are compared with case here. After a conflict chosen_name still holds the last one
    // seen, but naming_conflict makes relay_text fall back to the winner's nickname.
    if (c.named_flag[v] >= 0 && (rs->flags & (uint64_t(1) << c.named_flag[v]))) {
      if (!r.chosen_name.empty() && r.chosen_name != rs->status.nickname) {
        log_notice(LD_DIR, "Conflict on naming for router: %s vs %s",
                   r.chosen_name.c_str(), rs->status.nickname);
        r.naming_conflict = true;
      }
      r.chosen_name = rs->status.nickname;
    }
    if (rs->status.has_guardfraction)
      r.guardfractions.push_back(rs->status.guardfraction_percentage);
    if (rs->has_measured_bw)
      r.measured.push_back(rs->measured_bw_kb);
    if (rs->status.has_bandwidth)
      r.bandwidths.push_back(rs->status.bandwidth_kb);
    if (rs->ed25519_collated)
      ++r.n_ed_agreeing;
  }
  return r;
}

// What an entry needs besides its routerstatus.
struct entry_out {
  routerstatus_t rs{};
  std::vector<std::string> flags;
  std::string version, protocols, exitsummary, md_digest;
  // Stays -1 for the microdesc flavor from method 33 on; otherwise relay_text sets it to the
  // winner's publication time.
  time_t published = -1;
  // is_exit means an exit that is not a BadExit, so it can be false while flags contains Exit.
  bool is_exit = false, is_guard = false;
};

void choose_flags(const consensus_ctx &c, const relay_votes &r,
                  entry_out *e) {
  // The identity and nickname must already be set in the entry, because the naming flags are
  // decided by looking both up.
  const std::string id(e->rs.identity_digest, DIGEST_LEN);
  auto named = c.names.find(lower(e->rs.nickname));
  // An ordinary flag needs a majority of the votes that know it: with 5 such votes, 5 / 2 is 2 and
  // 3 are needed; with 4, also 3. NoEdConsensus is on unless more than half of the authorities
  // agree, so 9 authorities need 5 to avoid it. Going through c.flags in order leaves the chosen
  // flags sorted.
  for (size_t f = 0; f < c.flags.size(); ++f) {
    const std::string &name = c.flags[f];
    bool on;
    // Named needs the nickname bound to this very identity. Another identity, a conflict or an
    // unknown marker gives Unnamed instead, and a nickname without a binding gets neither.
    if (name == "Named")
      on = named != c.names.end() && named->second == id;
    else if (name == "Unnamed")
      on = named != c.names.end() && named->second != id;
    else if (name == "NoEdConsensus")
      on = r.n_ed_agreeing <= c.total_authorities / 2;
    else
      on = r.flag_counts[f] > c.n_voters_knowing[f] / 2;
    if (on)
      e->flags.push_back(name);
  }
}

bool has(const std::vector<std::string> &flags, const char *f) {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// A relay that is MiddleOnly is written as neither exit nor guard.
void apply_middle_only(const consensus_ctx &c, entry_out *e) {
  // This has to run before relay_text derives is_exit and is_guard, so that the bandwidth totals
  // treat the relay as a middle too.
  if (!has(e->flags, "MiddleOnly"))
    return;
  std::erase_if(e->flags, [](const std::string &f) {
    return f == "Exit" || f == "V2Dir" || f == "Guard" || f == "HSDir";
  });
  // BadExit is added only if some vote knows the flag. It lands at the end of the list, so a new
  // sort restores the order in which entry_text writes the flags.
  if (!has(e->flags, "BadExit") && flag_pos(c, "BadExit") >= 0) {
    e->flags.emplace_back("BadExit");
    std::sort(e->flags.begin(), e->flags.end());
  }
}

void choose_bandwidth(const consensus_ctx &c, const relay_votes &r,
                      entry_out *e) {
  // A guard fraction needs the Guard flag, which relay_text has settled by now, and at least three
  // votes that carry one.
  if (e->is_guard && r.guardfractions.size() > 2) {
    const uint32_t gf = low_median(r.guardfractions);
    vek_assert(gf <= 100);
    e->rs.has_guardfraction = 1;
    e->rs.guardfraction_percentage = gf;
  }
  // Three measurements outrank the plain bandwidth values, however many there are of those:
  // measured values of 100, 300 and 200 give 200. With fewer than three, the plain values are used
  // and the result is marked unmeasured.
  if (r.measured.size() >= 3) {
    e->rs.has_bandwidth = 1;
    e->rs.bandwidth_kb = low_median(r.measured);
  } else if (!r.bandwidths.empty()) {
    e->rs.has_bandwidth = 1;
    e->rs.bw_is_unmeasured = 1;
    e->rs.bandwidth_kb = low_median(r.bandwidths);
    // The cap takes hold when at least three votes carry measurements: with a cap of 20, an
    // unmeasured median of 500 is written as 20. With two such votes it stays 500.
    if (c.n_authorities_measuring >= 3 &&
        e->rs.bandwidth_kb > c.max_unmeasured_bw_kb)
      e->rs.bandwidth_kb = c.max_unmeasured_bw_kb;
  }
}

void update_total_bandwidth_weights(consensus_ctx *c, const entry_out &e) {
  // The totals stay as they are, but the relay's entry is still written, without a "w" line.
  if (!e.rs.has_bandwidth) {
    log_info(LD_BUG, "Missing consensus bandwidth for router %s",
             e.rs.nickname);
    return;
  }
  int64_t w = e.rs.bandwidth_kb, non_guard = 0;
  const bool gf = e.rs.has_guardfraction;
  // A guard fraction splits the bandwidth in two. The guard share goes to the pool the relay's
  // flags call for, and the rest to the pool it would be in without Guard: E for an exit, M for
  // any other relay.
  if (gf) {
    guardfraction_bandwidth_t split;
    guard_get_guardfraction_bandwidth(&split, int(e.rs.bandwidth_kb),
                                      e.rs.guardfraction_percentage);
    w = split.guard_bw;
    non_guard = split.non_guard_bw;
  }
  c->T += w;
  if (e.is_exit && e.is_guard) {
    c->D += w;
    if (gf)
      c->E += non_guard;
  } else if (e.is_exit) {
    c->E += w;
  } else if (e.is_guard) {
    c->G += w;
    if (gf)
      c->M += non_guard;
  } else {
    c->M += w;
  }
}

std::string entry_text(const consensus_ctx &c, const entry_out &e) {
  // Version and protocols are withheld from the formatter, because the "v" and "pr" lines are
  // appended further down, after the "s" line.
  char *r = routerstatus_format_entry(
      &e.rs, nullptr, nullptr,
      c.flavor == FLAV_NS ? RS_FORMAT_CONSENSUS : RS_FORMAT_CONSENSUS_MICRODESC,
      nullptr, e.published);
  std::string t = r;
  vek_free(r);
  if (c.flavor == FLAV_MICRODESC) {
    // relay_text leaves out a relay without a digest in this flavor, so md_digest holds a full
    // digest here.
    char m[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(m, e.md_digest.data());
    t += std::string("m ") + m + "\n";
  }
  t += "s";
  for (const std::string &f : e.flags)
    t += " " + f;
  t += "\n";
  if (!e.version.empty())
    t += "v " + e.version + "\n";
  if (!e.protocols.empty())
    t += "pr " + e.protocols + "\n";
  if (e.rs.has_bandwidth) {
    t += "w Bandwidth=" + std::to_string(e.rs.bandwidth_kb);
    if (e.rs.bw_is_unmeasured)
      t += " Unmeasured=1";
    if (e.rs.has_guardfraction)
      t += " GuardFraction=" + std::to_string(e.rs.guardfraction_percentage);
    t += "\n";
  }
  // The summary is worked out for both flavors but written in the plain one alone.
  if (c.flavor == FLAV_NS && !e.exitsummary.empty())
    t += "p " + e.exitsummary + "\n";
  return t;
}

// The entry of one relay, or "" when it is left out.
std::string relay_text(consensus_ctx *c, vote_routerstatus_t **per_vote) {
  const relay_votes r = gather(*c, per_vote);
  const int half = c->total_authorities / 2;
  // The majority is of the authorities, not of the votes at hand: with 9 authorities half is 4, so
  // 5 listings are needed even if only 6 votes came in. Passing this test also means that there is
  // at least one entry to pick a winner from.
  if (int(r.entries.size()) <= half)
    return "";
  // Zero is left out of the test, since a relay may have no entry collated by its Ed25519 key. A
  // number from 1 up to half contradicts the collation; it is logged and the entry is still
  // computed.
  if (r.n_ed_agreeing > 0 && r.n_ed_agreeing <= half)
    log_warn(LD_BUG,
             "Not enough entries had ed_consensus set; how can we have a "
             "consensus of %d?",
             r.n_ed_agreeing);
  const vote_routerstatus_t *winner = compute_routerstatus_consensus(r.entries);
  // The winner is among these itself, so the list is never empty.
  std::vector<const vote_routerstatus_t *> same;
  for (const vote_routerstatus_t *rs : r.entries)
    if (!compare_vote_rs(rs, winner))
      same.push_back(rs);
  // Identity, descriptor digest, IPv4 address and ports are taken from the winner. Flags, version,
  // protocols and bandwidth are settled by their own votes below and are not copied from it.
  entry_out e;
  const routerstatus_t &w = winner->status;
  memcpy(e.rs.identity_digest, w.identity_digest, DIGEST_LEN);
  memcpy(e.rs.descriptor_digest, w.descriptor_digest, DIGEST_LEN);
  e.rs.ipv4_addr = w.ipv4_addr;
  e.rs.ipv4_orport = w.ipv4_orport;
  e.rs.ipv4_dirport = w.ipv4_dirport;
  // A nickname backed by Named votes goes before the winner's, unless those votes disagreed among
  // themselves.
  const char *nick = !r.chosen_name.empty() && !r.naming_conflict
                         ? r.chosen_name.c_str()
                         : w.nickname;
  snprintf(e.rs.nickname, sizeof(e.rs.nickname), "%s", nick);
  choose_ipv6(same, &e.rs);
  const bool have_md =
      choose_microdesc_digest(same, c->method, &e.md_digest);
  if (!(c->flavor == FLAV_MICRODESC && c->method >= 33))
    e.published = winner->published_on;
  choose_flags(*c, r, &e);
  // This test comes before the totals are updated, so a relay dropped here adds no bandwidth to
  // them.
  if (!has(e.flags, "Running") || !has(e.flags, "Valid"))
    return "";
  apply_middle_only(*c, &e);
  e.is_exit = has(e.flags, "Exit") && !has(e.flags, "BadExit");
  e.is_guard = has(e.flags, "Guard");
  e.version = most_frequent_text(r.versions, true);
  e.protocols = most_frequent_text(r.protocols, false);
  // Reads is_guard, so it has to follow the flag decisions; the totals in turn need the bandwidth
  // chosen here.
  choose_bandwidth(*c, r, &e);
  update_total_bandwidth_weights(c, e);
  e.exitsummary = exit_summary(r.entries, winner);
  if (c->flavor == FLAV_MICRODESC && !have_md)
    return "";
  return entry_text(*c, e);
}

std::string relays_text(consensus_ctx *c) {
  // The votes are added in the order of c->votes, because gather reads each relay's slots by that
  // index. Collation has to wait until all of them are in.
  dircollator_t *dc =
      dircollator_new(int(c->votes.size()), c->total_authorities);
  for (networkstatus_t *v : c->votes)
    dircollator_add_vote(dc, v);
  dircollator_collate(dc, c->method);
  std::string t;
  const int n = dircollator_n_routers(dc);
  for (int i = 0; i < n; ++i)
    t += relay_text(c, dircollator_get_votes_for_router(dc, i));
  dircollator_free(dc);
  return t;
}

// Writes the unsigned copy; a failure is not an error.
void write_unsigned_copy(const std::string &text, consensus_flavor_t flavor) {
  const std::string name =
      std::string("my-consensus-") + networkstatus_get_flavor_name(flavor);
  char *fname = get_datadir_fname(name.c_str());
  (void)write_str_to_file(fname, text.c_str(), 0);
  vek_free(fname);
}

// Appends one "directory-signature" item signing DIGEST for IDENTITY
// (hex) with KEY.
bool append_signature(std::string *text, consensus_flavor_t flavor,
                      const char *digest, size_t digest_len,
                      const std::string &identity_hex, crypto_pk_t *key) {
  // The digest comes from the caller, because TEXT has already grown past the signed part when the
  // second signature is made. On failure TEXT can end in a half-written item.
  char sk[DIGEST_LEN];
  if (crypto_pk_get_digest(key, sk) < 0)
    return false;
  // The plain flavor leaves the algorithm unnamed; the other one names it, in line with the digest
  // sign_consensus takes for it.
  if (flavor != FLAV_NS)
    *text += "sha256 ";
  *text += identity_hex + " " + hex_str(sk, DIGEST_LEN) + "\n";
  char *sig = router_get_dirobj_signature(digest, digest_len, key);
  if (!sig)
    return false;
  *text += sig;
  vek_free(sig);
  return true;
}

bool sign_consensus(std::string *text, consensus_flavor_t flavor,
                    crypto_pk_t *identity_key, crypto_pk_t *signing_key,
                    const char *legacy_id_key_digest,
                    crypto_pk_t *legacy_signing_key) {
  *text += "directory-signature ";
  // Both signatures cover the same bytes: the text up to and including the first
  // "directory-signature " with its trailing space. The digest is therefore taken once, before
  // anything more is appended, and reused for the legacy key.
  char digest[DIGEST256_LEN];
  size_t digest_len = DIGEST_LEN;
  if (flavor == FLAV_NS) {
    crypto_digest(digest, text->data(), text->size());
  } else {
    digest_len = DIGEST256_LEN;
    crypto_digest256(digest, text->data(), text->size(), DIGEST_SHA256);
  }
  char id[DIGEST_LEN];
  // hex_str reuses one buffer and append_signature calls it again. The identity survives because
  // it is copied into a std::string parameter first.
  bool ok = crypto_pk_get_digest(identity_key, id) == 0 &&
            append_signature(text, flavor, digest, digest_len,
                             hex_str(id, DIGEST_LEN), signing_key);
  // Without either legacy argument the document carries one signature, which is not a failure.
  if (ok && legacy_id_key_digest && legacy_signing_key) {
    *text += "directory-signature ";
    ok = append_signature(text, flavor, digest, digest_len,
                          hex_str(legacy_id_key_digest, DIGEST_LEN),
                          legacy_signing_key);
  }
  if (!ok)
    log_warn(LD_BUG, "Couldn't sign consensus networkstatus.");
  return ok;
}

bool compare_voters(const networkstatus_t *a, const networkstatus_t *b) {
  // Votes are ordered by the identity of their first voter, so each vote must have at least one.
  const auto *va = static_cast<const networkstatus_voter_info_t *>(
      smartlist_get(a->voters, 0));
  const auto *vb = static_cast<const networkstatus_voter_info_t *>(
      smartlist_get(b->voters, 0));
  return memcmp(va->identity_digest, vb->identity_digest, DIGEST_LEN) < 0;
}

}  // namespace

char *networkstatus_compute_consensus(smartlist_t *votes,
                                      int total_authorities,
                                      crypto_pk_t *identity_key,
                                      crypto_pk_t *signing_key,
                                      const char *legacy_id_key_digest,
                                      crypto_pk_t *legacy_signing_key,
                                      consensus_flavor_t flavor) {
  vek_assert(flavor == FLAV_NS || flavor == FLAV_MICRODESC);
  // Majorities are counted against total_authorities, so it may exceed the number of votes but
  // must not fall below it.
  vek_assert(total_authorities >= smartlist_len(votes));
  vek_assert(total_authorities > 0);
  if (!smartlist_len(votes)) {
    log_warn(LD_DIR, "Can't compute a consensus from no votes.");
    return nullptr;
  }
  consensus_ctx c;
  c.flavor = flavor;
  c.total_authorities = total_authorities;
  c.method = compute_consensus_method(votes);
  // Sorts the caller's list in place, before c.votes is filled from it, since the tables kept per
  // vote go by that order. It also keeps the result from depending on the order in which the votes
  // came in.
  smartlist_sort(votes, [](const void **a, const void **b) {
    const auto *na = static_cast<const networkstatus_t *>(*a);
    const auto *nb = static_cast<const networkstatus_t *>(*b);
    return compare_voters(na, nb) ? -1 : compare_voters(nb, na) ? 1 : 0;
  });
  for (networkstatus_t *v : smartlist_items<networkstatus_t>(votes))
    c.votes.push_back(v);
  // Has to come first, because collect_names reads the flag positions it records.
  collect_flags(&c);
  collect_names(&c);
  const std::vector<std::string> params =
      dirvote_compute_params(votes, total_authorities);
  const int32_t max_unmeasured =
      dirvote_get_intermediate_param_value(params, "maxunmeasuredbw", 20);
  // A parameter of 0 becomes 1, so the cap cannot push an unmeasured relay's bandwidth down to 0.
  c.max_unmeasured_bw_kb = max_unmeasured ? uint32_t(max_unmeasured) : 1;
  int32_t weight_scale =
      dirvote_get_intermediate_param_value(params, "bwweightscale", 10000);
  if (weight_scale < 1)
    weight_scale = 1;
  std::string text = consensus_header_text(votes, c.method, flavor, c.flags,
                                           params, total_authorities);
  text += consensus_dir_sources_text(votes);
  // Writing the relays also adds their bandwidth to the totals in c, so this has to be finished
  // before the weights are computed from them.
  text += relays_text(&c);
  text += "directory-footer\n";
  const int added_weights = networkstatus_compute_bw_weights_v10(
      &text, c.G, c.M, c.E, c.D, c.T, weight_scale);
  // Has to come before sign_consensus, which appends to the same string.
  write_unsigned_copy(text, flavor);
  if (!sign_consensus(&text, flavor, identity_key, signing_key,
                      legacy_id_key_digest, legacy_signing_key))
    return nullptr;
  // The signed text must get through the parser, or the caller gets null and no document.
  networkstatus_t *back = networkstatus_parse_vote_from_string(
      text.data(), text.size(), nullptr, NS_TYPE_CONSENSUS);
  if (!back) {
    log_err(LD_BUG, "Generated a networkstatus consensus we couldn't parse.");
    return nullptr;
  }
  // The weights are checked on the parsed copy, so this comes before it is freed. The outcome does
  // not keep the document from being returned.
  if (added_weights)
    networkstatus_verify_bw_weights(back, c.method);
  networkstatus_vote_free(back);
  return vek_strdup(text.c_str());
}
