// One entry of a vote or consensus: from its "r" line to the next entry.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/ns_tokens.h"
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/rs_parse_internal.h"
#include "feature/dirparse/rs_protocol_memo.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/dirparse/tokenizer_plain.h"
#include "feature/dirparse/unparseable.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nickname.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/net/inaddr.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// "YYYY-MM-DD HH:MM:SS".
constexpr size_t ISO_TIME_LEN = 19;

// The text is bounded by eos and not by a NUL, so the length test has to come before memcmp. A
// document cut off after a lone "r" has one byte left and does not match "r ".
bool starts_with(const char *s, const char *eos, std::string_view prefix) {
  return size_t(eos - s) >= prefix.size() &&
         !memcmp(s, prefix.data(), prefix.size());
}

// Where the entry at S ends: the first line after S's that
// routerstatus_starts_after_entry names, else EOS.
const char *find_entry_end(const char *s, const char *eos) {
  // The first line is skipped untested because it is the entry's own "r " line, which would
  // otherwise end the entry at once. When a newline is the last byte, p equals eos, memchr
  // searches zero bytes and eos is returned.
  for (const char *p = s;;) {
    const auto *nl =
        static_cast<const char *>(memchr(p, '\n', size_t(eos - p)));
    if (!nl)
      return eos;
    p = nl + 1;
    if (routerstatus_starts_after_entry(p, eos))
      return p;
  }
}

// The ok flag is dropped on purpose of the return type: a port that cannot be read does not reject
// the entry.
uint16_t port_or_zero(const char *text) {
  int ok = 0;
  return uint16_t(vek_parse_long(text, 10, 0, 65535, &ok, nullptr));
}

int parse_r_line(routerstatus_t *rs, smartlist_t *tokens,
                 vote_routerstatus_t *vote_rs, consensus_flavor_t flav) {
  directory_token_t *tok = find_by_keyword(tokens, K_R);
  // Votes and FLAV_NS consensuses carry a descriptor digest as the third argument, and a
  // microdescriptor consensus does not. Every later index shifts by this offset: the date is
  // args[3] with the digest and args[2] without it, and the line needs 8 or 7 arguments.
  const int offset = (flav == FLAV_NS || vote_rs) ? 1 : 0;
  if (tok->n_args < 7 + offset) {
    log_warn(LD_DIR, "Too few arguments to r");
    return -1;
  }
  if (!is_legal_nickname(tok->args[0])) {
    log_warn(LD_DIR, "Invalid nickname %s in router status; skipping.",
             escaped(tok->args[0]));
    return -1;
  }
  // This copy has no length limit of its own, so it must stay behind the is_legal_nickname test.
  memcpy(rs->nickname, tok->args[0], strlen(tok->args[0]) + 1);
  if (digest_from_base64(rs->identity_digest, tok->args[1]) < 0) {
    log_warn(LD_DIR, "Error decoding identity digest %s",
             escaped(tok->args[1]));
    return -1;
  }
  if (offset && digest_from_base64(rs->descriptor_digest, tok->args[2]) < 0) {
    log_warn(LD_DIR, "Error decoding descriptor digest %s",
             escaped(tok->args[2]));
    return -1;
  }
  const char *date = tok->args[2 + offset], *clock = tok->args[3 + offset];
  // A normal date of 10 characters plus the space gives 11, leaving room for 8 of the clock, 19 in
  // all. A date of 19 or more characters fills the buffer alone: no space is added, clock_len is 0
  // and the NUL lands on when[19].
  char when[ISO_TIME_LEN + 1];  // "DATE CLOCK", cut to the format's length
  const size_t date_len = strnlen(date, ISO_TIME_LEN);
  memcpy(when, date, date_len);
  size_t len = date_len;
  if (len < ISO_TIME_LEN)
    when[len++] = ' ';
  const size_t clock_len = strnlen(clock, ISO_TIME_LEN - len);
  memcpy(when + len, clock, clock_len);
  when[len + clock_len] = '\0';
  time_t published = 0;
  if (parse_iso_time(when, &published) < 0) {
    char *date_esc = esc_for_log(date), *clock_esc = esc_for_log(clock);
    log_warn(LD_DIR, "Error parsing time '%s %s' [%d %d]", date_esc,
             clock_esc, offset, int(flav));
    vek_free(date_esc);
    vek_free(clock_esc);
    return -1;
  }
  // A consensus entry's time must still parse, but its value is then discarded.
  if (vote_rs)
    vote_rs->published_on = published;
  uint32_t in4 = 0;
  if (vek_inet_pton(AF_INET, tok->args[4 + offset], &in4) != 1) {
    log_warn(LD_DIR, "Error parsing router address in network-status %s",
             escaped(tok->args[4 + offset]));
    return -1;
  }
  // inet_pton leaves the address in network byte order, so in4 is passed on without swapping.
  vek_addr_from_ipv4n(&rs->ipv4_addr, in4);
  rs->ipv4_orport = port_or_zero(tok->args[5 + offset]);
  rs->ipv4_dirport = port_or_zero(tok->args[6 + offset]);
  return 0;
}


// "pr" must be a valid list (silently); "v" is kept on vote entries.
int parse_protocols(routerstatus_t *rs, smartlist_t *tokens,
                    vote_routerstatus_t *vote_rs, rs_protocol_memo *memo) {
  const char *protocols = find_by_keyword(tokens, K_PROTO)->args[0];
  directory_token_t *v = find_opt_by_keyword(tokens, K_V);
  const char *version = v ? v->args[0] : nullptr;
  // The record gets its own copy because the tokens are cleared once the entry is done. The memo
  // is used for votes and consensuses alike, so it must not be null.
  if (vote_rs && version)
    vote_rs->version = vek_strdup(version);
  return memo->summarize(protocols, version, &rs->pv);
}

int parse_entry_tokens(routerstatus_t *rs, smartlist_t *tokens,
                       networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                       int consensus_method, consensus_flavor_t flav,
                       rs_protocol_memo *memo) {
  // The "r" line goes first because later steps log the nickname and identity digest it fills in.
  if (parse_r_line(rs, tokens, vote_rs, flav) < 0)
    return -1;
  find_single_ipv6_orport(tokens, K_A, &rs->ipv6_addr, &rs->ipv6_orport);
  // Flags must be read before weights: a consensus GuardFraction is applied only if
  // is_possible_guard is already set.
  if (rs_parse_flags(rs, tokens, vote, vote_rs, consensus_method) < 0 ||
      parse_protocols(rs, tokens, vote_rs, memo) < 0 ||
      rs_parse_weights(rs, tokens, vote, vote_rs) < 0 ||
      rs_parse_exit_summary(rs, tokens) < 0)
    return -1;
  if (vote && rs_parse_vote_items(vote_rs, tokens) < 0)
    return -1;
  // A microdescriptor consensus has no digest on its "r" line, so descriptor_digest is filled from
  // the "m" line instead.
  if (!vote && flav == FLAV_MICRODESC &&
      rs_parse_microdesc_digest(rs, tokens) < 0)
    return -1;
  // Asked of every entry, and nearly every nickname differs in its first
  // letter already.
  if ((rs->nickname[0] | 0x20) == 'u' && !strcasecmp(rs->nickname, "Unnamed"))
    rs->is_named = 0;
  return 0;
}

// Tokenizes the entry at START (plainly when PLAIN takes it), sets *END
// to where it ends, and reads it into RS. 0 or -1.
int parse_entry(routerstatus_t *rs, memarea_t *area, const char *start,
                const char *eos, const char **end, smartlist_t *tokens,
                networkstatus_t *vote, vote_routerstatus_t *vote_rs,
                int consensus_method, consensus_flavor_t flav,
                rs_protocol_memo *memo, plain_tokenizer *plain) {
  bool read_plain = false;
  // Both ways of finding the end rely on routerstatus_starts_after_entry, so they agree on where
  // the next entry begins. The plain tokenizer has to set *end even when it declines the entry,
  // because the fallback below reads up to it.
  if (plain)
    read_plain = plain->tokenize_piece(start, eos, rtrstatus_token_table,
                                       routerstatus_starts_after_entry, tokens,
                                       end);
  else
    *end = find_entry_end(start, eos);
  if (!read_plain &&
      tokenize_string(area, start, *end, tokens, rtrstatus_token_table, 0) <
          0) {
    log_warn(LD_DIR, "Error tokenizing router status");
    return -1;
  }
  if (smartlist_len(tokens) < 1) {
    log_warn(LD_DIR, "Impossibly short router status");
    return -1;
  }
  return parse_entry_tokens(rs, tokens, vote, vote_rs, consensus_method,
                            flav, memo);
}

}  // namespace

// The line argument must point at the start of a line. The space in "r " keeps longer keywords
// that begin with r from ending an entry.
bool routerstatus_starts_after_entry(const char *line, const char *eos) {
  // Asked at every line of every entry: most start with neither letter.
  if (line < eos && *line == 'r')
    return starts_with(line, eos, "r ");
  return line < eos && *line == 'd' &&
         (starts_with(line, eos, "directory-footer") ||
          starts_with(line, eos, "directory-signature"));
}

// Moves *s past the entry on failure as well as success, so a caller can skip a bad entry and go
// on. Without vote_rs the result is a fresh zeroed record that the caller owns; with it, the
// result points inside vote_rs and must not be freed separately.
routerstatus_t *routerstatus_parse_entry_from_string(
    memarea_t *area, const char **s, const char *eos, smartlist_t *tokens,
    networkstatus_t *vote, vote_routerstatus_t *vote_rs,
    int consensus_method, consensus_flavor_t flav, rs_protocol_memo *memo,
    plain_tokenizer *plain) {
  // The helpers test one of the pair and then write through the other, as rs_parse_flags does, so
  // both must be set or both null.
  vek_assert(!vote == !vote_rs);
  vek_assert(flav == FLAV_NS || flav == FLAV_MICRODESC);
  const char *start = *s;
  const char *end = eos;
  routerstatus_t *rs =
      vote_rs ? &vote_rs->status
              : static_cast<routerstatus_t *>(
                    vek_malloc_zero(sizeof(routerstatus_t)));
  const int r = parse_entry(rs, area, start, eos, &end, tokens, vote,
                            vote_rs, consensus_method, flav, memo, plain);
  *s = end;
  // The tokens are cleared before the area, since those built by tokenize_string may live in it.
  // Anything the record keeps must have been copied by now.
  tokens_clear_all(tokens);
  smartlist_clear(tokens);
  memarea_clear(area);
  if (r == 0)
    return rs;
  // The input need not end in a NUL, so a terminated copy is made for dump_desc. It runs from this
  // entry to eos, not just to the entry's end.
  const std::string text(start, size_t(eos - start));
  dump_desc(text.c_str(), "routerstatus entry");
  // A vote's record is embedded in vote_rs and stays with the caller, partly filled; only the one
  // allocated here is freed.
  if (!vote_rs)
    routerstatus_free_(rs);
  return nullptr;
}

// Orders by the raw bytes of the identity digest. The arguments point at list slots that hold the
// record pointers, hence the extra dereference.
int compare_vote_routerstatus_entries(const void **a, const void **b) {
  const auto *ra = static_cast<const vote_routerstatus_t *>(*a);
  const auto *rb = static_cast<const vote_routerstatus_t *>(*b);
  return memcmp(ra->status.identity_digest, rb->status.identity_digest,
                DIGEST_LEN);
}
