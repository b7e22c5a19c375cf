/*
 * Turns one accept or reject rule into a canonical policy entry. Text is first tokenized with the
 * router-descriptor table, and the token then goes to router_parse_addr_policy, which also serves
 * callers that already hold a token. That function fills an entry on the stack and exchanges it
 * for the canonical one, so nothing returned points into the token or its memory area. Patterns
 * that start with "private" take a separate path because they carry no address.
 */
#include "feature/dirparse/policy_parse.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/or/policy/policies.h"
#include "feature/dirparse/routerdesc_tokens.h"
#include "feature/dirparse/tokenizer.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/memarea/memarea.h"
#include "lib/string/util_string.h"

namespace {

// Room for an entry rewritten with its assumed action.
constexpr size_t ASSUMED_LINE_LEN = 128;

bool is_v6_keyword(directory_keyword tp) {
  return tp == K_ACCEPT6 || tp == K_REJECT6;
}

unsigned type_of(directory_keyword tp) {
  return (tp == K_ACCEPT || tp == K_ACCEPT6) ? POLICY_TYPE_ACCEPT
                                             : POLICY_TYPE_REJECT;
}

// "private" [ws] ":" ports.
addr_policy_t *parse_private_entry(const directory_token_t *tok) {
  // The caller has already matched the prefix, so the skip stays inside the string. "private:80"
  // leaves ":80", while "privateer:80" stops at "e" and gives null.
  const char *arg = tok->args[0] + strlen("private");
  arg = eat_whitespace(arg);
  if (*arg != ':')
    return nullptr;
  addr_policy_t entry{};
  if (parse_port_range(arg + 1, &entry.prt_min, &entry.prt_max) < 0)
    return nullptr;
  entry.is_private = 1;
  entry.policy_type = type_of(tok->tp);
  vek_addr_make_unspec(&entry.addr);
  if (is_v6_keyword(tok->tp))
    log_warn(LD_GENERAL,
             "'%s' expands into rules which apply to all private IPv4 and "
             "IPv6 addresses. (Use accept/reject private:* for IPv4 and "
             "IPv6.)",
             tok->n_args == 1 ? tok->args[0] : "");
  return addr_policy_get_canonical_entry(&entry);
}

}  // namespace

addr_policy_t *router_parse_addr_policy(directory_token_t *tok,
                                        unsigned parse_flags) {
  vek_assert(tok->tp == K_ACCEPT || tok->tp == K_ACCEPT6 ||
             tok->tp == K_REJECT || tok->tp == K_REJECT6);
  if (tok->n_args != 1)
    return nullptr;
  const char *arg = tok->args[0];
  if (!strcmpstart(arg, "private"))
    return parse_private_entry(tok);

  // Makes a plain star under accept6 or reject6 stand for IPv6 addresses only. Without the
  // extended-star flag the caller's flags pass through unchanged.
  if ((parse_flags & ADDR_PATTERN_EXTENDED_STAR) && is_v6_keyword(tok->tp))
    parse_flags |= ADDR_PATTERN_STAR_IPV6_ONLY;
  addr_policy_t entry{};
  entry.policy_type = type_of(tok->tp);
  if (vek_addr_parse_mask_ports(arg, parse_flags, &entry.addr, &entry.maskbits,
                                &entry.prt_min, &entry.prt_max) < 0) {
    log_warn(LD_DIR, "Couldn't parse line %s. Dropping", escaped(arg));
    return nullptr;
  }
  return addr_policy_get_canonical_entry(&entry);
}

addr_policy_t *router_parse_addr_policy_item_from_string(const char *s,
                                                         int assume_action,
                                                         int *malformed_list) {
  vek_assert(malformed_list);
  *malformed_list = 0;
  s = eat_whitespace(s);
  char line[ASSUMED_LINE_LEN];
  if (assume_action >= 0 &&
      (*s == '*' || *s == '[' || isdigit(static_cast<unsigned char>(*s)))) {
    const int n = snprintf(line, sizeof(line), "%s %s",
                           assume_action == ASSUME_ACCEPT ? "accept" : "reject",
                           s);
    // snprintf returns the length it wanted, so 128 or more means the line was cut. The action and
    // space take 7 of the 127 usable characters, leaving 120 for the pattern. *malformed_list is
    // still 0 here, so only this entry is dropped.
    if (n < 0 || size_t(n) >= sizeof(line)) {
      log_warn(LD_DIR, "Policy %s is too long.", escaped(s));
      return nullptr;
    }
    vek_strlower(line);
    s = line;
  }

  memarea_t *area = memarea_new();
  const char *cp = s;
  const char *eos = s + strlen(s);
  // Reads a single token, so the table's rules for a whole descriptor, such as its required
  // "router" line, don't come into play.
  directory_token_t *tok =
      get_next_token(area, &cp, eos, routerdesc_token_table);
  addr_policy_t *r = nullptr;
  if (tok->tp == ERR_) {
    log_warn(LD_DIR, "Error reading address policy: %s", tok->error);
    *malformed_list = 1;
  } else if (tok->tp != K_ACCEPT && tok->tp != K_ACCEPT6 &&
             tok->tp != K_REJECT && tok->tp != K_REJECT6) {
    log_warn(LD_DIR, "Expected 'accept' or 'reject'.");
    *malformed_list = 1;
  } else {
    r = router_parse_addr_policy(tok, ADDR_PATTERN_EXTENDED_STAR);
    if (!r) {
      *malformed_list = 1;
    } else if (is_v6_keyword(tok->tp) &&
               vek_addr_family(&r->addr) == AF_INET) {
      log_warn(LD_DIR,
               "IPv4 address '%s' with accept6/reject6 field type in exit "
               "policy. Ignoring, but continuing to parse rules. (Use "
               "accept/reject with IPv4 addresses.)",
               tok->n_args == 1 ? tok->args[0] : "");
      addr_policy_free(r);
    }
  }
  // The token was made from the area, so it is cleared first, and only after the last message that
  // uses its error or arguments.
  token_clear(tok);
  memarea_drop_all(area);
  return r;
}
