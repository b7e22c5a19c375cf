// GETINFO answers about the process itself: version, configuration text,
// names lists, addresses, traffic, process facts and the clock.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "feature/client/predict_ports.h"
#include "feature/control/control_events.h"
#include "feature/control/control_getinfo.h"
#include "feature/control/control_signal_names.h"
#include "feature/relay/relay_find_addr.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/version/vek_version.h"

namespace {

// Every documented row: "key[*] -- documentation\n", sorted.
char *list_getinfo_options(void) {
  std::vector<std::string> lines;
  for (const getinfo_item_t &row : getinfo_items()) {
    // A row without a description is left out of the listing.
    if (row.desc.empty())
      continue;
    std::string line(row.varname);
    if (row.is_prefix)
      line += "*";
    line += " -- ";
    line += row.desc;
    line += "\n";
    lines.push_back(std::move(line));
  }
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &line : lines)
    all += line;
  return getinfo_answer_copy(all);
}

// The names follow the order of the table, with one space between them and none at the ends.
char *event_names(void) {
  std::string names;
  for (const control_event_t &row : control_event_table) {
    if (!names.empty())
      names += " ";
    names += row.event_name;
  }
  return getinfo_answer_copy(names);
}

// Built like event_names, from the signal table.
char *signal_names(void) {
  std::string names;
  for (const control_signal_t &row : control_signal_table) {
    if (!names.empty())
      names += " ";
    names += row.signal_name;
  }
  return getinfo_answer_copy(names);
}

// The address of FAMILY this relay would publish, from what it knows.
int our_address(int family, char **answer, const char **errmsg) {
  vek_addr_t addr;
  // The search is limited to cached knowledge, so a failure means that no address is known at the
  // moment, not that none could be found.
  if (!relay_find_addr_to_publish(get_options(), family,
                                  RELAY_FIND_ADDR_CACHE_ONLY, &addr)) {
    *errmsg = "Address unknown";
    return -1;
  }
  *answer = vek_addr_to_str_dup(&addr);
  return 0;
}

int our_fingerprint(char **answer, const char **errmsg) {
  // The key is requested only in server mode. A client takes the null branch without that call,
  // and a missing key ends in the same error.
  crypto_pk_t *key =
      server_mode(get_options()) ? get_server_identity_key() : nullptr;
  if (!key) {
    *errmsg = "Not running in server mode";
    return -1;
  }
  // One byte more than FINGERPRINT_LEN leaves room for the NUL.
  char fp[FINGERPRINT_LEN + 1];
  if (crypto_pk_get_fingerprint(key, fp, 0) < 0) {
    *errmsg = "Internal error computing fingerprint";
    return -1;
  }
  *answer = vek_strdup(fp);
  return 0;
}

// getpwuid returns storage that a later call may overwrite, so the name is copied at once. A user
// id without a password entry yields null and answers with an empty string.
char *effective_user_name(void) {
  const struct passwd *pw = getpwuid(geteuid());
  return vek_strdup(pw && pw->pw_name ? pw->pw_name : "");
}

// The answers that are a number or a fixed word.
char *simple_answer(const char *question) {
  // Questions are compared whole, one after another, and the first match returns. The null at the
  // end tells the caller that nothing matched.
  if (!strcmp(question, "version"))
    return vek_strdup(get_version());
  if (!strcmp(question, "bw-event-cache"))
    return get_bw_samples();
  // The argument selects the file: 0 for the configuration file, 1 for the defaults file below.
  if (!strcmp(question, "config-file"))
    return vek_strdup(get_vekrc_fname(0));
  if (!strcmp(question, "config-defaults-file"))
    return vek_strdup(get_vekrc_fname(1));
  if (!strcmp(question, "config-text"))
    return options_dump(get_options(), OPTIONS_DUMP_MINIMAL);
  // The answer is the inverse of the flag: once IncludeSeen_ is set, it is "0".
  if (!strcmp(question, "config-can-saveconf"))
    return vek_strdup(get_options()->IncludeSeen_ ? "0" : "1");
  if (!strcmp(question, "info/names"))
    return list_getinfo_options();
  if (!strcmp(question, "events/names"))
    return event_names();
  if (!strcmp(question, "signal/names"))
    return signal_names();
  if (!strcmp(question, "features/names"))
    return vek_strdup("VERBOSE_NAMES EXTENDED_EVENTS");
  if (!strcmp(question, "dormant"))
    return vek_strdup(rep_hist_circbuilding_dormant(time(nullptr)) ? "1" : "0");
  if (!strcmp(question, "traffic/read"))
    return getinfo_answer_copy(std::to_string(get_bytes_read()));
  if (!strcmp(question, "traffic/written"))
    return getinfo_answer_copy(std::to_string(get_bytes_written()));
  if (!strcmp(question, "uptime"))
    return getinfo_answer_copy(std::to_string(get_uptime()));
  if (!strcmp(question, "process/pid"))
    return getinfo_answer_copy(std::to_string(getpid()));
  // This is the effective id, the same one effective_user_name looks up, so "process/uid" and
  // "process/user" agree even where the real id differs.
  if (!strcmp(question, "process/uid"))
    return getinfo_answer_copy(std::to_string(geteuid()));
  if (!strcmp(question, "process/user"))
    return effective_user_name();
  if (!strcmp(question, "process/descriptor-limit"))
    return getinfo_answer_copy(std::to_string(get_max_sockets()));
  if (!strcmp(question, "limits/max-mem-in-queues"))
    return getinfo_answer_copy(std::to_string(get_options()->MaxMemInQueues_));
  return nullptr;
}

}  // namespace

// The questions that can fail come first, because they need ERRMSG and a return of -1.
// simple_answer has no way to report an error: its null goes into ANSWER and the function still
// returns 0. Plain "address" means the same as "address/v4".
int getinfo_helper_misc(control_connection_t *, const char *question,
                        char **answer, const char **errmsg) {
  if (!strcmp(question, "fingerprint"))
    return our_fingerprint(answer, errmsg);
  if (!strcmp(question, "address") || !strcmp(question, "address/v4"))
    return our_address(AF_INET, answer, errmsg);
  if (!strcmp(question, "address/v6"))
    return our_address(AF_INET6, answer, errmsg);
  *answer = simple_answer(question);
  return 0;
}

int getinfo_helper_current_time(control_connection_t *, const char *question,
                                char **answer, const char **) {
  const bool utc = !strcmp(question, "current-time/utc");
  // Only the two exact questions are answered; another one leaves ANSWER untouched.
  if (!utc && strcmp(question, "current-time/local"))
    return 0;
  const time_t now = time(nullptr);
  struct tm tm_now;
  // The _r forms fill the local tm_now instead of a shared static one. They return null when the
  // time cannot be represented, and the question then stays unanswered.
  if (!(utc ? gmtime_r(&now, &tm_now) : localtime_r(&now, &tm_now)))
    return 0;
  char buf[64];
  // A four-digit year takes 19 characters and a NUL, well within the 64 bytes; time 0 in UTC gives
  // "1970-01-01T00:00:00". No zone is written, so the local and UTC forms look alike and only the
  // question tells them apart.
  strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm_now);
  *answer = vek_strdup(buf);
  return 0;
}

// Reads only the cached state, so the answer is as old as the last update of that state.
int getinfo_helper_liveness(control_connection_t *, const char *, char **answer,
                            const char **) {
  *answer = vek_strdup(get_cached_network_liveness() ? "up" : "down");
  return 0;
}
