// List operations beyond the core: strings, searches, equality, set-like
// operations, joining, reversing and formatted appends.
#include "lib/container/smartlist.h"

#include <cstring>
#include <strings.h>

#include "lib/ctime/di_ops.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

// Only opens and closes the argument list; smartlist_add_vasprintf does the formatting and the
// append.
void smartlist_add_asprintf(smartlist_t *sl, const char *pattern, ...) {
  va_list ap;
  va_start(ap, pattern);
  smartlist_add_vasprintf(sl, pattern, ap);
  va_end(ap);
}

void smartlist_add_vasprintf(smartlist_t *sl, const char *pattern,
                             va_list args) {
  char *str = nullptr;
  vek_vasprintf(&str, pattern, args);
  // Checked before the append, so a failed format cannot leave a NULL entry in the list.
  vek_assert(str != nullptr);
  smartlist_add(sl, str);
}

void smartlist_reverse(smartlist_t *sl) {
  vek_assert(sl);
  // The indices meet in the middle: five elements swap 0 with 4 and 1 with 3, and slot 2 stays. An
  // empty list starts with j at -1, so nothing runs.
  for (int i = 0, j = sl->num_used - 1; i < j; ++i, --j) {
    void *tmp = sl->list[i];
    sl->list[i] = sl->list[j];
    sl->list[j] = tmp;
  }
}

void smartlist_string_remove(smartlist_t *sl, const char *s) {
  vek_assert(sl);
  vek_assert(s);
  // Returning true asks for the slot to be dropped, so the string is freed just before. S must not
  // be one of the list's own strings, because later comparisons still read it.
  smartlist_del_if<char>(sl, [s](char *elt) {
    if (strcmp(elt, s))
      return false;
    vek_free(elt);
    return true;
  });
}

namespace {

// Index of the first element for which MATCH holds, or -1; a NULL list
// holds nothing.
template <class T, class Match>
int find_first(const smartlist_t *sl, Match match) {
  if (!sl)
    return -1;
  for (int i = 0; i < sl->num_used; ++i) {
    if (match(static_cast<T *>(sl->list[i])))
      return i;
  }
  return -1;
}

// Equality of two lists element by element; the NULL rules of the string
// and int forms.
template <class T, class Eq>
int lists_eq(const smartlist_t *a, const smartlist_t *b, Eq eq) {
  if (!a || !b)
    return a == b;
  // Equal lengths let the loop below index both lists with one counter.
  if (a->num_used != b->num_used)
    return 0;
  for (int i = 0; i < a->num_used; ++i) {
    if (!eq(static_cast<const T *>(a->list[i]),
            static_cast<const T *>(b->list[i])))
      return 0;
  }
  return 1;
}

}  // namespace

int smartlist_contains_string(const smartlist_t *sl, const char *s) {
  return smartlist_string_pos(sl, s) >= 0;
}

int smartlist_contains_string_case(const smartlist_t *sl, const char *s) {
  return find_first<const char>(
             sl, [s](const char *e) { return !strcasecmp(e, s); }) >= 0;
}

int smartlist_string_pos(const smartlist_t *sl, const char *s) {
  return find_first<const char>(sl,
                                [s](const char *e) { return !strcmp(e, s); });
}

int smartlist_pos(const smartlist_t *sl, const void *element) {
  return find_first<const void>(
      sl, [element](const void *e) { return e == element; });
}

int smartlist_contains_int_as_string(const smartlist_t *sl, int num) {
  // Room for the longest 32-bit int, -2147483648, which takes 11 characters and a NUL. The match
  // is on text, so 7 does not find "07".
  char buf[32];
  vek_snprintf(buf, sizeof(buf), "%d", num);
  return smartlist_contains_string(sl, buf);
}

int smartlist_contains_digest(const smartlist_t *sl, const char *digest) {
  // Exactly 20 bytes are compared whatever they hold, so a zero byte ends nothing and elements
  // need no terminator.
  return find_first<const char>(sl, [digest](const char *e) {
           return vek_memeq(e, digest, 20);
         }) >= 0;
}

int smartlist_strings_eq(const smartlist_t *a, const smartlist_t *b) {
  return lists_eq<char>(
      a, b, [](const char *x, const char *y) { return !strcmp(x, y); });
}

int smartlist_ints_eq(const smartlist_t *a, const smartlist_t *b) {
  // Compares the numbers pointed to, so no element may be NULL, and equal values at different
  // addresses match, unlike in smartlist_ptrs_eq.
  return lists_eq<int>(a, b, [](const int *x, const int *y) { return *x == *y; });
}

int smartlist_ptrs_eq(const smartlist_t *a, const smartlist_t *b) {
  if (a == b)
    return 1;
  return lists_eq<void>(a, b,
                        [](const void *x, const void *y) { return x == y; });
}

int smartlist_overlap(const smartlist_t *a, const smartlist_t *b) {
  vek_assert(a);
  vek_assert(b);
  for (int i = 0; i < b->num_used; ++i) {
    if (smartlist_contains(a, b->list[i]))
      return 1;
  }
  return 0;
}

void smartlist_intersect(smartlist_t *a, const smartlist_t *b) {
  vek_assert(a);
  vek_assert(b);
  // Negated because the callback answers whether to delete: elements missing from B go.
  smartlist_del_if<void>(a,
                         [b](void *elt) { return !smartlist_contains(b, elt); });
}

void smartlist_subtract(smartlist_t *a, const smartlist_t *b) {
  vek_assert(a);
  vek_assert(b);
  for (int i = 0; i < b->num_used; ++i)
    smartlist_remove(a, b->list[i]);
}

char *smartlist_join_strings(const smartlist_t *sl, const char *join,
                             int terminate, size_t *len_out) {
  vek_assert(join);
  return smartlist_join_strings2(sl, join, strlen(join), terminate, len_out);
}

char *smartlist_join_strings2(const smartlist_t *sl, const char *join,
                              size_t join_len, int terminate,
                              size_t *len_out) {
  vek_assert(sl);
  vek_assert(join);
  const int n = sl->num_used;
  // Sizes the result before any copying. For "a" and "bc" joined by ", " with TERMINATE set it
  // reaches 2 + 1 + 2 + 2 = 7. An empty list gives one separator with TERMINATE, else an empty
  // string.
  size_t total = terminate ? join_len : 0;
  for (int i = 0; i < n; ++i) {
    total += strlen(static_cast<const char *>(sl->list[i]));
    if (i + 1 < n)
      total += join_len;
  }
  auto *result = static_cast<char *>(vek_malloc(total + 1));
  char *dst = result;
  for (int i = 0; i < n; ++i) {
    size_t len = strlen(static_cast<const char *>(sl->list[i]));
    memcpy(dst, sl->list[i], len);
    dst += len;
    if (i + 1 < n) {
      // Copied by length, so NULs inside the separator survive; a caller using such a separator
      // needs len_out, since strlen on the result would stop early.
      memcpy(dst, join, join_len);
      dst += join_len;
    }
  }
  if (terminate) {
    memcpy(dst, join, join_len);
    dst += join_len;
  }
  *dst = '\0';
  // Both passes must measure the same lengths, so the strings must not change in between.
  vek_assert(static_cast<size_t>(dst - result) == total);
  if (len_out)
    *len_out = total;
  return result;
}
