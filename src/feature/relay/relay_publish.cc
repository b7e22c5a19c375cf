/*
 * Folds the option's elements into one bit set: each element maps to its kind bits and the results
 * are ORed, so order and duplicates do not change the union. The caller's output gets the union
 * only after the whole list has been read.
 */
#include "feature/relay/relay_publish.h"

#include <cstring>
#include <strings.h>

#include "lib/smartlist_core/smartlist_core.h"

namespace {

// The kinds one element adds, or -1 when the element is unknown.
int kinds_of_element(const char *value, bool bridge_relay) {
  if (!strcmp(value, "1"))
    return bridge_relay ? BRIDGE_DIRINFO : V3_DIRINFO;
  if (!strcasecmp(value, "v3"))
    return V3_DIRINFO;
  if (!strcasecmp(value, "bridge"))
    return BRIDGE_DIRINFO;
  // These words are accepted rather than unknown, so a list holding them still parses.
  constexpr const char *no_effect[] = {"", "0", "v1", "v2", "hidserv"};
  for (const char *word : no_effect) {
    if (!strcasecmp(value, word))
      return NO_DIRINFO;
  }
  return -1;
}

}  // namespace

int relay_parse_publish_kinds(const smartlist_t *values, bool bridge_relay,
                              dirinfo_type_t *kinds_out) {
  unsigned kinds = NO_DIRINFO;
  *kinds_out = NO_DIRINFO;
  const int n = values ? smartlist_len(values) : 0;
  for (int i = 0; i < n; ++i) {
    const int k = kinds_of_element(
        static_cast<const char *>(smartlist_get(values, i)), bridge_relay);
    if (k < 0)
      return -1;
    kinds |= unsigned(k);
  }
  *kinds_out = dirinfo_type_t(kinds);
  return 0;
}
