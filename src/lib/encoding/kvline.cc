// Encoding and parsing key-value lines.
#include "lib/encoding/kvline.h"

#include <string.h>

#include <string>
#include <string_view>

#include "lib/encoding/cstring.h"
#include "lib/encoding/qstring.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

namespace {

// The assertions below spell the flag bits out so that their reports read
// the same whatever the constants are called.
static_assert(KVLINE_QUOTED == (1u << 0) && KVLINE_OMIT_KEYS == (1u << 1) &&
              KVLINE_OMIT_VALS == (1u << 2) && KVLINE_QSTRING == (1u << 3) &&
              KVLINE_RAW == (1u << 4));

// Blanks, tabs, carriage returns, vertical tabs and newlines separate items.
constexpr const char *ITEM_SPACE = " \t\r\v\n";

bool needs_quoting(char c) {
  return !vek_isprint(c) || vek_isspace(c) || c == '"' || c == '\'';
}

bool str_needs_quoting(const char *s) {
  for (; *s; ++s) {
    if (needs_quoting(*s))
      return true;
  }
  return false;
}

bool line_has_no_key(const config_line_t *line) {
  return !line->key || !*line->key;
}

// A keyless value that is empty or holds "=" could not be read back bare.
bool keyless_value_needs_quoting(const char *value) {
  return !*value || strchr(value, '=');
}

bool kvline_can_encode_lines(const config_line_t *line, unsigned flags) {
  const bool may_quote = flags & (KVLINE_QUOTED | KVLINE_RAW);
  for (; line; line = line->next) {
    if (line_has_no_key(line)) {
      if (!(flags & KVLINE_OMIT_KEYS))
        return false;
      if (keyless_value_needs_quoting(line->value) && !may_quote)
        return false;
    } else if (strchr(line->key, '=') || str_needs_quoting(line->key)) {
      return false;
    }
    if (str_needs_quoting(line->value) && !may_quote)
      return false;
  }
  return true;
}

void encode_item(const config_line_t *line, unsigned flags, std::string *out) {
  const bool keyless = line_has_no_key(line);
  if (!keyless) {
    *out += line->key;
    if ((flags & KVLINE_OMIT_VALS) && !*line->value)
      return;
    *out += '=';
  }
  bool quote = str_needs_quoting(line->value) ||
               (keyless && keyless_value_needs_quoting(line->value));
  if (quote && !(flags & KVLINE_RAW)) {
    char *esc = esc_for_log(line->value);
    *out += esc;
    vek_free(esc);
  } else {
    *out += line->value;
  }
}

// Decodes the quoted value at *cpp into *value and advances *cpp past it.
bool parse_quoted_value(const char **cpp, unsigned flags, std::string *value) {
  if (!(flags & (KVLINE_QUOTED | KVLINE_QSTRING)))
    return false;
  char *decoded = nullptr;
  size_t len = 0;
  const char *end = (flags & KVLINE_QUOTED)
                        ? unescape_string(*cpp, &decoded, &len)
                        : decode_qstring(*cpp, strlen(*cpp), &decoded, &len);
  if (!end)
    return false;
  // A NUL inside a value could not survive as a C string.
  bool ok = !memchr(decoded, '\0', len);
  if (ok)
    value->assign(decoded, len);
  vek_free(decoded);
  *cpp = end;
  return ok;
}

// Parses the item at *cpp (not at whitespace or the end) into key and value.
bool parse_item(const char **cpp, unsigned flags, std::string *key,
                std::string *value) {
  const char *cp = *cpp;
  if (*cp == '"')
    return parse_quoted_value(cpp, flags, value);  // keyless
  size_t wlen = strcspn(cp, " \t\r\v\n=");
  std::string_view word(cp, wlen);
  cp += wlen;
  if (*cp == '=') {
    if (word.empty())
      return false;
    key->assign(word);
    ++cp;
    if (*cp == '"') {
      *cpp = cp;
      return parse_quoted_value(cpp, flags, value);
    }
    size_t vlen = strcspn(cp, ITEM_SPACE);
    value->assign(cp, vlen);
    *cpp = cp + vlen;
    return true;
  }
  if (flags & KVLINE_OMIT_VALS)
    key->assign(word);
  else if (flags & KVLINE_OMIT_KEYS)
    value->assign(word);
  else
    return false;
  *cpp = cp;
  return true;
}

// Appends every item of cp to *out. False on a parse failure.
bool parse_items(const char *cp, unsigned flags, config_line_t **out) {
  config_line_t **next = out;
  const char *cplast = nullptr;
  while (true) {
    cp += strspn(cp, ITEM_SPACE);
    if (BUG(cp == cplast))
      return false;
    cplast = cp;
    if (!*cp)
      return true;
    std::string key, value;
    if (!parse_item(&cp, flags, &key, &value))
      return false;
    config_line_append(next, key.c_str(), value.c_str());
    next = &(*next)->next;
  }
}

}  // namespace

char *kvline_encode(const config_line_t *line, unsigned flags) {
  // clang-format off
  vek_assert((flags & ((1u<<1)|(1u<<2))) != ((1u<<1)|(1u<<2)));
  vek_assert(! (flags & (1u<<3)));
  vek_assert((flags & ((1u<<0)|(1u<<4))) != ((1u<<0)|(1u<<4)));
  // clang-format on
  if (!kvline_can_encode_lines(line, flags))
    return nullptr;
  std::string out;
  for (; line; line = line->next) {
    encode_item(line, flags, &out);
    if (line->next)
      out += ' ';
  }
  return vek_strdup(out.c_str());
}

config_line_t *kvline_parse(const char *line, unsigned flags) {
  // clang-format off
  vek_assert((flags & ((1u<<1)|(1u<<2))) != ((1u<<1)|(1u<<2)));
  vek_assert(!(flags & (1u<<4)));
  // clang-format on
  config_line_t *result = nullptr;
  bool ok = parse_items(line, flags, &result);
  // Control-protocol lines are taken as they come; others must read back
  // the same when encoded.
  if (ok && !(flags & KVLINE_QSTRING))
    ok = kvline_can_encode_lines(result, flags);
  if (!ok)
    config_free_lines(result);
  return result;
}
