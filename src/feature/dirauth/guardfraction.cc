#include "feature/dirauth/guardfraction.h"

#include <cstring>
#include <string>

#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/wallclock/approx_time.h"

namespace {

// A file written longer ago than this says nothing about today's guards.
constexpr time_t kMaxGuardfractionFileAge = 7 * 24 * 60 * 60;

// The words of VALUE split at spaces, at most three.
struct words_t {
  smartlist_t *sl = smartlist_new();
  explicit words_t(const char *value) {
    smartlist_split_string(sl, value, " ", SPLIT_DROP_EMPTY, 3);
  }
  ~words_t() {
    smartlist_free_all(sl);
  }
  int size() const { return smartlist_len(sl); }
  const char *operator[](int i) const {
    return static_cast<const char *>(smartlist_get(sl, i));
  }
};

void warn_line(int line_no, const std::string &what) {
  log_warn(LD_CONFIG, "Guardfraction:%d: %s", line_no, what.c_str());
}

// "n-inputs": the consensuses and days the fractions were computed over.
void parse_n_inputs(const char *value, int line_no, int *n_consensuses,
                    int *n_days) {
  const words_t words(value);
  if (words.size() < 2) {
    warn_line(line_no, std::string("incomplete line '") + value + "'");
    return;
  }
  int ok = 0;
  const long cons = vek_parse_long(words[0], 10, 0, INT32_MAX, &ok, nullptr);
  if (!ok) {
    warn_line(line_no, std::string("unparseable consensus '") + words[0] +
                           "'");
    return;
  }
  const long days = vek_parse_long(words[1], 10, 0, INT32_MAX, &ok, nullptr);
  if (!ok) {
    warn_line(line_no, std::string("unparseable days '") + words[1] + "'");
    return;
  }
  *n_consensuses = int(cons);
  *n_days = int(days);
}

// "guard-seen": 1 when the line is good; *APPLIED counts the entries of
// VRS_LIST (may be null) that got a percentage.
int parse_guard_seen(const char *value, int line_no, smartlist_t *vrs_list,
                     int *applied) {
  const words_t words(value);
  if (words.size() != 3) {
    warn_line(line_no, std::string("bad line '") + value + "'");
    return 0;
  }
  char digest[DIGEST_LEN];
  if (strlen(words[0]) != 2 * DIGEST_LEN ||
      base16_decode(digest, DIGEST_LEN, words[0], 2 * DIGEST_LEN) !=
          DIGEST_LEN) {
    warn_line(line_no, std::string("bad digest '") + words[0] + "'");
    return 0;
  }
  int ok = 0;
  const long pct = vek_parse_long(words[1], 10, 0, 100, &ok, nullptr);
  if (!ok) {
    warn_line(line_no, std::string("wrong percentage '") + words[1] + "'");
    return 0;
  }
  if (vrs_list) {
    auto *vrs = static_cast<vote_routerstatus_t *>(smartlist_bsearch(
        vrs_list, digest, compare_digest_to_vote_routerstatus_entry));
    if (vrs) {
      vrs->status.has_guardfraction = 1;
      vrs->status.guardfraction_percentage = uint32_t(pct);
      ++*applied;
    }
  }
  return 1;
}

// "written-at": 0, or -1 (warned) for a bad or old date.
int check_written_at(const char *value, int line_no, time_t now) {
  time_t written = 0;
  if (parse_iso_time(value, &written) < 0) {
    log_warn(LD_CONFIG, "Guardfraction:%d: Bad date '%s'. Ignoring", line_no,
             value);
    return -1;
  }
  if (written < now - kMaxGuardfractionFileAge) {
    log_warn(LD_CONFIG, "Guardfraction:%d: was written very long ago '%s'",
             line_no, value);
    return -1;
  }
  return 0;
}

// "guardfraction-file-version": 0 for version 1, else -1 (warned).
int check_version(const char *value) {
  int ok = 0;
  const long version = vek_parse_long(value, 10, 0, INT32_MAX, &ok, nullptr);
  if (!ok || version != 1) {
    log_warn(LD_GENERAL, "Got unknown guardfraction version %d.",
             int(version));
    return -1;
  }
  return 0;
}

}  // namespace

int dirserv_read_guardfraction_file_from_str(
    const char *guardfraction_file_str, time_t now,
    smartlist_t *vote_routerstatuses) {
  config_line_t *lines = nullptr;
  if (config_get_lines(guardfraction_file_str, &lines, 0) < 0) {
    log_warn(LD_CONFIG, "Error reading from guardfraction file");
    return -1;
  }
  // The version and date are judged before anything is applied, so that a
  // refused file applies nothing wherever those lines stand.
  int result = 0, line_no = 0;
  for (const config_line_t *ln = lines; ln && result == 0; ln = ln->next) {
    ++line_no;
    if (!strcmp(ln->key, "guardfraction-file-version"))
      result = check_version(ln->value);
    else if (!strcmp(ln->key, "written-at"))
      result = check_written_at(ln->value, line_no, now);
  }
  if (result < 0) {
    config_free_lines(lines);
    return -1;
  }
  if (vote_routerstatuses)
    smartlist_sort(vote_routerstatuses, compare_vote_routerstatus_entries);
  int n_consensuses = 0, n_days = 0, parsed = 0, applied = 0;
  line_no = 0;
  for (const config_line_t *ln = lines; ln; ln = ln->next) {
    ++line_no;
    if (!strcmp(ln->key, "n-inputs")) {
      parse_n_inputs(ln->value, line_no, &n_consensuses, &n_days);
    } else if (!strcmp(ln->key, "guard-seen")) {
      parsed += parse_guard_seen(ln->value, line_no, vote_routerstatuses,
                                 &applied);
    } else if (strcmp(ln->key, "guardfraction-file-version") &&
               strcmp(ln->key, "written-at")) {
      log_warn(LD_CONFIG, "Unknown guardfraction line %d (%s %s)", line_no,
               ln->key, ln->value);
    }
  }
  config_free_lines(lines);
  log_info(LD_CONFIG,
           "Successfully parsed guardfraction file with %d consensuses over "
           "%d days. Parsed %d nodes and applied %d of them%s.",
           n_consensuses, n_days, parsed, applied,
           vote_routerstatuses ? "" : " (no routerstatus provided)");
  return parsed;
}

int dirserv_read_guardfraction_file(const char *fname,
                                    smartlist_t *vote_routerstatuses) {
  char *text = read_file_to_str(fname, 0, nullptr);
  if (!text) {
    log_warn(LD_FS, "Cannot open guardfraction file '%s'. Failing.", fname);
    return -1;
  }
  const int r = dirserv_read_guardfraction_file_from_str(
      text, approx_time(), vote_routerstatuses);
  vek_free(text);
  return r;
}
