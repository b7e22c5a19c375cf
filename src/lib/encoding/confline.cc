// Operations on config_line_t lists.
#include "lib/encoding/confline.h"

#include <string.h>

#include <string>

#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_string.h"
#include "lib/string/util_string.h"

namespace {

// Zeroed memory leaves next null and command at CONFIG_LINE_NORMAL, so callers only have to link
// the line in.
config_line_t *config_line_new(const char *key, const char *val) {
  auto *line = vek_new_zero<config_line_t>();
  line->key = vek_strdup(key);
  line->value = vek_strdup(val);
  return line;
}

// Whether KEY and VALUE, written bare and followed by another line, parse
// back to themselves and leave that line alone.
bool reads_back_bare(const char *key, const char *value) {
  // The following line exposes a value that swallows its successor: value "a\" would parse as
  // "aNext line" and leave nothing in rest, so the comparison fails.
  static const char next_line[] = "Next line\n";
  std::string text = key;
  if (*value)
    text = text + ' ' + value;
  text = text + '\n' + next_line;
  char *k = nullptr, *v = nullptr;
  const char *rest =
      parse_config_line_from_str_verbose(text.c_str(), &k, &v, nullptr);
  const bool same = rest && !strcmp(rest, next_line) && k && !strcmp(k, key) &&
                    v && !strcmp(v, value);
  vek_free(k);
  vek_free(v);
  return same;
}

}  // namespace

bool config_line_needs_quoting(const char *key, const char *value) {
  if (value[0] == '"')
    return true;
  // The parser would cut a bare value at "#". Tabs count as below 32, so they force quoting even
  // where the parser would keep them.
  for (const char *cp = value; *cp; ++cp) {
    const unsigned char c = static_cast<unsigned char>(*cp);
    if (c == '#' || c < 32 || c > 126)
      return true;
  }
  return !reads_back_bare(key, value);
}

void config_line_append(config_line_t **lst, const char *key, const char *val) {
  vek_assert(lst);
  // lst ends up at the null link itself, the caller's head or the last next field, so an empty
  // list needs no special case. Each call walks the whole list.
  while (*lst)
    lst = &(*lst)->next;
  *lst = config_line_new(key, val);
}

void config_line_prepend(config_line_t **lst, const char *key,
                         const char *val) {
  vek_assert(lst);
  config_line_t *line = config_line_new(key, val);
  // The new line takes over the old list, in constant time whatever its length.
  line->next = *lst;
  *lst = line;
}

// The result points into the list and stays owned by it, so it must not be used after the list is
// freed.
const config_line_t *config_line_find(const config_line_t *lines,
                                      const char *key) {
  for (const config_line_t *cl = lines; cl; cl = cl->next) {
    if (!strcmp(cl->key, key))
      return cl;
  }
  return nullptr;
}

const config_line_t *config_line_find_case(const config_line_t *lines,
                                           const char *key) {
  for (const config_line_t *cl = lines; cl; cl = cl->next) {
    if (!strcasecmp(cl->key, key))
      return cl;
  }
  return nullptr;
}

int config_count_key(const config_line_t *a, const char *key) {
  int n = 0;
  for (; a; a = a->next) {
    if (!strcasecmp(a->key, key))
      ++n;
  }
  return n;
}

// The command and fragile fields are not compared, so "+Key" and "Key" lines with the same value
// count as equal once parsed in extended mode.
int config_lines_eq(const config_line_t *a, const config_line_t *b) {
  for (; a && b; a = a->next, b = b->next) {
    if (strcasecmp(a->key, b->key) || strcmp(a->value, b->value))
      return 0;
  }
  // Both must run out together; 2 lines against 3 leaves b non-null and returns 0.
  return !a && !b;
}

config_line_t *config_lines_dup(const config_line_t *inp) {
  return config_lines_dup_and_filter(inp, nullptr);
}

config_line_t *config_lines_dup_and_filter(const config_line_t *inp,
                                           const char *key_prefix) {
  config_line_t *result = nullptr;
  // next_out is the link the next copy goes into, which keeps the input order without rewalking
  // the result.
  config_line_t **next_out = &result;
  for (; inp; inp = inp->next) {
    if (key_prefix && strcasecmpstart(inp->key, key_prefix))
      continue;
    *next_out = config_line_new(inp->key, inp->value);
    next_out = &(*next_out)->next;
  }
  return result;
}

config_line_t *config_lines_partition(config_line_t *inp, const char *header) {
  if (BUG(inp == NULL))
    return nullptr;
  if (BUG(strcasecmp(inp->key, header)))
    return nullptr;
  config_line_t *last = inp;
  // The search starts at the second line because the first is known to match. Keys A, B, A, C with
  // header A leave A, B in inp and return A, C, which can be partitioned again. The two lists must
  // then be freed separately.
  while (last->next && strcasecmp(last->next->key, header))
    last = last->next;
  config_line_t *rest = last->next;
  last->next = nullptr;
  return rest;
}

void config_free_lines_(config_line_t *front) {
  while (front) {
    // next has to be read before its line is freed. Looping rather than recursing keeps stack use
    // constant for long lists.
    config_line_t *next = front->next;
    vek_free(front->key);
    vek_free(front->value);
    vek_free(front);
    front = next;
  }
}
