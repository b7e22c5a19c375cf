// The version record: parsing, comparing and sorting version strings.
#include "core/or/versions/versions.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/or/versions/version_text.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/compat_ctype.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// Longest hex text of a "(git-...)" suffix: the 20-byte digest.
constexpr size_t MAX_GIT_HEX_LEN = 2 * sizeof(vek_version_t::git_digest);

// Reads the number (0..2147483647) at *S, which must start with a digit.
bool take_number(const char **s, int32_t *out) {
  if (!vek_isdigit(**s))
    return false;
  int ok = 0;
  char *next = nullptr;
  const uint64_t value = vek_parse_uint64(*s, 10, 0, INT32_MAX, &ok, &next);
  if (!ok)
    return false;
  *out = static_cast<int32_t>(value);
  *s = next;
  return true;
}

// Whether the numbers end at *S: at the end of the text, or at a '-' that
// starts the status tag (skipped).
bool numbers_end(const char **s) {
  if (**s == '-')
    ++*s;
  else if (**s != '\0')
    return false;
  return true;
}

// Reads the separator before the patch level: '.', "rc" or "pre".
bool take_patch_separator(const char **s, vek_version_t *out) {
  if (!strcmpstart(*s, "rc")) {
    out->status = VER_RC;
    *s += 2;
  } else if (!strcmpstart(*s, "pre")) {
    out->status = VER_PRE;
    *s += 3;
  } else if (**s == '.') {
    ++*s;
  } else {
    return false;
  }
  return true;
}

// Reads the numbers: MAJOR.MINOR, then optionally .MICRO, then optionally
// .PATCH, rcPATCH or prePATCH and one '-' or '.'. Leaves *S at the status
// tag.
bool take_numbers(const char **s, vek_version_t *out) {
  if (!take_number(s, &out->major) || **s != '.')
    return false;
  ++*s;
  if (!take_number(s, &out->minor))
    return false;
  if (numbers_end(s))
    return true;
  if (**s != '.')
    return false;
  ++*s;
  if (!take_number(s, &out->micro))
    return false;
  if (numbers_end(s))
    return true;
  if (!take_patch_separator(s, out) || !take_number(s, &out->patchlevel))
    return false;
  if (**s == '-' || **s == '.')
    ++*s;
  return true;
}

// Decodes the hex between "(git-" and ')' at S (which starts with "(git-").
bool take_git_digest(const char *s, vek_version_t *out) {
  const char *hex = s + strlen("(git-");
  const char *close = strchr(hex, ')');
  if (!close)
    return false;
  const size_t hex_len = static_cast<size_t>(close - hex);
  if (hex_len == 0 || hex_len % 2 || hex_len > MAX_GIT_HEX_LEN)
    return false;
  if (base16_decode(out->git_digest, sizeof(out->git_digest), hex,
                    hex_len) != static_cast<int>(hex_len / 2))
    return false;
  out->git_digest_len = static_cast<int32_t>(hex_len / 2);
  return true;
}

// The status tag up to the next space (cut to 31 characters), then an
// optional revision or git suffix; other trailing text is ignored.
bool take_tag_and_suffix(const char *s, vek_version_t *out) {
  const char *end = version_find_space(s);
  const size_t len = std::min(static_cast<size_t>(end - s),
                              sizeof(out->status_tag) - 1);
  memcpy(out->status_tag, s, len);
  out->status_tag[len] = '\0';
  s = version_skip_space(end);
  if (!strcmpstart(s, "(r")) {
    // strtol takes any number; a revision beyond 32 bits is held at the
    // nearest bound rather than wrapped, so it keeps its place in the order.
    const long revision = strtol(s + 2, nullptr, 10);
    out->revision = static_cast<int32_t>(
        std::clamp<long>(revision, INT32_MIN, INT32_MAX));
    return true;
  }
  if (!strcmpstart(s, "(git-"))
    return take_git_digest(s, out);
  return true;
}

// -1, 0 or 1 by the numeric order of A and B. Fields are compared by value,
// never by the sign of their difference, which can overflow (revisions may
// be far apart or negative).
template <class T>
int numeric_order(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_version_strings(const void **a, const void **b) {
  const char *s1 = static_cast<const char *>(*a);
  const char *s2 = static_cast<const char *>(*b);
  vek_version_t v1;
  vek_version_t v2;
  const bool ok1 = vek_version_parse(s1, &v1) == 0;
  const bool ok2 = vek_version_parse(s2, &v2) == 0;
  if (ok1 && ok2)
    return vek_version_compare(&v1, &v2);
  if (ok1 || ok2)
    return ok1 ? -1 : 1;
  return strcmp(s1, s2);
}

}  // namespace

int vek_version_parse(const char *text, vek_version_t *out) {
  vek_assert(text);
  vek_assert(out);
  memset(out, 0, sizeof(*out));
  out->status = VER_RELEASE;
  const char *s = text;
  if (!strcasecmpstart(s, "Vek "))
    s += strlen("Vek ");
  if (!take_numbers(&s, out) || !take_tag_and_suffix(s, out))
    return -1;
  return 0;
}

int vek_version_compare(const vek_version_t *a, const vek_version_t *b) {
  vek_assert(a);
  vek_assert(b);
  for (int32_t vek_version_t::*field :
       {&vek_version_t::major, &vek_version_t::minor, &vek_version_t::micro}) {
    if (int order = numeric_order(a->*field, b->*field))
      return order;
  }
  if (int order = numeric_order(a->status, b->status))
    return order;
  if (int order = numeric_order(a->patchlevel, b->patchlevel))
    return order;
  if (int order = strcmp(a->status_tag, b->status_tag))
    return order;
  if (int order = numeric_order(a->revision, b->revision))
    return order;
  if (int order = numeric_order(a->git_digest_len, b->git_digest_len))
    return order;
  if (a->git_digest_len)
    return memcmp(a->git_digest, b->git_digest, a->git_digest_len);
  return 0;
}

int vek_version_same_series(const vek_version_t *a, const vek_version_t *b) {
  vek_assert(a);
  vek_assert(b);
  return a->major == b->major && a->minor == b->minor &&
         a->micro == b->micro;
}

void sort_version_list(smartlist_t *versions, int remove_duplicates) {
  smartlist_sort(versions, compare_version_strings);
  if (remove_duplicates)
    smartlist_uniq(versions, compare_version_strings, vek_free_);
}
