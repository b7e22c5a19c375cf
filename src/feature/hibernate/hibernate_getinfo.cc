// GETINFO accounting/...
#include <algorithm>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "lib/string/printf.h"

namespace {

uint64_t left_of(uint64_t max, uint64_t used) {
  return used >= max ? 0 : max - used;
}

char *pair(uint64_t a, uint64_t b) {
  char *out = nullptr;
  vek_asprintf(&out, "%lu %lu", (unsigned long)a, (unsigned long)b);
  return out;
}

char *iso_time(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return vek_strdup(buf);
}

}  // namespace

int getinfo_helper_accounting(control_connection_t *, const char *question,
                              char **answer, const char **) {
  const or_options_t *options = get_options();
  const accounting_vars_t &v = accounting_vars();
  const uint64_t max = options->AccountingMax;
  const uint64_t in = v.bytes_read_in_interval;
  const uint64_t out = v.bytes_written_in_interval;
  if (!strcmp(question, "accounting/enabled")) {
    *answer = vek_strdup(accounting_is_enabled(options) ? "1" : "0");
  } else if (!strcmp(question, "accounting/hibernating")) {
    std::string name = hibernate_state_name();
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(tolower(c)); });
    *answer = vek_strdup(name.c_str());
  } else if (!strcmp(question, "accounting/bytes")) {
    *answer = pair(in, out);
  } else if (!strcmp(question, "accounting/bytes-left")) {
    switch (options->AccountingRule_) {
      case ACCT_RULE_SUM:
        *answer = pair(left_of(max, in + out), left_of(max, in + out));
        break;
      case ACCT_RULE_IN:
        *answer = pair(left_of(max, in), max);
        break;
      case ACCT_RULE_OUT:
        *answer = pair(max, left_of(max, out));
        break;
      default:
        *answer = pair(left_of(max, in), left_of(max, out));
        break;
    }
  } else if (!strcmp(question, "accounting/interval-start")) {
    *answer = iso_time(v.interval_start);
  } else if (!strcmp(question, "accounting/interval-wake")) {
    *answer = iso_time(v.interval_wake);
  } else if (!strcmp(question, "accounting/interval-end")) {
    *answer = iso_time(v.interval_end);
  }
  return 0;
}
