// The controller's views of the current consensus.
#include "feature/nodelist/networkstatus_getinfo.h"

#include <cstring>
#include <string>

#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstatus_format.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Descriptors older than this are left out of purpose listings.
constexpr time_t kPurposeListingMaxAge = 24 * 60 * 60;

// On a match, REST points into TEXT just past the prefix, so it lives only as long as TEXT;
// without a match it is left alone. For "ns/name/abc" and the prefix "ns/name/", n is 8 and REST
// is "abc".
bool has_prefix(const char *text, const char *prefix, const char **rest) {
  const size_t n = strlen(prefix);
  if (strncmp(text, prefix, n))
    return false;
  *rest = text + n;
  return true;
}

char *all_entries(const networkstatus_t *ns) {
  std::string out;
  for (const routerstatus_t *rs :
       smartlist_items<const routerstatus_t>(ns->routerstatus_list)) {
    // Each entry is a separate allocation, freed as soon as its text has been appended.
    char *entry = networkstatus_getinfo_helper_single(rs);
    out += entry;
    vek_free(entry);
  }
  // The copy is needed because callers release answers with vek_free, while the buffer of the
  // std::string dies on return. An empty list gives "" and not null.
  return vek_strdup(out.c_str());
}

// "ns/id/": an optional "$" and exactly 40 hexadecimal digits.
int entry_by_hex_id(const networkstatus_t *ns, const char *hex, char **answer,
                    const char **errmsg) {
  if (*hex == '$')
    ++hex;
  char digest[DIGEST_LEN];
  // Comparing with DIGEST_LEN rejects short input as well as bad digits: 38 digits would make only
  // 19 bytes.
  if (base16_decode(digest, sizeof(digest), hex, strlen(hex)) != DIGEST_LEN) {
    *errmsg = "Data not decodeable as hex";
    return -1;
  }
  // A well-formed digest that no entry matches is not an error: the answer stays unset and the
  // result is still 0.
  if (const routerstatus_t *rs = networkstatus_vote_find_entry(ns, digest))
    *answer = networkstatus_getinfo_helper_single(rs);
  return 0;
}

char *consensus_time(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return vek_strdup(buf);
}

}  // namespace

// The last argument is -1 here, where networkstatus_getinfo_by_purpose passes the publication time
// of the descriptor.
char *networkstatus_getinfo_helper_single(const routerstatus_t *rs) {
  return routerstatus_format_entry(rs, nullptr, nullptr, RS_FORMAT_CONTROL,
                                   nullptr, -1);
}

// Walks the router descriptors, not the consensus, and builds a temporary status entry for each
// one that qualifies. The null for an unknown purpose is distinct from the "" of an empty listing,
// and getinfo_helper_networkstatus relies on that to choose between an error and an empty answer.
char *networkstatus_getinfo_by_purpose(const char *purpose_string,
                                       time_t now) {
  const uint8_t purpose = router_purpose_from_string(purpose_string);
  if (purpose == ROUTER_PURPOSE_UNKNOWN) {
    log_info(LD_DIR, "Unrecognized purpose '%s' when listing router statuses.",
             purpose_string);
    return nullptr;
  }
  std::string out;
  const routerlist_t *rl = router_get_routerlist();
  for (const routerinfo_t *ri : smartlist_items<const routerinfo_t>(rl->routers)) {
    const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
    // The age limit is inclusive. With NOW at 1000000 the cutoff is 913600: a descriptor published
    // at 913600 is listed, one published at 913599 is not.
    if (!node || ri->cache_info.published_on < now - kPurposeListingMaxAge ||
        ri->purpose != purpose)
      continue;
    // This entry lives on the stack for one round of the loop, so it has to be formatted before
    // the round ends.
    routerstatus_t rs;
    set_routerstatus_from_routerinfo(&rs, node, ri);
    char *entry = routerstatus_format_entry(&rs, nullptr, nullptr,
                                            RS_FORMAT_CONTROL, nullptr,
                                            ri->cache_info.published_on);
    out += entry;
    vek_free(entry);
  }
  return vek_strdup(out.c_str());
}

int getinfo_helper_networkstatus(control_connection_t *,
                                 const char *question, char **answer,
                                 const char **errmsg) {
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  // Without a consensus every question gets "" and success, even an unknown key or a purpose
  // listing, which would not read the consensus itself.
  if (!ns) {
    *answer = vek_strdup("");
    return 0;
  }
  // Exact keys and prefixes are tried in turn, and has_prefix sets this for the branch it selects.
  // Several branches may leave the answer untouched, so the caller has to start with a null one.
  const char *rest = nullptr;
  if (!strcmp(question, "ns/all")) {
    *answer = all_entries(ns);
  } else if (has_prefix(question, "ns/id/", &rest)) {
    return entry_by_hex_id(ns, rest, answer, errmsg);
  } else if (has_prefix(question, "ns/name/", &rest)) {
    // The name is looked up in the node list. A node can be known without a consensus entry, hence
    // the check of rs before formatting.
    const node_t *node = node_get_by_nickname(rest, 0);
    if (node && node->rs)
      *answer = networkstatus_getinfo_helper_single(node->rs);
  } else if (has_prefix(question, "ns/purpose/", &rest)) {
    *answer = networkstatus_getinfo_by_purpose(rest, time(nullptr));
    // Null means only that the purpose is unknown; a known purpose with no matching descriptor has
    // given "" and succeeds.
    if (!*answer) {
      *errmsg = "Unrecognized router purpose";
      return -1;
    }
  } else if (!strcmp(question, "consensus/packages")) {
    if (!ns->package_lines || smartlist_len(ns->package_lines) == 0) {
      *errmsg = "No consensus available";
      return -1;
    }
    *answer = smartlist_join_strings(ns->package_lines, "\n", 0, nullptr);
  } else if (!strcmp(question, "consensus/valid-after")) {
    *answer = consensus_time(ns->valid_after);
  } else if (!strcmp(question, "consensus/fresh-until")) {
    *answer = consensus_time(ns->fresh_until);
  } else if (!strcmp(question, "consensus/valid-until")) {
    *answer = consensus_time(ns->valid_until);
  }
  // An unrecognised key also ends here, with success and the answer untouched; it is up to the
  // caller to notice that nothing was set.
  return 0;
}
