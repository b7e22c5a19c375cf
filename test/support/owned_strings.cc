/*
 * Copies each string and frees the original at once; the list functions go through take, so a null
 * element also becomes "<null>".
 */
#include "support/owned_strings.h"

#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"

std::string take(char *s) {
  if (!s)
    return "<null>";
  std::string out(s);
  vek_free(s);
  return out;
}

std::vector<std::string> take_items(smartlist_t *sl) {
  std::vector<std::string> out;
  for (char *s : smartlist_items<char>(sl))
    out.push_back(take(s));
  // The elements are already freed, so their dangling pointers must go.
  smartlist_clear(sl);
  return out;
}

std::vector<std::string> take_list(smartlist_t *sl) {
  if (!sl)
    return {"<null>"};
  std::vector<std::string> out = take_items(sl);
  smartlist_free(sl);
  return out;
}
