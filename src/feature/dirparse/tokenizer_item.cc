// Reading one item: the keyword line, its arguments and its object.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "feature/dirparse/tokenizer.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/memarea/memarea.h"
#include "lib/string/util_string.h"

namespace {

constexpr std::string_view BEGIN_TAG = "-----BEGIN ";
constexpr std::string_view END_TAG = "-----END ";
constexpr std::string_view TAG_TAIL = "-----";
constexpr std::string_view RSA_KEY_TYPE = "RSA PUBLIC KEY";
// Room for an error text, its NUL included.
constexpr size_t ERROR_ROOM = 128;

// Turns TOK into an error token with a formatted message; releases its key.
directory_token_t *token_error(memarea_t *area, directory_token_t *tok,
                               const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
directory_token_t *token_error(memarea_t *area, directory_token_t *tok,
                               const char *fmt, ...) {
  token_clear(tok);
  char buf[ERROR_ROOM];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  tok->tp = ERR_;
  tok->error = memarea_strdup(area, buf);
  return tok;
}

const char *line_end(const char *s, const char *eos) {
  const void *nl = memchr(s, '\n', size_t(eos - s));
  return nl ? static_cast<const char *>(nl) : eos;
}

bool starts_with(const char *s, const char *eos, std::string_view prefix) {
  return size_t(eos - s) >= prefix.size() &&
         memcmp(s, prefix.data(), prefix.size()) == 0;
}

// Splits [CP, EOL) into arguments. Returns the count, or -1 when there are
// more than MAX_ARGS. One copy of the line holds them all, each ended in
// place where its word ends (a word never holds a NUL).
int split_arguments(memarea_t *area, const char *cp, const char *eol,
                    char **args) {
  if (cp >= eol)
    return 0;
  const char *const base = cp;
  auto *copy = static_cast<char *>(memarea_alloc(area, size_t(eol - cp) + 1));
  memcpy(copy, cp, size_t(eol - cp));
  int n = 0;
  while (cp < eol) {
    if (n == MAX_ARGS)
      return -1;
    const char *arg_end = find_whitespace_eos(cp, eol);
    args[n++] = copy + (cp - base);
    copy[arg_end - base] = '\0';
    if (arg_end >= eol)
      break;
    cp = eat_whitespace_eos_no_nl(arg_end + 1, eol);
    if (cp < eol && *cp == '#')
      cp = eol;
  }
  return n;
}

// Whether the keyword KW is the LEN bytes at WORD; reads KW no further
// than its NUL.
bool keyword_is(const char *kw, const char *word, size_t len) {
  for (size_t i = 0; i < len; ++i) {
    if (kw[i] != word[i] || kw[i] == '\0')
      return false;
  }
  return kw[len] == '\0';
}

const token_rule_t *find_rule(const token_rule_t *table, const char *word,
                              size_t len) {
  for (const token_rule_t *r = table; r->t; ++r) {
    if (keyword_is(r->t, word, len))
      return r;
  }
  return nullptr;
}

// Reads the object at *S (which starts with BEGIN_TAG) into TOK and moves
// *S behind the END line. Returns NULL, or a static error message; "" means
// a mismatched end tag, whose message names the type (*TYPE_OUT).
const char *read_object(memarea_t *area, directory_token_t *tok,
                        const char **s, const char *eos, obj_syntax os,
                        const char **type_out) {
  const char *begin = *s;
  const char *begin_eol = line_end(begin, eos);
  const size_t begin_len = size_t(begin_eol - begin);
  if (begin_len < BEGIN_TAG.size() + 1 + TAG_TAIL.size() ||
      begin_len > MAX_LINE_LENGTH ||
      memcmp(begin_eol - TAG_TAIL.size(), TAG_TAIL.data(), TAG_TAIL.size()) ||
      memchr(begin + BEGIN_TAG.size(), 0,
             begin_len - BEGIN_TAG.size() - TAG_TAIL.size()))
    return "Malformed object: bad begin line";
  const char *type = begin + BEGIN_TAG.size();
  const size_t type_len = size_t(begin_eol - TAG_TAIL.size() - type);
  tok->object_type = memarea_strndup(area, type, type_len);
  *type_out = tok->object_type;

  const char *body = begin_eol;
  const char *end = static_cast<const char *>(
      vek_memstr(body, size_t(eos - body), END_TAG.data()));
  if (!end)
    return "Malformed object: missing object end line";
  const char *end_eol = line_end(end, eos);
  if (size_t(end_eol - end) != END_TAG.size() + type_len + TAG_TAIL.size() ||
      memcmp(end + END_TAG.size(), type, type_len) ||
      memcmp(end_eol - TAG_TAIL.size(), TAG_TAIL.data(), TAG_TAIL.size()))
    return "";  // mismatched end tag: the caller formats it
  if (size_t(end - body) > MAX_LINE_LENGTH)
    return "Couldn't parse object: missing footer or object much too big.";

  const size_t room = base64_decode_maxsize(size_t(end - body));
  char *decoded = static_cast<char *>(memarea_alloc(area, room));
  const int n = base64_decode(decoded, room, body, size_t(end - body));
  if (n < 0)
    return "Malformed object: bad base64-encoded data";
  tok->object = decoded;
  tok->object_size = size_t(n);
  if (std::string_view(tok->object_type) == RSA_KEY_TYPE) {
    if (os == NO_OBJ || os == NEED_OBJ)
      return "Unexpected public key.";
    tok->key = crypto_pk_asn1_decode(decoded, size_t(n));
    if (!tok->key)
      return "Couldn't parse public key.";
  }
  *s = end_eol;
  return nullptr;
}

// Checks what followed the line against OS; NULL or a format with one %s
// (the keyword) and, for the size error, one %d.
directory_token_t *check_object(memarea_t *area, directory_token_t *tok,
                                obj_syntax os, const char *kw) {
  const bool has_obj = tok->object_type != nullptr;
  switch (os) {
    case NO_OBJ:
      if (tok->key)
        return token_error(area, tok, "Unexpected public key for %s", kw);
      if (has_obj)
        return token_error(area, tok, "Unexpected object for %s", kw);
      return tok;
    case NEED_OBJ:
      if (!has_obj)
        return token_error(area, tok, "Missing object for %s", kw);
      return tok;
    case OPT_KEY_1024:
      if (has_obj && !tok->key)
        return token_error(area, tok, "Unexpected object for %s", kw);
      break;
    case NEED_KEY_1024:
    case NEED_KEY:
      if (!tok->key)
        return token_error(area, tok, "Missing public key for %s", kw);
      break;
    case OBJ_OK:
      return tok;
  }
  if (!tok->key)
    return tok;
  if (crypto_pk_key_is_private(tok->key))
    return token_error(area, tok,
                       "Private key given for %s, which wants a public key",
                       kw);
  if (os != NEED_KEY && crypto_pk_num_bits(tok->key) != 1024) {
    const int bits = crypto_pk_num_bits(tok->key);
    return token_error(area, tok, "Wrong size on key for %s: %d bits", kw,
                       bits);
  }
  return tok;
}

// Fills the keyword and arguments of TOK from the line [WORD, EOL), whose
// keyword ends at WORD_END. Returns TOK, or TOK turned into an error.
directory_token_t *read_line(memarea_t *area, directory_token_t *tok,
                             const char *word, const char *word_end,
                             const char *eol, const token_rule_t *table,
                             obj_syntax *os_out, const char **kw_out) {
  const size_t word_len = size_t(word_end - word);
  const token_rule_t *rule = find_rule(table, word, word_len);
  if (!rule) {
    tok->tp = (word_len && *word == '@') ? A_UNKNOWN_ : K_OPT;
    tok->n_args = 1;
    tok->args = static_cast<char **>(memarea_alloc(area, sizeof(char *)));
    tok->args[0] = memarea_strndup(area, word, size_t(eol - word));
    *os_out = OBJ_OK;
    *kw_out = tok->args[0];
    return tok;
  }
  tok->tp = rule->v;
  *os_out = rule->os;
  *kw_out = rule->t;
  const char *cp = eat_whitespace_eos_no_nl(word_end, eol);
  if (rule->concat_args) {
    tok->n_args = 1;
    tok->args = static_cast<char **>(memarea_alloc(area, sizeof(char *)));
    tok->args[0] = memarea_strndup(area, cp, size_t(eol - cp));
  } else {
    char *args[MAX_ARGS];
    const int n = split_arguments(area, cp, eol, args);
    if (n < 0)
      return token_error(area, tok, "Far too many arguments to %s", rule->t);
    tok->n_args = n;
    tok->args = static_cast<char **>(
        memarea_memdup(area, args, sizeof(char *) * size_t(n)));
  }
  if (tok->n_args < rule->min_args)
    return token_error(area, tok, "Too few arguments to %s", rule->t);
  if (tok->n_args > rule->max_args)
    return token_error(area, tok, "Too many arguments to %s", rule->t);
  return tok;
}

}  // namespace

directory_token_t *get_next_token(memarea_t *area, const char **s,
                                  const char *eos, const token_rule_t *table) {
  auto *tok = static_cast<directory_token_t *>(
      memarea_alloc_zero(area, sizeof(directory_token_t)));
  tok->tp = ERR_;

  *s = eat_whitespace_eos(*s, eos);
  const char *eol = line_end(*s, eos);
  if (size_t(eol - *s) > MAX_LINE_LENGTH)
    return token_error(area, tok, "Line far too long");

  const char *word_end = find_whitespace_eos(*s, eol);
  if (word_end - *s == 3 && memcmp(*s, "opt", 3) == 0) {
    *s = eat_whitespace_eos_no_nl(word_end, eol);
    word_end = find_whitespace_eos(*s, eol);
  } else if (*s == eos) {
    return token_error(area, tok, "Unexpected EOF");
  }

  obj_syntax os = NO_OBJ;
  const char *kw = nullptr;
  if (read_line(area, tok, *s, word_end, eol, table, &os, &kw)->tp == ERR_)
    return tok;

  *s = eol;
  const char *next = eat_whitespace_eos(eol, eos);
  if (!starts_with(next, eos, BEGIN_TAG))
    return check_object(area, tok, os, kw);
  // The keyword may live in the arena: keep it across an error rewrite.
  const char *type = nullptr;
  const char *obj_pos = next;
  const char *err = read_object(area, tok, &obj_pos, eos, os, &type);
  if (err && !*err)
    return token_error(area, tok, "Malformed object: mismatched end tag %s",
                       type);
  if (err)
    return token_error(area, tok, "%s", err);
  *s = obj_pos;
  return check_object(area, tok, os, kw);
}

void token_clear(directory_token_t *tok) {
  if (tok && tok->key)
    crypto_pk_free(tok->key);
}
