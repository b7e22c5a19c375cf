// The header of a vote or consensus: everything but its voters.
#include <climits>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/versions/protover.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/ns_parse_internal.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// A vote may list at most this many flags: one bit each in a 64-bit mask.
constexpr int MAX_KNOWN_FLAGS_IN_VOTE = 64;

// A version line with fewer than two arguments names no flavour, and ns->flavor keeps its zeroed
// value. Only a consensus may name a flavour other than FLAV_NS; a vote or opinion that does is
// refused.
int parse_flavor(networkstatus_t *ns, smartlist_t *tokens,
                 networkstatus_type_t ns_type) {
  directory_token_t *tok = find_by_keyword(tokens, K_NETWORK_STATUS_VERSION);
  if (tok->n_args < 2)
    return 0;
  const int flav = networkstatus_parse_flavor_name(tok->args[1]);
  if (flav < 0) {
    log_warn(LD_DIR, "Can't parse document with unknown flavor %s",
             escaped(tok->args[1]));
    return -1;
  }
  ns->flavor = consensus_flavor_t(flav);
  if (flav != FLAV_NS && ns_type != NS_TYPE_CONSENSUS) {
    log_warn(LD_DIR, "Flavor found on non-consensus networkstatus.");
    return -1;
  }
  return 0;
}

// The certificate embedded in the header [START, HEADER_END) of a vote.
int parse_embedded_cert(networkstatus_t *ns, const char *start,
                        const char *header_end) {
  // The certificate is cut from the raw header text, not taken from the tokens, because its parser
  // wants text. The leading newline ties the match to a line start and is stepped over before
  // parsing.
  static constexpr char kCertStart[] = "\ndir-key-certificate-version";
  const auto *cert_at = static_cast<const char *>(
      vek_memstr(start, size_t(header_end - start), kCertStart));
  if (!cert_at)
    return -1;
  ++cert_at;
  const char *cert_end = nullptr;
  ns->cert = authority_cert_parse_from_string(
      cert_at, size_t(header_end - cert_at), &cert_end);
  // A certificate that failed to parse or ends beyond the header is refused without a message
  // here. One that did parse already belongs to NS and is freed with it.
  if (!ns->cert || cert_end > header_end)
    return -1;
  return 0;
}

// Stores the stated kind in ns->type and requires it to equal the kind the caller asked for. From
// here on the header steps can branch on ns->type.
int parse_vote_status(networkstatus_t *ns, smartlist_t *tokens,
                      networkstatus_type_t ns_type) {
  const char *status = find_by_keyword(tokens, K_VOTE_STATUS)->args[0];
  if (!strcmp(status, "vote")) {
    ns->type = NS_TYPE_VOTE;
  } else if (!strcmp(status, "consensus")) {
    ns->type = NS_TYPE_CONSENSUS;
  } else if (!strcmp(status, "opinion")) {
    ns->type = NS_TYPE_OPINION;
  } else {
    log_warn(LD_DIR, "Unrecognized vote status %s in network-status",
             escaped(status));
    return -1;
  }
  if (ns->type != ns_type) {
    log_warn(LD_DIR, "Got the wrong kind of v3 networkstatus.");
    return -1;
  }
  return 0;
}

// A consensus names the one method it was made with, while votes and opinions give a publication
// time and list the methods they support. Without a methods line both fall back to method 1.
int parse_methods(networkstatus_t *ns, smartlist_t *tokens) {
  if (ns->type == NS_TYPE_CONSENSUS) {
    directory_token_t *tok = find_opt_by_keyword(tokens, K_CONSENSUS_METHOD);
    // Starts at 1 so that a missing line, which skips the number parser, counts as success.
    int ok = 1;
    ns->consensus_method =
        tok ? int(vek_parse_long(tok->args[0], 10, 1, INT_MAX, &ok, nullptr))
            : 1;
    return ok ? 0 : -1;
  }
  if (parse_iso_time(find_by_keyword(tokens, K_PUBLISHED)->args[0],
                     &ns->published) < 0)
    return -1;
  ns->supported_methods = smartlist_new();
  directory_token_t *tok = find_opt_by_keyword(tokens, K_CONSENSUS_METHODS);
  if (!tok) {
    smartlist_add_strdup(ns->supported_methods, "1");
    return 0;
  }
  for (int i = 0; i < tok->n_args; ++i)
    smartlist_add_strdup(ns->supported_methods, tok->args[i]);
  return 0;
}

// The four protocol lines, kept as text; all are read before any is judged.
int parse_protocol_lines(networkstatus_t *ns, smartlist_t *tokens) {
  const struct {
    directory_keyword kw;
    char *networkstatus_t::*field;
  } lines[] = {
      {K_RECOMMENDED_CLIENT_PROTOCOLS,
       &networkstatus_t::recommended_client_protocols},
      {K_RECOMMENDED_RELAY_PROTOCOLS,
       &networkstatus_t::recommended_relay_protocols},
      {K_REQUIRED_CLIENT_PROTOCOLS,
       &networkstatus_t::required_client_protocols},
      {K_REQUIRED_RELAY_PROTOCOLS, &networkstatus_t::required_relay_protocols},
  };
  // Failure is only noted here, so the loop still stores the remaining lines after a bad one. A
  // line that is absent leaves its field null.
  bool invalid = false;
  for (const auto &line : lines) {
    directory_token_t *tok = find_opt_by_keyword(tokens, line.kw);
    if (!tok)
      continue;
    ns->*line.field = vek_strdup(tok->args[0]);
    if (protover_list_is_invalid(tok->args[0]))
      invalid = true;
  }
  return invalid ? -1 : 0;
}

int parse_times(networkstatus_t *ns, smartlist_t *tokens) {
  if (parse_iso_time(find_by_keyword(tokens, K_VALID_AFTER)->args[0],
                     &ns->valid_after) < 0 ||
      parse_iso_time(find_by_keyword(tokens, K_FRESH_UNTIL)->args[0],
                     &ns->fresh_until) < 0 ||
      parse_iso_time(find_by_keyword(tokens, K_VALID_UNTIL)->args[0],
                     &ns->valid_until) < 0)
    return -1;
  directory_token_t *tok = find_by_keyword(tokens, K_VOTING_DELAY);
  // Each number has its own flag, because a shared one would let the second call hide a failure of
  // the first. The INT_MAX bound keeps the values within int32_t. Zero is let through here and
  // refused by check_intervals.
  int ok_vote = 0, ok_dist = 0;
  ns->vote_seconds = int32_t(
      vek_parse_long(tok->args[0], 10, 0, INT_MAX, &ok_vote, nullptr));
  ns->dist_seconds = int32_t(
      vek_parse_long(tok->args[1], 10, 0, INT_MAX, &ok_dist, nullptr));
  return ok_vote && ok_dist ? 0 : -1;
}

// Checks the times that parse_times stored. Only the first problem found is logged, since the
// tests form one else-if chain.
int check_intervals(const networkstatus_t *ns) {
  const bool testing = get_options()->TestingVekNetwork;
  // Minimum seconds from valid_after to fresh_until and to valid_until; test networks get shorter
  // ones. An exact fit passes: with 300, a document valid after 12:00:00 may be fresh until
  // 12:05:00 but not 12:04:59.
  const time_t min_fresh = testing ? 10 : 300;
  const time_t min_live = testing ? 20 : 600;
  const char *problem = nullptr;
  if (ns->valid_after + min_fresh > ns->fresh_until)
    problem = "Vote/consensus freshness interval is too short";
  else if (ns->valid_after + min_live > ns->valid_until)
    problem = "Vote/consensus liveness interval is too short";
  else if (ns->vote_seconds < 2)
    problem = "Vote seconds is too short";
  else if (ns->dist_seconds < 2)
    problem = "Dist seconds is too short";
  if (problem)
    log_warn(LD_DIR, "%s", problem);
  return problem ? -1 : 0;
}

// Cannot fail, since all these lines are optional. Missing version lines leave null pointers,
// while package_lines is at least an empty list and keeps the order of the document.
void keep_versions_and_packages(networkstatus_t *ns, smartlist_t *tokens) {
  if (directory_token_t *tok = find_opt_by_keyword(tokens, K_CLIENT_VERSIONS))
    ns->client_versions = vek_strdup(tok->args[0]);
  if (directory_token_t *tok = find_opt_by_keyword(tokens, K_SERVER_VERSIONS))
    ns->server_versions = vek_strdup(tok->args[0]);
  ns->package_lines = smartlist_new();
  for (int i = 0; i < smartlist_len(tokens); ++i) {
    auto *tok = static_cast<directory_token_t *>(smartlist_get(tokens, i));
    if (tok->tp == K_PACKAGE)
      smartlist_add_strdup(ns->package_lines, tok->args[0]);
  }
}

// Votes and opinions must list their flags in strictly rising strcmp order, so a repeated flag
// fails as well: "Exit Fast Fast" compares equal at the last pair. A consensus is held to neither
// the order nor the limit.
int parse_known_flags(networkstatus_t *ns, smartlist_t *tokens) {
  directory_token_t *tok = find_by_keyword(tokens, K_KNOWN_FLAGS);
  ns->known_flags = smartlist_new();
  bool out_of_order = false;
  for (int i = 0; i < tok->n_args; ++i) {
    smartlist_add_strdup(ns->known_flags, tok->args[i]);
    if (ns->type != NS_TYPE_CONSENSUS && i > 0 &&
        strcmp(tok->args[i - 1], tok->args[i]) >= 0) {
      log_warn(LD_DIR, "%s >= %s", tok->args[i - 1], tok->args[i]);
      // The loop runs on so that every misplaced pair is logged before the document is refused.
      out_of_order = true;
    }
  }
  if (out_of_order) {
    log_warn(LD_DIR, "known-flags not in order");
    return -1;
  }
  // Exactly 64 flags still pass.
  if (ns->type != NS_TYPE_CONSENSUS &&
      smartlist_len(ns->known_flags) > MAX_KNOWN_FLAGS_IN_VOTE) {
    log_warn(LD_DIR, "Too many known-flags in consensus vote or opinion");
    return -1;
  }
  return 0;
}

// True when the elements "name=..." A and B have the same name.
bool same_param_name(const char *a, const char *b) {
  // A must contain '=', or strchr returns null; parse_params calls this only for elements that
  // passed ns_element_is_valid.
  const size_t a_len = size_t(strchr(a, '=') - a);
  // The '=' test keeps a name from matching a longer one: "ab=1" and "abc=1" agree on two
  // characters, but b[2] is 'c'. Reading b[a_len] stays in bounds, because equal prefixes mean B
  // has at least a_len characters.
  return !strncmp(a, b, a_len) && b[a_len] == '=';
}

// Unlike the flags, parameters are checked for order and duplicates in a consensus too. A bad
// element stops the loop at once, whereas order and duplicate problems are collected and logged
// first.
int parse_params(networkstatus_t *ns, smartlist_t *tokens) {
  ns->net_params = smartlist_new();
  directory_token_t *tok = find_opt_by_keyword(tokens, K_PARAMS);
  if (!tok)
    return 0;
  bool out_of_order = false, duplicate = false;
  for (int i = 0; i < tok->n_args; ++i) {
    const char *cur = tok->args[i];
    if (!ns_element_is_valid(cur)) {
      log_warn(LD_DIR, "Bad element '%s' in params", escaped(cur));
      return -1;
    }
    smartlist_add_strdup(ns->net_params, cur);
    if (i == 0)
      continue;
    const char *prev = tok->args[i - 1];
    // Compares whole elements, '=' included, so "a1=5" comes before "a=5" because '1' sorts before
    // '='.
    if (strcmp(prev, cur) >= 0) {
      log_warn(LD_DIR, "%s >= %s", prev, cur);
      out_of_order = true;
    }
    // Order alone does not catch "x=1 x=2", which rises but repeats a name. Looking at neighbours
    // is enough: in a sorted list, anything between two elements that start with "x=" starts with
    // "x=" too.
    if (same_param_name(prev, cur)) {
      const std::string name(cur, strchr(cur, '='));
      log_warn(LD_DIR, "Duplicate value for %s parameter",
               escaped(name.c_str()));
      duplicate = true;
    }
  }
  if (out_of_order || duplicate) {
    // If both problems occurred, as in "x=2 x=1", the summary names the order.
    log_warn(LD_DIR, out_of_order ? "params not in order"
                                  : "Duplicate in parameters");
    return -1;
  }
  return 0;
}

}  // namespace

// The order of the steps matters. parse_vote_status has to settle ns->type before parse_methods
// and parse_known_flags branch on it, and check_intervals needs the values from parse_times. The
// certificate step tests NS_TYPE instead, as it runs before the stated kind is read. Text kept
// from TOKENS is duplicated into NS.
int ns_parse_header_fields(networkstatus_t *ns, smartlist_t *tokens,
                           networkstatus_type_t ns_type, const char *start,
                           const char *header_end) {
  if (parse_flavor(ns, tokens, ns_type) < 0)
    return -1;
  if (ns_type != NS_TYPE_CONSENSUS &&
      parse_embedded_cert(ns, start, header_end) < 0)
    return -1;
  if (parse_vote_status(ns, tokens, ns_type) < 0 ||
      parse_methods(ns, tokens) < 0 || parse_protocol_lines(ns, tokens) < 0 ||
      parse_times(ns, tokens) < 0 || check_intervals(ns) < 0)
    return -1;
  keep_versions_and_packages(ns, tokens);
  return parse_known_flags(ns, tokens) < 0 || parse_params(ns, tokens) < 0
             ? -1
             : 0;
}
