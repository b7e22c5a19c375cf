// The vote and consensus parser: finds the header, entries and footer,
// tokenizes each into its own list, and hands them to the steps.
#include "feature/dirparse/ns_parse.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "feature/dirparse/ns_parse_internal.h"
#include "feature/dirparse/ns_tokens.h"
#include "feature/dirparse/rs_protocol_memo.h"
#include "feature/dirparse/tokenizer_plain.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/dirparse/token_scratch.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/dirparse/unparseable.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

// Turns the text of one vote, opinion or consensus into a networkstatus_t, working from front to
// back: digests first, then the header, the router entries and the footer. The steps fill one
// shared record, and later ones lean on earlier ones: entries are read with the header's method
// and flavour, and the footer checks a vote's signature against the digests and the header's
// certificate. A step that fails returns -1, and the owning ns_ptr then frees the partly filled
// record. Only a complete record is released to the caller.
struct ns_deleter {
  void operator()(networkstatus_t *ns) const { networkstatus_vote_free_(ns); }
};
using ns_ptr = std::unique_ptr<networkstatus_t, ns_deleter>;

// Takes a length because the text need not end in NUL, which rules out strstr.
const char *find_text(const char *s, const char *eos, const char *needle) {
  return static_cast<const char *>(vek_memstr(s, size_t(eos - s), needle));
}

// The header ends at the footer or signatures when they come before the
// first entry, else at the first entry (or the end).
const char *find_header_end(const char *s, const char *eos) {
  // The needles begin with a newline so that they match only at the start of a line. The + 1 on
  // return leaves that newline in the header, and the next part begins right at its keyword.
  const char *first_r = find_text(s, eos, "\nr ");
  // The footer search stops at the first entry. If a document without entries is followed by
  // another one, the first "r " found belongs to the second document, and the footer found before
  // it wins.
  const char *limit = first_r ? first_r : eos;
  const char *end = nullptr;
  // The earlier match counts: a footer at offset 500 and a signature at 800 give a header end of
  // 501.
  for (const char *kw : {"\ndirectory-footer", "\ndirectory-signature"}) {
    const char *at = find_text(s, limit, kw);
    if (at && (!end || at < end))
      end = at;
  }
  if (end)
    return end + 1;
  return first_r ? first_r + 1 : eos;
}

// Must run before the footer step, because take_signature checks a vote's signature against the
// SHA-1 digest stored here.
int compute_digests(networkstatus_t *ns, const char *s, const char *eos) {
  const char *start = nullptr, *end = nullptr;
  if (router_get_networkstatus_v3_signed_boundaries(s, size_t(eos - s),
                                                    &start, &end) < 0) {
    log_warn(LD_DIR, "Unable to compute digest of network-status");
    return -1;
  }
  crypto_common_digests(&ns->digests, start, size_t(end - start));
  return 0;
}

// Reads entries for as long as the text at *S begins with "r ", and so leaves *S at the start of
// the footer. Needs the header's type, method and flavour in NS. Finding no entry is no error; the
// list is then empty.
int parse_entries(networkstatus_t *ns, const char **s, const char *eos) {
  token_scratch scratch;
  rs_protocol_memo memo;
  plain_tokenizer plain;
  ns->routerstatus_list = smartlist_new();
  const bool is_vote = ns->type != NS_TYPE_CONSENSUS;
  while (eos - *s >= 2 && !memcmp(*s, "r ", 2)) {
    if (!is_vote) {
      routerstatus_t *rs = routerstatus_parse_entry_from_string(
          scratch.area, s, eos, scratch.list, nullptr, nullptr,
          ns->consensus_method, ns->flavor, &memo, &plain);
      if (!rs)
        return -1;
      smartlist_add(ns->routerstatus_list, rs);
      continue;
    }
    auto *vrs = static_cast<vote_routerstatus_t *>(
        vek_malloc_zero(sizeof(vote_routerstatus_t)));
    // NS does not own the record until it is in the list, so a failed parse has to free it here.
    if (!routerstatus_parse_entry_from_string(
            scratch.area, s, eos, scratch.list, ns, vrs,
            ns->consensus_method, FLAV_NS, &memo, &plain)) {
      vote_routerstatus_free_(vrs);
      return -1;
    }
    smartlist_add(ns->routerstatus_list, vrs);
  }
  return 0;
}

// Every entry starts with its routerstatus_t, vote entries included.
const char *entry_identity(const smartlist_t *entries, int i) {
  return static_cast<const routerstatus_t *>(smartlist_get(entries, i))
      ->identity_digest;
}

// Identity digests must rise strictly: >= 0 also rejects equal neighbours, so no identity can
// occur twice. Lists of zero or one entry pass.
int check_entry_order(const networkstatus_t *ns) {
  const smartlist_t *entries = ns->routerstatus_list;
  for (int i = 1; i < smartlist_len(entries); ++i) {
    if (memcmp(entry_identity(entries, i - 1), entry_identity(entries, i),
               DIGEST_LEN) >= 0) {
      log_warn(LD_DIR, "Networkstatus entries not sorted by identity digest");
      return -1;
    }
  }
  // Consensus entries are plain routerstatus_t, so they must not reach the cast to
  // vote_routerstatus_t below.
  if (ns->type == NS_TYPE_CONSENSUS)
    return 0;
  std::vector<std::array<uint8_t, 32>> ids;
  for (const vote_routerstatus_t *vrs :
       smartlist_items<vote_routerstatus_t>(entries)) {
    std::array<uint8_t, 32> id;
    memcpy(id.data(), vrs->ed25519_id, id.size());
    if (std::any_of(id.begin(), id.end(), [](uint8_t b) { return b; }))
      ids.push_back(id);
  }
  // Entries are ordered by identity digest, not by this key, so equal keys may lie far apart.
  // Sorting copies brings them together and leaves the entry list as it is.
  std::sort(ids.begin(), ids.end());
  if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
    log_warn(LD_DIR, "Vote networkstatus ed25519 identities were not unique");
    return -1;
  }
  return 0;
}

int parse_header(networkstatus_t *ns, const char *s, const char *header_end,
                 networkstatus_type_t ns_type) {
  token_scratch scratch;
  // The expected kind picks the table, since the kind the document states is only read later, from
  // the tokens.
  const token_rule_t *table = ns_type == NS_TYPE_CONSENSUS
                                  ? networkstatus_consensus_token_table
                                  : networkstatus_token_table;
  if (tokenize_string(scratch.area, s, header_end, scratch.list, table, 0) <
      0) {
    log_warn(LD_DIR, "Error tokenizing network-status header");
    return -1;
  }
  return ns_parse_header_fields(ns, scratch.list, ns_type, s, header_end) <
                 0 ||
                 ns_parse_voters(ns, scratch.list) < 0
             ? -1
             : 0;
}

int parse_footer(networkstatus_t *ns, const char *s, const char *end) {
  token_scratch scratch;
  if (tokenize_string(scratch.area, s, end, scratch.list,
                      networkstatus_vote_footer_token_table, 0) < 0) {
    log_warn(LD_DIR, "Error tokenizing network-status vote footer.");
    return -1;
  }
  return ns_parse_footer(ns, scratch.list);
}

// Parses [S, EOS) into NS; *END_OUT receives the document's end.
int parse_document(networkstatus_t *ns, const char *s, const char *eos,
                   networkstatus_type_t ns_type, const char **end_out) {
  if (compute_digests(ns, s, eos) < 0)
    return -1;
  const char *header_end = find_header_end(s, eos);
  if (parse_header(ns, s, header_end, ns_type) < 0)
    return -1;
  const char *p = header_end;
  if (parse_entries(ns, &p, eos) < 0 || check_entry_order(ns) < 0)
    return -1;
  // Another document may follow in the same buffer. Its first line ends this footer; without one
  // the footer runs to EOS.
  const char *next_doc = find_text(p, eos, "\nnetwork-status-version ");
  const char *footer_end = next_doc ? next_doc + 1 : eos;
  if (parse_footer(ns, p, footer_end) < 0)
    return -1;
  *end_out = footer_end;
  return 0;
}

}  // namespace

networkstatus_t *networkstatus_parse_vote_from_string(
    const char *s, size_t len, const char **eos_out,
    networkstatus_type_t ns_type) {
  ns_ptr ns(static_cast<networkstatus_t *>(
      vek_malloc_zero(sizeof(networkstatus_t))));
  // parse_vote_status later overwrites this with the kind the document states, and fails if the
  // two differ.
  ns->type = ns_type;
  const char *end = nullptr;
  if (parse_document(ns.get(), s, s + len, ns_type, &end) < 0) {
    // The copy supplies the terminating NUL that the input may lack.
    const std::string text(s, len);
    dump_desc(text.c_str(), "v3 networkstatus");
    return nullptr;
  }
  // Written on success only; after a failure the caller's pointer keeps its old value.
  if (eos_out)
    *eos_out = end;
  return ns.release();
}
