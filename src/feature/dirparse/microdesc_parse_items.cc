// The token table of a microdescriptor and the reading of its items into
// the record.
#include <cstring>

#include "core/or/policy/exit_policy.h"
#include "feature/dirparse/microdesc_parse_internal.h"
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/microdesc_st.h"
#include "feature/nodelist/nodefamily.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

namespace {

// For items without an object that may be absent: the minimum count is 0.
constexpr token_rule_t row(const char *kw, directory_keyword v, int min_args,
                           int max_args, int max_cnt) {
  return {kw, v, min_args, max_args, false, NO_OBJ, 0, max_cnt, AT_ANYWHERE,
          false};
}

// An item whose whole line is its one argument, at most once.
constexpr token_rule_t whole_line(const char *kw, directory_keyword v,
                                  bool annotation = false) {
  return {kw, v, 1, 1, true, NO_OBJ, 0, 1, AT_ANYWHERE, annotation};
}

// Without the annotation the field keeps the zero it got when the record was allocated.
int take_last_listed(microdesc_t *md, smartlist_t *tokens) {
  const directory_token_t *tok = find_opt_by_keyword(tokens, A_LAST_LISTED);
  if (tok && parse_iso_time(tok->args[0], &md->last_listed) < 0) {
    log_warn(LD_DIR, "Bad last-listed time in microdescriptor");
    return -1;
  }
  return 0;
}

// The key object of the onion-key line is optional; when present, its exponent is checked but the
// key is not kept in the record. The ntor key is mandatory and is stored.
int take_onion_keys(microdesc_t *md, smartlist_t *tokens) {
  const directory_token_t *tok = find_by_keyword(tokens, K_ONION_KEY);
  if (tok->key && !crypto_pk_public_exponent_ok(tok->key)) {
    log_warn(LD_DIR, "Relay's onion key had invalid exponent.");
    return -1;
  }
  tok = find_by_keyword(tokens, K_ONION_KEY_NTOR);
  // Decoding goes to a local first, so a bad key leaves the record's pointer null.
  curve25519_public_key_t key;
  if (curve25519_public_from_base64(&key, tok->args[0]) < 0) {
    log_warn(LD_DIR, "Bogus ntor-onion-key in microdesc");
    return -1;
  }
  md->onion_curve25519_pkey = static_cast<curve25519_public_key_t *>(
      vek_memdup(&key, sizeof(key)));
  return 0;
}

// Only "ed25519" identities are read; other key types are for later.
int take_identity(microdesc_t *md, smartlist_t *tokens) {
  for (const directory_token_t *tok :
       smartlist_items<directory_token_t>(tokens)) {
    if (tok->tp != K_ID || strcmp(tok->args[0], "ed25519"))
      continue;
    // A second ed25519 line fails the microdescriptor even if it repeats the same key. Accepting
    // it would also overwrite, and leak, the copy made for the first.
    if (md->ed25519_identity_pkey) {
      log_warn(LD_DIR, "Extra ed25519 key in microdesc");
      return -1;
    }
    ed25519_public_key_t key;
    if (ed25519_public_from_base64(&key, tok->args[1]) < 0) {
      log_warn(LD_DIR, "Bogus ed25519 key in microdesc");
      return -1;
    }
    md->ed25519_identity_pkey = static_cast<ed25519_public_key_t *>(
        vek_memdup(&key, sizeof(key)));
  }
  return 0;
}

// The result can be ignored: without a usable "a" line the record keeps the null address and zero
// port it was created with.
void take_ipv6_orport(microdesc_t *md, smartlist_t *tokens) {
  find_single_ipv6_orport(tokens, K_A, &md->ipv6_addr, &md->ipv6_orport);
}

void take_family(microdesc_t *md, smartlist_t *tokens) {
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_FAMILY))
    md->family =
        nodefamily_parse(tok->args[0], nullptr, NODEFAMILY_WARN_MALFORMED);
  if (const directory_token_t *tok =
          find_opt_by_keyword(tokens, K_FAMILY_IDS)) {
    // An argument made up of spaces alone gives an empty list, which is freed, so family_ids is
    // either null or holds at least one entry.
    smartlist_t *ids = smartlist_new();
    smartlist_split_string(ids, tok->args[0], " ", SPLIT_DROP_EMPTY, 0);
    if (smartlist_len(ids) > 0)
      md->family_ids = ids;
    else
      smartlist_free(ids);
  }
}

void take_policies(microdesc_t *md, smartlist_t *tokens) {
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_P))
    md->exit_policy = parse_short_policy(tok->args[0]);
  if (const directory_token_t *tok = find_opt_by_keyword(tokens, K_P6))
    md->ipv6_exit_policy = parse_short_policy(tok->args[0]);
  // A missing policy counts as rejecting everything. With neither line the flag is true; a "p"
  // line that accepts port 80 makes it false whether or not "p6" is there.
  md->policy_is_reject_star =
      (!md->exit_policy || short_policy_is_reject_star(md->exit_policy)) &&
      (!md->ipv6_exit_policy ||
       short_policy_is_reject_star(md->ipv6_exit_policy));
}

}  // namespace

// These counts are what the readers above rely on: each onion key occurs exactly once, so its
// token needs no null check, and "id" has at least two arguments, so args[1] exists. The onion-key
// line must also come first.
const token_rule_t microdesc_token_table[] = {
    {"onion-key", K_ONION_KEY, 0, 0, false, OPT_KEY_1024, 1, 1, AT_START,
     false},
    {"ntor-onion-key", K_ONION_KEY_NTOR, 1, UNLIMITED, false, NO_OBJ, 1, 1,
     AT_ANYWHERE, false},
    row("id", K_ID, 2, UNLIMITED, UNLIMITED),
    row("a", K_A, 1, UNLIMITED, UNLIMITED),
    whole_line("family", K_FAMILY),
    whole_line("family-ids", K_FAMILY_IDS),
    whole_line("p", K_P),
    whole_line("p6", K_P6),
    whole_line("@last-listed", A_LAST_LISTED, true),
    END_OF_TABLE,
};

// The steps that can reject the microdescriptor run first; the remaining three report no failure.
// On -1 the record may be partly filled, and the caller still has to free it.
int microdesc_take_items(microdesc_t *md, smartlist_t *tokens) {
  if (take_last_listed(md, tokens) < 0 || take_onion_keys(md, tokens) < 0 ||
      take_identity(md, tokens) < 0)
    return -1;
  take_ipv6_orport(md, tokens);
  take_family(md, tokens);
  take_policies(md, tokens);
  return 0;
}
