// The recommended-version lists of a vote: configuration lines of
// comma-separated versions made into one sorted, de-duplicated list.
#include <cstring>

#include "core/or/versions/versions.h"
#include "feature/dirauth/dirvote.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"

char *format_recommended_version_list(const config_line_t *ln, int warn) {
  smartlist_t *versions = smartlist_new();
  for (; ln; ln = ln->next)
    smartlist_split_string(versions, ln->value, ",",
                           SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  // Items written with spaces instead of commas are split at the spaces.
  smartlist_t *items = smartlist_new();
  for (char *v : smartlist_items<char>(versions)) {
    if (!strchr(v, ' ')) {
      smartlist_add(items, v);
      continue;
    }
    if (warn)
      log_warn(LD_DIRSERV,
               "Unexpected space in versions list member %s. (These are "
               "supposed to be comma-separated; I'll pretend you used commas "
               "instead.)",
               escaped(v));
    smartlist_split_string(items, v, " ", SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY,
                           0);
    vek_free(v);
  }
  smartlist_free(versions);
  if (warn) {
    for (const char *v : smartlist_items<const char>(items)) {
      vek_version_t parsed;
      if (vek_version_parse(v, &parsed) < 0)
        log_warn(LD_DIRSERV,
                 "Recommended version %s does not look valid.  (I'll include "
                 "it anyway, since you told me to.)",
                 escaped(v));
    }
  }
  sort_version_list(items, 1);
  char *joined = smartlist_join_strings(items, ",", 0, nullptr);
  smartlist_free_all(items);
  return joined;
}
