// The "s", "w", "p" and "m" lines of an entry, and a vote's own lines.
#include <array>
#include <cstring>
#include <iterator>
#include <string_view>

#include "feature/client/entrynodes.h"
#include "feature/dirparse/rs_parse_internal.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/parse_int.h"
#include "lib/string/printf.h"
#include "lib/string/str_is.h"
#include "lib/string/util_string.h"

namespace {

// Lambdas without captures convert to plain function pointers, which lets the whole table be
// constexpr.
struct named_flag {
  std::string_view name;
  void (*set)(routerstatus_t *rs);
};

// The consensus flags read by name, in the order of their names; "Unnamed"
// is handled apart.
constexpr named_flag kFlags[] = {
    {"Authority", [](routerstatus_t *rs) { rs->is_authority = 1; }},
    {"BadExit", [](routerstatus_t *rs) { rs->is_bad_exit = 1; }},
    {"Exit", [](routerstatus_t *rs) { rs->is_exit = 1; }},
    {"Fast", [](routerstatus_t *rs) { rs->is_fast = 1; }},
    {"Guard", [](routerstatus_t *rs) { rs->is_possible_guard = 1; }},
    {"HSDir", [](routerstatus_t *rs) { rs->is_hs_dir = 1; }},
    {"MiddleOnly", [](routerstatus_t *rs) { rs->is_middle_only = 1; }},
    {"Named", [](routerstatus_t *rs) { rs->is_named = 1; }},
    {"Running", [](routerstatus_t *rs) { rs->is_flagged_running = 1; }},
    {"Stable", [](routerstatus_t *rs) { rs->is_stable = 1; }},
    {"StaleDesc", [](routerstatus_t *rs) { rs->is_staledesc = 1; }},
    {"Sybil", [](routerstatus_t *rs) { rs->is_sybil = 1; }},
    {"V2Dir", [](routerstatus_t *rs) { rs->is_v2_dir = 1; }},
    {"Valid", [](routerstatus_t *rs) { rs->is_valid = 1; }},
};
// One past the last row, currently 14, so it serves both as the loop bound and as the "no such
// letter" mark.
constexpr size_t kNoFlag = std::size(kFlags);

// For each capital letter, the first row of kFlags whose name starts with
// it (kNoFlag for none): an entry lists a handful of flags and a consensus
// thousands of entries, so each name is compared with its own letter's
// rows only.
constexpr std::array<size_t, 26> kFirstFlag = [] {
  std::array<size_t, 26> first{};
  first.fill(kNoFlag);
  // Walking backwards leaves the lowest row in place: for S, rows 11, 10 and 9 are written in turn
  // and 9 stays. Each name must start with a capital letter, or the index falls outside the array.
  for (size_t i = kNoFlag; i-- > 0;)
    first[size_t(kFlags[i].name[0] - 'A')] = i;
  return first;
}();

// A name that is not in the table is ignored, so a consensus may list new flags without its
// entries being refused.
void set_consensus_flag(routerstatus_t *rs, const char *name,
                        int consensus_method) {
  if (str_is(name, "Unnamed")) {
    if (consensus_method >= 2)
      rs->is_unnamed = 1;
    return;
  }
  // The subtraction is unsigned, so one comparison covers both sides. A digit such as '5' (53 -
  // 65) wraps to a huge value, and 'a' gives 32; both are over 25.
  const size_t letter = size_t(static_cast<unsigned char>(name[0]) - 'A');
  if (letter >= kFirstFlag.size())
    return;
  // The scan relies on rows with the same first letter being adjacent. "Sybil" starts at row 9 and
  // matches at row 11, while an unknown S name stops at row 12, which starts with V. A letter
  // without rows starts at kNoFlag and never enters the loop.
  for (size_t i = kFirstFlag[letter];
       i < kNoFlag && kFlags[i].name[0] == name[0]; ++i) {
    if (str_is(name, kFlags[i].name)) {
      kFlags[i].set(rs);
      return;
    }
  }
}

// Reads a 32-bit unsigned value after PREFIX in ELEMENT.
bool read_kb(const char *element, size_t prefix_len, uint32_t *out) {
  // The output is assigned even when parsing fails, so callers must check the result before using
  // it.
  int ok = 0;
  *out = uint32_t(vek_parse_ulong(element + prefix_len, 10, 0, UINT32_MAX,
                                  &ok, nullptr));
  return ok;
}

int parse_guardfraction(routerstatus_t *rs, const char *element,
                        bool in_vote) {
  // A consensus value that is not going to be applied is skipped before parsing, so even a
  // malformed one does not reject the entry. In a vote it is always parsed.
  if (!in_vote && !should_apply_guardfraction(nullptr))
    return 0;
  // The caller has already matched "GuardFraction=", so the '=' is there and eq is not null.
  const char *eq = strchr(element, '=');
  int ok = 0;
  const auto pct =
      uint32_t(vek_parse_ulong(eq + 1, 10, 0, 100, &ok, nullptr));
  if (!ok) {
    log_warn(LD_DIR, "Invalid GuardFraction %s", escaped(element));
    return -1;
  }
  log_debug(LD_DIR, "[*] Parsed %s guardfraction '%s' for '%s'.",
            in_vote ? "vote" : "consensus", element, rs->nickname);
  // Any directory can send this: the document's mistake, not a bug here.
  if (!in_vote && !rs->is_possible_guard) {
    log_warn(LD_DIR,
             "Got GuardFraction for non-guard %s. This is not supposed to "
             "happen. Not applying. ",
             rs->nickname);
    return 0;
  }
  rs->guardfraction_percentage = pct;
  rs->has_guardfraction = 1;
  return 0;
}

// Unknown elements are accepted and ignored. "Measured=" counts only in a vote; in a consensus it
// falls through the remaining tests and has no effect.
int parse_weight_element(routerstatus_t *rs, const char *e,
                         networkstatus_t *vote, vote_routerstatus_t *vote_rs) {
  if (!strcmpstart(e, "Bandwidth=")) {
    if (!read_kb(e, strlen("Bandwidth="), &rs->bandwidth_kb)) {
      log_warn(LD_DIR, "Invalid Bandwidth %s", escaped(e));
      return -1;
    }
    rs->has_bandwidth = 1;
  } else if (!strcmpstart(e, "Measured=") && vote) {
    if (!read_kb(e, strlen("Measured="), &vote_rs->measured_bw_kb)) {
      log_warn(LD_DIR, "Invalid Measured Bandwidth %s", escaped(e));
      return -1;
    }
    vote_rs->has_measured_bw = 1;
    // One measured entry is enough to mark the whole vote.
    vote->has_measured_bws = 1;
  } else if (!strcmpstart(e, "Unmeasured=1")) {
    rs->bw_is_unmeasured = 1;
  } else if (!strcmpstart(e, "GuardFraction=")) {
    return parse_guardfraction(rs, e, vote != nullptr);
  }
  return 0;
}

// Identities of other types are ignored. "none" still sets has_ed25519_listing, which separates a
// relay listed as having no key from one with no such line.
int parse_ed25519_id(vote_routerstatus_t *vote_rs,
                     const directory_token_t *tok) {
  if (strcmp(tok->args[0], "ed25519"))
    return 0;
  vote_rs->has_ed25519_listing = 1;
  if (!strcmp(tok->args[1], "none"))
    return 0;
  // Decoding goes to a local buffer so that ed25519_id is written only when the decoded length is
  // exactly the field's size.
  uint8_t key[34];
  if (base64_decode(key, sizeof(key), tok->args[1], strlen(tok->args[1])) !=
      int(sizeof(vote_rs->ed25519_id))) {
    log_warn(LD_DIR, "Bogus ed25519 key in networkstatus vote");
    return -1;
  }
  memcpy(vote_rs->ed25519_id, key, sizeof(vote_rs->ed25519_id));
  return 0;
}

}  // namespace

int rs_parse_flags(routerstatus_t *rs, smartlist_t *tokens,
                   networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                   int consensus_method) {
  directory_token_t *tok = find_by_keyword(tokens, K_S);
  for (int i = 0; i < tok->n_args; ++i) {
    if (!vote) {
      set_consensus_flag(rs, tok->args[i], consensus_method);
      continue;
    }
    // A flag's position in the vote's known_flags is its bit number: the third known flag has pos
    // 2 and sets the value 4. A flag outside that list has no bit, so the entry is refused.
    const int pos = smartlist_string_pos(vote->known_flags, tok->args[i]);
    if (pos < 0) {
      log_warn(LD_DIR, "Flags line had a flag %s not listed in known_flags.",
               escaped(tok->args[i]));
      return -1;
    }
    vote_rs->flags |= uint64_t(1) << pos;
  }
  if (!vote) {
    // Entries of a consensus are usable whatever their "s" line says.
    rs->is_flagged_running = 1;
    rs->is_valid = 1;
  }
  return 0;
}

// The line is optional, and its elements are applied in order. A bad one fails the entry but
// leaves the earlier ones set in the record.
int rs_parse_weights(routerstatus_t *rs, smartlist_t *tokens,
                     networkstatus_t *vote, vote_routerstatus_t *vote_rs) {
  directory_token_t *tok = find_opt_by_keyword(tokens, K_W);
  if (!tok)
    return 0;
  for (int i = 0; i < tok->n_args; ++i) {
    if (parse_weight_element(rs, tok->args[i], vote, vote_rs) < 0)
      return -1;
  }
  return 0;
}

int rs_parse_exit_summary(routerstatus_t *rs, smartlist_t *tokens) {
  directory_token_t *tok = find_opt_by_keyword(tokens, K_P);
  if (!tok)
    return 0;
  // The trailing space is part of the match because args[0] holds the type and the port list
  // together, as in "accept 80,443".
  if (strcmpstart(tok->args[0], "accept ") &&
      strcmpstart(tok->args[0], "reject ")) {
    log_warn(LD_DIR, "Unknown exit policy summary type %s.",
             escaped(tok->args[0]));
    return -1;
  }
  // Copied because the token does not outlive the entry; the copy belongs to the record.
  rs->exitsummary = vek_strdup(tok->args[0]);
  rs->has_exitsummary = 1;
  return 0;
}

int rs_parse_vote_items(vote_routerstatus_t *vote_rs, smartlist_t *tokens) {
  // Walks all the tokens instead of looking up one keyword, because a vote entry can hold several
  // "m" lines and each is kept.
  for (int i = 0; i < smartlist_len(tokens); ++i) {
    auto *tok = static_cast<directory_token_t *>(smartlist_get(tokens, i));
    if (tok->tp == K_M && tok->n_args >= 1) {
      auto *line = static_cast<vote_microdesc_hash_t *>(
          vek_malloc_zero(sizeof(vote_microdesc_hash_t)));
      // The keyword and newline are put back, so the stored text is a complete line again.
      vek_asprintf(&line->microdesc_hash_line, "m %s\n", tok->args[0]);
      // Pushing at the head reverses the order: lines A then B are stored as B, then A.
      line->next = vote_rs->microdesc;
      vote_rs->microdesc = line;
    } else if (tok->tp == K_ID) {
      if (parse_ed25519_id(vote_rs, tok) < 0)
        return -1;
    } else if (tok->tp == K_PROTO) {
      // Frees the earlier copy, so if "pr" is repeated the last one wins without a leak.
      vek_free(vote_rs->protocols);
      vote_rs->protocols = vek_strdup(tok->args[0]);
    }
  }
  return 0;
}

// A missing "m" line is tolerated: descriptor_digest then stays all zero from the record's
// allocation, and the entry is still accepted. Only a digest that cannot be decoded fails.
int rs_parse_microdesc_digest(routerstatus_t *rs, smartlist_t *tokens) {
  directory_token_t *tok = find_opt_by_keyword(tokens, K_M);
  if (!tok) {
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), rs->identity_digest, DIGEST_LEN);
    // A directory's document, not our own state: worth a note, never a
    // bug report.
    log_info(LD_DIR,
             "Found an entry in networkstatus with no microdescriptor "
             "digest. (Router %s ($%s) at %s:%d.)",
             rs->nickname, hex, fmt_addr(&rs->ipv4_addr),
             int(rs->ipv4_orport));
    return 0;
  }
  if (digest256_from_base64(rs->descriptor_digest, tok->args[0]) < 0) {
    log_warn(LD_DIR, "Error decoding microdescriptor digest %s",
             escaped(tok->args[0]));
    return -1;
  }
  return 0;
}
