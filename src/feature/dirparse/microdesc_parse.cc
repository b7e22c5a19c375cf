// Splitting a text into microdescriptors and turning each piece into a
// record: body, offset, digest, then the items.
#include "feature/dirparse/microdesc_parse.h"

#include <cstring>
#include <memory>

#include "app/config/config.h"
#include "feature/dirparse/microdesc_parse_internal.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/util_string.h"

namespace {

// No split point is looked for this close to the end of the text.
constexpr ptrdiff_t kMinTail = 32;
constexpr char kOnionKey[] = "onion-key";

// The start of the line after the one at S, or null when there is none.
const char *next_line(const char *s, const char *eos) {
  auto *nl = static_cast<const char *>(memchr(s, '\n', size_t(eos - s)));
  return nl ? nl + 1 : nullptr;
}

bool at_onion_key(const char *s, const char *eos) {
  return fast_memcmpstart(s, size_t(eos - s), kOnionKey) == 0;
}

const char *location_name(saved_location_t where) {
  switch (where) {
    case SAVED_NOWHERE:
      return "download or generated string";
    case SAVED_IN_CACHE:
      return "cache";
    case SAVED_IN_JOURNAL:
      return "journal";
  }
  return "unknown location";
}

struct md_deleter {
  void operator()(microdesc_t *md) const { microdesc_free_(md); }
};
using md_ptr = std::unique_ptr<microdesc_t, md_deleter>;

// The record of the piece [START, END) of the text that begins at TEXT:
// body, offset and digest, before any item is read. *HAS_BODY_OUT says
// whether the piece holds an "onion-key".
md_ptr new_piece_record(const char *text, const char *start, const char *end,
                        saved_location_t where, bool *has_body_out) {
  auto *found = static_cast<const char *>(
      vek_memstr(start, size_t(end - start), kOnionKey));
  *has_body_out = found != nullptr;
  const char *body = found ? found : start;
  md_ptr md(static_cast<microdesc_t *>(vek_malloc_zero(sizeof(microdesc_t))));
  vek_addr_make_null(&md->ipv6_addr, AF_INET6);
  md->bodylen = size_t(end - body);
  md->saved_location = where;
  md->off = off_t(body - text);
  md->body = where == SAVED_IN_CACHE
                 ? const_cast<char *>(body)
                 : static_cast<char *>(vek_memdup_nulterm(body, md->bodylen));
  crypto_digest256(md->digest, body, md->bodylen, DIGEST_SHA256);
  return md;
}

// The arena and token list shared by every piece of one parse.
struct piece_tokens {
  memarea_t *area = memarea_new();
  smartlist_t *list = smartlist_new();
  void clear() {
    tokens_clear_all(list);
    smartlist_clear(list);
    memarea_clear(area);
  }
  ~piece_tokens() {
    clear();
    smartlist_free(list);
    memarea_drop_all(area);
  }
};

// Parses the piece [START, END) into MD. 0 or -1 after a warning.
int parse_piece(microdesc_t *md, const char *start, const char *end,
                bool has_body, int flags, saved_location_t where,
                piece_tokens *tokens) {
  if (!has_body) {
    log_fn(get_protocol_warning_severity_level(), LD_DIR,
           "Malformed or truncated descriptor");
    return -1;
  }
  if (tokenize_string(tokens->area, start, end, tokens->list,
                      microdesc_token_table, flags) < 0) {
    log_warn(LD_DIR, "Unparseable microdescriptor found in %s",
             location_name(where));
    return -1;
  }
  return microdesc_take_items(md, tokens->list);
}

}  // namespace

const char *find_start_of_next_microdesc(const char *s, const char *eos) {
  s = eat_whitespace_eos(s, eos);
  if (eos - s < kMinTail)
    return nullptr;
  while (*s == '@') {
    const char *nl = static_cast<const char *>(memchr(s, '\n', size_t(eos - s)));
    if (!nl || eos - (nl + 1) < 2)
      return nullptr;
    s = nl + 1;
  }
  if (eos - s < kMinTail)
    return nullptr;
  if (at_onion_key(s, eos)) {
    s = next_line(s, eos);
    if (!s || eos - s <= kMinTail)
      return nullptr;
  } else if (eos - s <= kMinTail) {
    return nullptr;
  }
  while (eos - s > kMinTail) {
    if (*s == '@' || at_onion_key(s, eos))
      return s;
    s = next_line(s, eos);
    if (!s)
      return nullptr;
  }
  return nullptr;
}

smartlist_t *microdescs_parse_from_string(const char *s, const char *eos,
                                          int allow_annotations,
                                          saved_location_t where,
                                          smartlist_t *invalid_digests_out) {
  if (!eos)
    eos = s + strlen(s);
  const char *const text = s;
  const int flags = allow_annotations ? TS_ANNOTATIONS_OK : 0;
  smartlist_t *result = smartlist_new();
  piece_tokens tokens;
  while (s < eos) {
    const char *next = find_start_of_next_microdesc(s, eos);
    const char *end = next ? next : eos;
    bool has_body = false;
    md_ptr md = new_piece_record(text, s, end, where, &has_body);
    if (parse_piece(md.get(), s, end, has_body, flags, where, &tokens) == 0) {
      smartlist_add(result, md.release());
    } else if (invalid_digests_out && has_body && text + md->off == s) {
      smartlist_add(invalid_digests_out,
                    vek_memdup(md->digest, DIGEST256_LEN));
    }
    tokens.clear();
    s = end;
  }
  return result;
}
