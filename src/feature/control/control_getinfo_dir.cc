// GETINFO answers that are directory documents, as stored.
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "app/config/config.h"
#include "feature/control/control_getinfo.h"
#include "feature/dircache/cached_dir_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircache/spooled_resource.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstore.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/fs/mmap.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// One day in seconds. dir_server subtracts it from the clock to get the oldest publication time it
// still sends.
constexpr time_t ROUTER_MAX_AGE_TO_PUBLISH = 86400;

// The explicit length lets a view into the middle of a larger buffer be copied without its
// neighbouring bytes. The caller owns the new string.
char *dup_view(std::string_view s) { return vek_strndup(s.data(), s.size()); }

// Nothing is copied here: the view points at the stored text, so it must be used or duplicated
// before the descriptor or its storage changes.
std::string_view descriptor_text(const signed_descriptor_t *sd) {
  return {signed_descriptor_get_body(sd), sd->signed_descriptor_len};
}

// QUESTION must already be known to begin with PREFIX, because only the length of PREFIX is used.
// "md/id/AB" with "md/id/" gives "AB", a pointer into QUESTION itself.
const char *after(const char *question, const char *prefix) {
  return question + strlen(prefix);
}

// The node named by a desc/... or md/... key's remainder: an identity in
// hexadecimal for BY_ID, else a nickname.
const node_t *node_for(const char *name, bool by_id) {
  return by_id ? node_get_by_hex_id(name, 0) : node_get_by_nickname(name, 0);
}

// desc/id/HEX, desc/name/NICK.
void router_descriptor(const char *name, bool by_id, char **answer,
                       const char **errmsg) {
  // A node can be known without a router descriptor, so both pointers are tested. When neither an
  // answer nor a reason is set, the key ends up as not recognized.
  const node_t *node = node_for(name, by_id);
  if (node && node->ri) {
    *answer = dup_view(descriptor_text(&node->ri->cache_info));
    return;
  }
  // The hint is given only when the configuration explains the missing descriptor. The caller
  // still returns 0, so this is an unrecognized key with a reason and not an internal error.
  if (we_fetch_microdescriptors(get_options()) &&
      !we_fetch_router_descriptors(get_options())) {
    *errmsg = by_id ? "We fetch microdescriptors, not router descriptors. "
                      "You'll need to use md/id/* instead of desc/id/*."
                    : "We fetch microdescriptors, not router descriptors. "
                      "You'll need to use md/name/* instead of "
                      "desc/name/*.";
  }
}

// The "read-history" or "write-history" line (LF included) of the
// extra-info text EI, or "" when it has none ending in LF.
std::string_view history_line(std::string_view ei, std::string_view keyword) {
  size_t at = 0;
  // Each hit is a candidate only, since the keyword may also occur in the middle of a line.
  while ((at = ei.find(keyword, at)) != std::string_view::npos) {
    // A match counts at the very start of the text or right after a line feed, which ties the
    // keyword to the beginning of a line.
    if (at == 0 || ei[at - 1] == '\n') {
      const size_t end = ei.find('\n', at);
      // An unfinished last line is dropped, because splicing it in would run it together with the
      // line that follows.
      if (end == std::string_view::npos)
        return {};
      // The extra 1 takes in the line feed: a line starting at 10 with its line feed at 40 gives
      // 31 characters.
      return ei.substr(at, end + 1 - at);
    }
    // Stepping past the rejected match is what lets the loop advance; searching again from the
    // same place would find it forever.
    at += keyword.size();
  }
  return {};
}

// RI's text with its extra-info's history lines put before its signature.
std::string munge_extrainfo_into_routerinfo(const routerinfo_t *ri) {
  const std::string_view text = descriptor_text(&ri->cache_info);
  const extrainfo_t *ei =
      extrainfo_get_by_descriptor_digest(ri->cache_info.extra_info_digest);
  // The leading line feed in the pattern keeps the match at a line start, so SIG is the position
  // of that line feed and not of the keyword.
  const size_t sig = text.find("\nrouter-signature");
  // Without an extra-info document or a signature line there is nothing to insert or nowhere to
  // put it, so the text goes out unchanged.
  if (!ei || sig == std::string_view::npos)
    return std::string(text);
  const std::string_view ei_text = descriptor_text(&ei->cache_info);
  // Cutting at SIG + 1 leaves the line feed in the first half. For "a\nrouter-signature" SIG is 1,
  // the first half is "a\n" and the second starts with "router-signature".
  std::string out(text.substr(0, sig + 1));
  // The read line goes before the write line. A missing one comes back as an empty view and adds
  // nothing.
  out += history_line(ei_text, "read-history");
  out += history_line(ei_text, "write-history");
  out += text.substr(sig + 1);
  return out;
}

// Descriptors are joined with no separator, in the order of the router list. With no routers the
// answer is an empty string and not null, so the key still counts as recognized.
char *all_recent(bool munge) {
  std::string all;
  const routerlist_t *rl = router_get_routerlist();
  for (const routerinfo_t *ri :
       smartlist_items<const routerinfo_t>(rl->routers)) {
    if (munge)
      all += munge_extrainfo_into_routerinfo(ri);
    else
      all += descriptor_text(&ri->cache_info);
  }
  return dup_view(all);
}

char *all_microdescs(void) {
  std::string all;
  for (const node_t *node :
       smartlist_items<const node_t>(nodelist_get_list())) {
    // Nodes without a microdescriptor, or whose microdescriptor has no body loaded, are passed
    // over silently, so the result can cover fewer nodes than the node list.
    if (node->md && node->md->body)
      all.append(node->md->body, node->md->bodylen);
  }
  return dup_view(all);
}

char *one_microdesc(const char *name, bool by_id) {
  const node_t *node = node_for(name, by_id);
  // Null makes the key unrecognized, with no reason given, whether the node, its microdescriptor
  // or the body is absent.
  if (!node || !node->md || !node->md->body)
    return nullptr;
  return vek_strndup(node->md->body, node->md->bodylen);
}

// extra-info/digest/D.
char *extrainfo_by_digest(const char *hex) {
  char digest[DIGEST_LEN];
  // The length is tested first, so a longer string is refused and not cut to its first 40 digits.
  // The decoder must then yield all 20 bytes; a non-hexadecimal character fails that test.
  if (strlen(hex) != HEX_DIGEST_LEN ||
      base16_decode(digest, sizeof(digest), hex, HEX_DIGEST_LEN) != DIGEST_LEN)
    return nullptr;
  // This process's own extra-info is fetched from the router code and not from the router list. If
  // the digest is ours but the document is absent, the list is not tried.
  if (router_extrainfo_digest_is_me(digest)) {
    const extrainfo_t *mine = router_get_my_extrainfo();
    return mine ? dup_view(descriptor_text(&mine->cache_info)) : nullptr;
  }
  const signed_descriptor_t *sd = router_get_by_extrainfo_digest(digest);
  return sd ? dup_view(descriptor_text(sd)) : nullptr;
}

// Annotations are kept apart from the descriptor body and have their own length, so they never
// show up in a desc/id/ answer. A node without a router descriptor gives null.
char *annotations(const char *hex) {
  const node_t *node = node_get_by_hex_id(hex, 0);
  if (!node || !node->ri)
    return nullptr;
  const signed_descriptor_t *sd = &node->ri->cache_info;
  return vek_strndup(signed_descriptor_get_annotations(sd),
                     sd->annotations_len);
}

// dir/server/...: what the directory server would send for the path.
int dir_server(const char *question, char **answer, const char **errmsg) {
  const char *key = after(question, "dir/server/");
  // Only a leading "d/" selects lookup by digest; any other remainder goes through the fingerprint
  // source. KEY keeps its "d/" or other lead, as the spool function receives it whole.
  const dir_spool_source_t source =
      !strncmp(key, "d/", 2) ? SPOOL_SERVER_BY_DIGEST : SPOOL_SERVER_BY_FP;
  smartlist_t *spool = smartlist_new();
  const char *msg = nullptr;
  const int r = dirserv_get_routerdesc_spool(spool, key, source, true, &msg);
  std::string all;
  // With the clock at 1000000 the cutoff is 913600: a body published at 913600 is sent, one from
  // 913599 is left out.
  const time_t cutoff = time(nullptr) - ROUTER_MAX_AGE_TO_PUBLISH;
  for (spooled_resource_t *item : smartlist_items<spooled_resource_t>(spool)) {
    const uint8_t *body = nullptr;
    size_t size = 0;
    time_t published = 0;
    // An item that fails the lookup or is too old is skipped without an error; it matters only if
    // nothing else is found. BODY is copied at once, before its item is freed.
    if (spooled_resource_lookup_body(item, true, &body, &size, &published) ==
            0 &&
        published >= cutoff)
      all.append(reinterpret_cast<const char *>(body), size);
    // Each item is freed whether or not it was used, since freeing the list afterwards releases
    // only the list.
    spooled_resource_free(item);
  }
  smartlist_free(spool);
  // A failed lookup reports its own message, except that "Not found" or no message at all becomes
  // "Key not recognized". On success MSG is cleared, so a message left by the lookup cannot be
  // taken for a failure.
  if (r < 0)
    msg = msg && strcmp(msg, "Not found") ? msg : "Key not recognized";
  else if (all.empty())
    msg = "Servers unavailable";
  else
    msg = nullptr;
  if (msg) {
    log_warn(LD_CONTROL, "getinfo '%s': %s", question, msg);
    *errmsg = msg;
    // Unlike the single-document lookups, a miss here is a negative return and so an error to the
    // caller, not an unrecognized key.
    return -1;
  }
  *answer = dup_view(all);
  return 0;
}

int status_vote(const char *question, char **answer, const char **errmsg) {
  const char *which = after(question, "dir/status-vote/current/");
  if (!strcmp(which, "consensus"))
    return getinfo_helper_current_consensus("ns", answer, errmsg);
  if (!strcmp(which, "consensus-microdesc"))
    return getinfo_helper_current_consensus("microdesc", answer, errmsg);
  // Any other document name leaves *ANSWER null, which the caller reads as not recognized.
  return 0;
}

// This reports the configuration, not whether any document has been fetched.
char *download_enabled(bool microdescs) {
  const bool on = microdescs ? we_fetch_microdescriptors(get_options())
                             : we_fetch_router_descriptors(get_options());
  return vek_strdup(on ? "1" : "0");
}

// hs/client/desc/id/ADDR (FROM_CLIENT_CACHE) or hs/service/desc/id/ADDR:
// the encoded descriptor of the onion service ADDR.
int onion_descriptor(const char *address, bool from_client_cache,
                     char **answer, const char **errmsg) {
  ed25519_public_key_t identity_pk;
  // Parsing fills in the identity key, the lookup key for both caches below.
  if (hs_parse_address_no_log(address, &identity_pk, nullptr, nullptr,
                              nullptr) < 0) {
    *errmsg = "Invalid address";
    return -1;
  }
  if (!hs_address_is_valid(address)) {
    *errmsg = "Invalid v3 address";
    return -1;
  }
  if (from_client_cache) {
    // The cached text still belongs to the client cache and is duplicated, while the service
    // lookup's string is stored as it comes and passes to the caller.
    if (const char *text = hs_cache_lookup_encoded_as_client(&identity_pk))
      *answer = vek_strdup(text);
  } else {
    *answer = hs_service_lookup_current_desc(&identity_pk);
  }
  // A client cache miss writes nothing, so this test relies on *ANSWER being null on entry.
  if (!*answer) {
    *errmsg = "Not found in cache";
    return -1;
  }
  return 0;
}

// The keys that name one document kind by a prefix and a remainder.
int documents(const char *question, char **answer, const char **errmsg) {
  // strcmpstart yields 0 when the key begins with the prefix. No prefix in this chain begins
  // another ("dir/status-vote/" and "dir/status/" part at the hyphen), so their order does not
  // affect the result.
  if (!strcmpstart(question, "desc/id/"))
    router_descriptor(after(question, "desc/id/"), true, answer, errmsg);
  else if (!strcmpstart(question, "desc/name/"))
    router_descriptor(after(question, "desc/name/"), false, answer, errmsg);
  else if (!strcmpstart(question, "md/id/"))
    *answer = one_microdesc(after(question, "md/id/"), true);
  else if (!strcmpstart(question, "md/name/"))
    *answer = one_microdesc(after(question, "md/name/"), false);
  else if (!strcmpstart(question, "extra-info/digest/"))
    *answer = extrainfo_by_digest(after(question, "extra-info/digest/"));
  else if (!strcmpstart(question, "desc-annotations/id/"))
    *answer = annotations(after(question, "desc-annotations/id/"));
  else if (!strcmpstart(question, "hs/client/desc/id/"))
    return onion_descriptor(after(question, "hs/client/desc/id/"), true,
                            answer, errmsg);
  else if (!strcmpstart(question, "hs/service/desc/id/"))
    return onion_descriptor(after(question, "hs/service/desc/id/"), false,
                            answer, errmsg);
  else if (!strcmpstart(question, "dir/server/"))
    return dir_server(question, answer, errmsg);
  else if (!strcmpstart(question, "dir/status-vote/current/"))
    return status_vote(question, answer, errmsg);
  else if (!strcmpstart(question, "dir/status/"))
    *answer = vek_strdup("");
  // Reached with an answer, with null from a failed lookup, or with no prefix matched; the last
  // two both mean not recognized.
  return 0;
}

}  // namespace

// Fixed keys are compared whole and the rest go to the prefix chain. *ANSWER should be null on
// entry, because an unmatched key leaves it untouched.
int getinfo_helper_dir(control_connection_t *, const char *question,
                       char **answer, const char **errmsg) {
  // network-status has no answer at all; hs/client/desc/id without the
  // slash has none either.
  if (!strcmp(question, "desc/all-recent"))
    *answer = all_recent(false);
  else if (!strcmp(question, "desc/all-recent-extrainfo-hack"))
    *answer = all_recent(true);
  else if (!strcmp(question, "desc/download-enabled"))
    *answer = download_enabled(false);
  else if (!strcmp(question, "md/download-enabled"))
    *answer = download_enabled(true);
  else if (!strcmp(question, "md/all"))
    *answer = all_microdescs();
  else
    return documents(question, answer, errmsg);
  return 0;
}

int getinfo_helper_current_consensus(const char *flavor, char **answer,
                                     const char **errmsg) {
  const int flav = networkstatus_parse_flavor_name(flavor);
  // A bad name is a mistake in the calling code, not in the controller's question, hence the bug
  // log and the negative return.
  if (flav < 0) {
    log_warn(LD_BUG, "Unrecognized consensus flavor \"%s\"", flavor);
    *errmsg = "Internal error: unrecognized flavor name.";
    return -1;
  }
  // The cached file is tried first. Its text must be copied before the unmapping, which makes the
  // mapped bytes unusable.
  if (vek_mmap_t *mapped = networkstatus_map_cached_consensus(flavor)) {
    *answer = vek_strndup(mapped->data, mapped->size);
    vek_munmap_file(mapped);
    return 0;
  }
  // The directory server's copy in memory is a fallback, consulted only if the configuration wants
  // this flavour; otherwise the error below is given.
  if (we_want_to_fetch_flavor(get_options(), flav)) {
    if (const cached_dir_t *cached = dirserv_get_consensus(flavor)) {
      *answer = vek_strndup(cached->text, cached->text_len);
      return 0;
    }
  }
  *errmsg =
      "Could not open cached consensus. Make sure "
      "FetchUselessDescriptors is set to 1.";
  return -1;
}
