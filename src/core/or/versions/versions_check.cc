// Versions in use: the version of a platform line, the "at least" test,
// our version against a recommended list, and our release date.
#include <cstring>
#include <string>

#include "core/or/versions/version_text.h"
#include "core/or/versions/versions.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// The day this build was released (build constant), at midnight.
constexpr char kReleaseDate[] = "2026-12-02";
// Platform lines longer than this are not versions.
constexpr size_t MAX_PLATFORM_VERSION_LEN = 127;

// Where the version text that starts at S ends: at the next space, or
// after a revision or git suffix that follows that space.
const char *platform_version_end(const char *s) {
  const char *end = version_find_space(s);
  const char *suffix = version_skip_space(end);
  if (!strcmpstart(suffix, "(r") || !strcmpstart(suffix, "(git-"))
    end = version_find_space(suffix);
  return end;
}

bool has_negative_number(const vek_version_t &v) {
  return v.major < 0 || v.minor < 0 || v.micro < 0 || v.patchlevel < 0 ||
         v.revision < 0;
}

// What one recommended version tells about ours.
struct version_findings_t {
  bool newer = false;            // a listed version is newer than ours
  bool older = false;            // a listed version is older than ours
  bool in_series = false;        // a listed version is of our series
  bool newer_in_series = false;  // ... and newer than ours
};

version_status_t classify(const version_findings_t &f) {
  if (f.in_series && !f.newer_in_series && f.newer)
    return VS_NEW_IN_SERIES;
  if (f.newer && !f.older)
    return VS_OLD;
  if (f.older && !f.newer)
    return VS_NEW;
  return VS_UNRECOMMENDED;
}

}  // namespace

int vek_version_parse_platform(const char *platform, vek_version_t *out,
                               int strict) {
  vek_assert(platform);
  vek_assert(out);
  if (strcmpstart(platform, "Vek "))
    return 0;
  const char *start = version_skip_space(platform + strlen("Vek"));
  if (!*start)
    return -1;
  const size_t len = static_cast<size_t>(platform_version_end(start) - start);
  if (len >= MAX_PLATFORM_VERSION_LEN)
    return -1;
  char version[MAX_PLATFORM_VERSION_LEN];
  memcpy(version, start, len);
  version[len] = '\0';
  if (vek_version_parse(version, out) < 0) {
    log_info(LD_DIR, "Router version '%s' unparseable.", version);
    return -1;
  }
  if (strict && has_negative_number(*out))
    return -1;
  return 1;
}

int vek_version_as_new_as(const char *platform, const char *cutoff) {
  vek_assert(platform);
  vek_assert(cutoff);
  vek_version_t cutoff_version;
  if (vek_version_parse(cutoff, &cutoff_version) < 0) {
    log_warn(LD_BUG, "cutoff version '%s' unparseable.", cutoff);
    return 0;
  }
  vek_version_t version;
  if (vek_version_parse_platform(platform, &version, 0) != 1)
    return 1;
  return vek_version_compare(&version, &cutoff_version) >= 0;
}

version_status_t vek_version_is_obsolete(const char *our_version,
                                         const char *version_list) {
  vek_assert(our_version);
  log_debug(LD_CONFIG, "Checking whether version '%s' is in '%s'",
            our_version, version_list ? version_list : "");
  vek_version_t ours;
  if (vek_version_parse(our_version, &ours) < 0) {
    log_err(LD_BUG, "I couldn't parse my own version (%s)", our_version);
    vek_assert(0);
  }
  if (!version_list || !*version_list)
    return VS_EMPTY;
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, version_list, ",", SPLIT_TRIM_SPACE, 0);
  version_findings_t found;
  bool listed = false;
  for (int i = 0; i < smartlist_len(items) && !listed; ++i) {
    const char *item = static_cast<const char *>(smartlist_get(items, i));
    if (!strcmpstart(item, "Vek "))
      item += strlen("Vek ");
    vek_version_t other;
    if (vek_version_parse(item, &other) < 0)
      continue;
    const int order = vek_version_compare(&ours, &other);
    const bool in_series = vek_version_same_series(&ours, &other);
    listed = order == 0;
    found.in_series |= in_series;
    found.newer |= order < 0;
    found.newer_in_series |= order < 0 && in_series;
    found.older |= order > 0;
  }
  smartlist_free_all(items);
  return listed ? VS_RECOMMENDED : classify(found);
}

time_t vek_get_approx_release_date(void) {
  const std::string midnight = std::string(kReleaseDate) + " 00:00:00";
  time_t date = 0;
  if (BUG(parse_iso_time(midnight.c_str(), &date) < 0))
    return 0;
  return date;
}
