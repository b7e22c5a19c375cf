// Splitting a string into pieces at a separator or at runs of blanks.
#include "lib/smartlist_core/smartlist_split.h"

#include <cstring>

#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/util_string.h"

namespace {

bool is_blank_or_tab(char c) { return c == ' ' || c == '\t'; }

// End of the piece that starts at CP.
const char *piece_end(const char *cp, const char *sep, bool last_piece) {
  if (last_piece)
    return cp + strlen(cp);
  if (sep) {
    const char *hit = strstr(cp, sep);
    return hit ? hit : cp + strlen(cp);
  }
  const char *end = cp;
  while (*end && !is_blank_or_tab(*end))
    ++end;
  return end;
}

// Start of the next piece after a piece ending at END, or NULL at the end
// of the string.
const char *next_start(const char *end, const char *sep) {
  if (!*end)
    return nullptr;
  if (sep)
    return end + strlen(sep);
  ++end;
  while (is_blank_or_tab(*end))
    ++end;
  return end;
}

}  // namespace

int smartlist_split_string(smartlist_t *sl, const char *str, const char *sep,
                           int flags, int max) {
  raw_assert(sl);
  raw_assert(str);
  const bool trim = flags & SPLIT_TRIM_SPACE;
  int n = 0;
  const char *cp = str;
  while (cp) {
    if (trim) {
      while (vek_isspace(*cp))
        ++cp;
    }
    const char *end = piece_end(cp, sep, max > 0 && n == max - 1);
    const char *next = next_start(end, sep);
    if (trim) {
      while (end > cp && vek_isspace(end[-1]))
        --end;
    }
    if (end != cp || !(flags & SPLIT_DROP_EMPTY)) {
      char *piece = vek_strndup(cp, static_cast<size_t>(end - cp));
      if (flags & SPLIT_REMOVE_SPACES)
        vek_strstrip(piece, " ");
      smartlist_add(sl, piece);
      ++n;
    }
    cp = next;
  }
  return n;
}
