// GETINFO accounting/...
#include <cstring>

#include "app/config/config.h"
#include "feature/hibernate/hibernate.h"
#include "lib/malloc/malloc.h"

// Answers whether accounting is enabled and whether the process hibernates, each as a newly
// allocated string; other questions leave the answer untouched and still return 0.
int getinfo_helper_accounting(control_connection_t *, const char *question,
                              char **answer, const char **) {
  if (!strcmp(question, "accounting/enabled"))
    *answer = vek_strdup(accounting_is_enabled(get_options()) ? "1" : "0");
  else if (!strcmp(question, "accounting/hibernating"))
    *answer = vek_strdup(we_are_hibernating() ? "hibernating" : "awake");
  return 0;
}
