// Parsing configuration text into config_line_t lists.
//
// A line is a key, blanks, and a value that runs to the end of the line.
// "#" starts a comment; a value may be C-style quoted; an unquoted value
// continues onto the next line after a backslash at the end of a line.
#include <string.h>

#include "lib/encoding/confline.h"
#include "lib/encoding/confline_internal.h"
#include "lib/encoding/cstring.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"

namespace {

// Text at this recursion level or deeper is refused, so at most
// MAX_INCLUDE_RECURSION_LEVEL - 2 levels of nested inclusion can be used.
constexpr int MAX_INCLUDE_RECURSION_LEVEL = 32;

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}
bool is_continuation(const char *cp) {
  return cp[0] == '\\' && cp[1] == '\n';
}

// Steps over a "#" comment up to (not past) its newline.
const char *skip_comment(const char *cp) {
  while (*cp && *cp != '\n')
    ++cp;
  return cp;
}

// A backslash-newline before a key continues nothing: it is skipped like
// space, so that a key is never empty.
const char *skip_space_and_comments(const char *cp) {
  while (true) {
    while (vek_isspace(*cp) || is_continuation(cp))
      cp += is_continuation(cp) ? 2 : 1;
    if (*cp != '#')
      return cp;
    cp = skip_comment(cp);
  }
}

// After the closing quote: blanks, an optional CR, then the end, a comment
// or a newline. NULL (with *err_out set) for anything else. The newline of
// a CRLF is left for the caller to step over like any other line end, so
// the line after it is parsed rather than taken for excess data.
const char *finish_quoted_value(const char *cp, const char **err_out) {
  while (is_blank(*cp))
    ++cp;
  if (*cp == '\r')
    ++cp;
  if (*cp && *cp != '#' && *cp != '\n') {
    *err_out = "Excess data after quoted string";
    return nullptr;
  }
  return cp;
}

// Removes comments and backslash-newline pairs from a continued value.
void clean_continued_value(char *value) {
  char *out = value;
  for (const char *in = value; *in;) {
    if (*in == '#') {
      in = skip_comment(in);
      if (*in == '\n')
        ++in;
    } else if (is_continuation(in)) {
      in += 2;
    } else {
      *out++ = *in++;
    }
  }
  *out = '\0';
}

// Reads an unquoted value at cp into a new *value_out; returns the end of
// the scanned range (a newline, "#" or the end of the text).
const char *parse_unquoted_value(const char *cp, char **value_out) {
  const char *start = cp;
  bool continuation = false;
  while (*cp && *cp != '\n' && (*cp != '#' || continuation)) {
    if (is_continuation(cp)) {
      continuation = true;
      cp += 2;
    } else if (*cp == '#') {
      cp = skip_comment(cp);
      if (*cp == '\n')
        ++cp;
    } else {
      ++cp;
    }
  }
  const char *end = cp;
  while (end > start && vek_isspace(end[-1]))
    --end;
  *value_out = vek_strndup(start, static_cast<size_t>(end - start));
  if (continuation)
    clean_continued_value(*value_out);
  return cp;
}

}  // namespace

const char *parse_config_line_from_str_verbose(const char *line, char **key_out,
                                               char **value_out,
                                               const char **err_out) {
  vek_assert(key_out);
  vek_assert(value_out);
  *key_out = *value_out = nullptr;
  const char *ignored_err = nullptr;
  if (!err_out)
    err_out = &ignored_err;

  line = skip_space_and_comments(line);
  if (!*line)
    return line;
  const char *key = line;
  while (*line && !vek_isspace(*line) && *line != '#' && !is_continuation(line))
    ++line;
  *key_out = vek_strndup(key, static_cast<size_t>(line - key));
  while (is_blank(*line))
    ++line;

  if (*line == '"') {
    line = unescape_string(line, value_out, nullptr);
    if (!line)
      *err_out = "Invalid escape sequence in quoted string";
    else
      line = finish_quoted_value(line, err_out);
    if (!line) {
      vek_free(*key_out);
      vek_free(*value_out);
      return nullptr;
    }
  } else {
    line = parse_unquoted_value(line, value_out);
  }

  if (*line == '\n')
    ++line;
  if (*line == '#')
    line = skip_comment(line);
  while (vek_isspace(*line))
    ++line;
  return line;
}

namespace {

// Strips a "+" or "/" prefix from key (extended mode) and returns the
// line's command; a cleared key's value becomes empty.
unsigned take_command_prefix(char *key, char **value) {
  if (key[0] == '+') {
    memmove(key, key + 1, strlen(key));
    return CONFIG_LINE_APPEND;
  }
  if (key[0] == '/') {
    memmove(key, key + 1, strlen(key));
    vek_free(*value);
    *value = vek_strdup("");
    return CONFIG_LINE_CLEAR;
  }
  return CONFIG_LINE_NORMAL;
}

// Expands "%include value" and splices its lines into *out. -1 on failure.
int splice_include(const char *value, const config_parse_ctx_t &ctx,
                   line_list_builder *out) {
  log_notice(LD_CONFIG,
             "Processing configuration path \"%s\" at recursion level %d.",
             value, ctx.recursion_level);
  config_line_t *included = nullptr, *included_last = nullptr;
  if (config_process_include(value, ctx.recursion_level, ctx.extended,
                             &included, &included_last, ctx.opened) < 0) {
    log_warn(LD_CONFIG,
             "Error reading included configuration file or directory: "
             "\"%s\".",
             value);
    return -1;
  }
  out->splice(included, included_last);
  return 0;
}

}  // namespace

int config_get_lines_aux(const char *string, const config_parse_ctx_t &ctx,
                         config_line_t **result, config_line_t **last,
                         bool *used_include) {
  *result = nullptr;
  if (ctx.recursion_level >= MAX_INCLUDE_RECURSION_LEVEL) {
    log_warn(LD_CONFIG,
             "Error while parsing configuration: more than %d nested "
             "%%includes.",
             MAX_INCLUDE_RECURSION_LEVEL - 1);
    return -1;
  }
  line_list_builder list;
  bool include_seen = false;
  while (*string) {
    char *k = nullptr, *v = nullptr;
    const char *err = nullptr;
    string = parse_config_line_from_str_verbose(string, &k, &v, &err);
    if (!string) {
      log_warn(LD_CONFIG, "Error while parsing configuration: %s",
               err ? err : "<unknown>");
      config_free_lines(list.head);
      return -1;
    }
    if (!k)
      break;  // only space and comments were left
    unsigned command =
        ctx.extended ? take_command_prefix(k, &v) : CONFIG_LINE_NORMAL;
    int r = 0;
    if (ctx.allow_include && !strcmp(k, "%include")) {
      include_seen = true;
      r = splice_include(v, ctx, &list);
    } else {
      auto *line = vek_new_zero<config_line_t>();
      line->key = k;
      line->value = v;
      line->command = command;
      k = v = nullptr;
      list.splice(line, line);
    }
    vek_free(k);
    vek_free(v);
    if (r < 0) {
      config_free_lines(list.head);
      return -1;
    }
  }
  *result = list.head;
  if (last)
    *last = list.last;
  if (used_include)
    *used_include = include_seen;
  return 0;
}

int config_get_lines(const char *string, config_line_t **result, int extended) {
  config_parse_ctx_t ctx = {1, extended != 0, false, nullptr};
  return config_get_lines_aux(string, ctx, result, nullptr, nullptr);
}

int config_get_lines_include(const char *string, config_line_t **result,
                             int extended, int *has_include,
                             smartlist_t *opened_lst) {
  config_parse_ctx_t ctx = {1, extended != 0, true, opened_lst};
  bool used = false;
  int r = config_get_lines_aux(string, ctx, result, nullptr, &used);
  if (r == 0 && has_include)
    *has_include = used;
  return r;
}
