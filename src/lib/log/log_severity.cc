// Severity and domain names, and the severity part of Log lines.
#include <bit>
#include <cstring>
#include <iterator>

#include <strings.h>

#include "lib/err/vekerr.h"
#include "lib/log/log_internal.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/util_string.h"

namespace {

// Turns the severity part of a Log line into one domain mask per level, and maps levels and domain
// bits to names and back. parse_log_severity_config reads from left to right: an optional
// bracketed domain list, then a level range, until a destination word or the end of the text. Each
// range is ORed into the masks of the levels it spans. Both name tables are indexed by number, so
// their order must follow the constants.
constexpr const char *SEVERITY_NAMES[] = {"err", "warn", "notice", "info",
                                          "debug"};

// Row i names domain bit i.
constexpr const char *DOMAIN_NAMES[] = {
    "GENERAL", "CRYPTO",   "NET",     "CONFIG",    "FS",        "PROTOCOL",
    "MM",      "HTTP",     "APP",     "CONTROL",   "CIRC",      "REND",
    "BUG",     "DIR",      "DIRSERV", "OR",        "EDGE",      "ACCT",
    "HIST",    "HANDSHAKE", "HEARTBEAT", "CHANNEL", "SCHED",    "GUARD",
    "CONSDIFF", "DOS",     "PROCESS", "PT",        "BTRACK",    "MESG"};
// Checks only that the count reaches the highest domain bit; a name in the wrong row still
// compiles.
static_assert(std::size(DOMAIN_NAMES) == std::bit_width(LD_ALL_DOMAINS));

// The bit of domain NAME (any case), or 0.
log_domain_mask_t parse_log_domain(const char *name) {
  // Row 0 yields mask 1, which leaves 0 free to mean no match; "net" is row 2 and yields 4.
  for (size_t i = 0; i < std::size(DOMAIN_NAMES); ++i) {
    if (!strcasecmp(name, DOMAIN_NAMES[i]))
      return log_domain_mask_t{1} << i;
  }
  return 0;
}

// Parses the "[...]" list whose text lies between OPEN and CLOSE into
// *domains; false (after warning about each unknown name) on a bad name.
bool parse_domain_list(const char *open, const char *close,
                       log_domain_mask_t *domains) {
  char *text = vek_strndup(open + 1, static_cast<size_t>(close - open - 1));
  smartlist_t *items = smartlist_new();
  smartlist_split_string(items, text, ",", SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY,
                         -1);
  vek_free(text);
  // Collected separately so that order in the list does not matter: "~NET,*" and "*,~NET" both
  // drop NET.
  log_domain_mask_t included = 0, excluded = 0;
  bool ok = true;
  for (char *item : smartlist_items<char>(items)) {
    if (!strcmp(item, "*")) {
      included = LD_ALL_DOMAINS;
      continue;
    }
    const bool negate = item[0] == '~';
    const char *name = negate ? item + 1 : item;
    log_domain_mask_t d = parse_log_domain(name);
    if (!d) {
      log_warn(LD_CONFIG, "No such logging domain as %s", name);
      ok = false;
    } else if (negate) {
      excluded |= d;
    } else {
      included |= d;
    }
  }
  smartlist_free_all(items);
  // Only exclusions: everything but them.
  *domains = (included == 0 && excluded) ? ~excluded : included & ~excluded;
  return ok;
}

// A prefix match is enough, because no severity name begins with one of these words.
bool starts_destination(const char *cfg) {
  for (const char *word : {"file", "stderr", "stdout", "syslog"}) {
    if (!strcasecmpstart(cfg, word))
      return true;
  }
  return false;
}

// Parses the level range at CFG (ending at SPACE) into *low / *high.
bool parse_level_range(const char *cfg, const char *space, int *low,
                       int *high) {
  // The search stops at SPACE, so a dash later in the line is not taken for a range. "info-notice"
  // gives 6 and 5; "notice" alone runs up to err, giving 5 and 3; "debug-" fails on its empty
  // second half.
  const void *dash = memchr(cfg, '-', static_cast<size_t>(space - cfg));
  const char *lo_end = dash ? static_cast<const char *>(dash) : space;
  char *lo = vek_strndup(cfg, static_cast<size_t>(lo_end - cfg));
  char *hi = dash ? vek_strndup(lo_end + 1,
                                static_cast<size_t>(space - (lo_end + 1)))
                  : vek_strdup("err");
  *low = parse_log_level(lo);
  *high = parse_log_level(hi);
  vek_free(lo);
  vek_free(hi);
  return *low != -1 && *high != -1;
}

}  // namespace

// The range check lets callers pass the bit number of a flag or an unassigned bit and get null.
const char *log_domain_name(int bit) {
  if (bit < 0 || static_cast<size_t>(bit) >= std::size(DOMAIN_NAMES))
    return nullptr;
  return DOMAIN_NAMES[bit];
}

int parse_log_level(const char *level) {
  for (int i = LOG_ERR; i <= LOG_DEBUG; ++i) {
    if (!strcasecmp(level, SEVERITY_NAMES[i - LOG_ERR]))
      return i;
  }
  return -1;
}

const char *log_level_to_string(int level) {
  if (level < LOG_ERR || level > LOG_DEBUG)
    raw_assert(0);
  return SEVERITY_NAMES[level - LOG_ERR];
}

// loglevelMin is the least severe level and so the larger number: LOG_NOTICE with LOG_ERR fills
// levels 5, 4 and 3 and leaves the others empty.
void set_log_severity_config(int loglevelMin, int loglevelMax,
                             log_severity_list_t *out) {
  raw_assert(loglevelMin >= loglevelMax);
  raw_assert(loglevelMin >= LOG_ERR && loglevelMin <= LOG_DEBUG);
  raw_assert(loglevelMax >= LOG_ERR && loglevelMax <= LOG_DEBUG);
  memset(out, 0, sizeof(*out));
  for (int i = loglevelMin; i >= loglevelMax; --i)
    out->masks[severity_mask_idx(i)] = LD_ALL_DOMAINS;
}

// With "[net]debug notice stdout", levels 7 to 3 first get NET, then 5 to 3 get every domain, and
// *cfg_ptr ends at "stdout". A malformed item returns -1 with *cfg_ptr unmoved, though OUT is
// already cleared.
int parse_log_severity_config(const char **cfg_ptr,
                              log_severity_list_t *out) {
  const char *cfg = eat_whitespace(*cfg_ptr);
  bool got_anything = false;
  int unqualified_ranges = 0;
  memset(out, 0, sizeof(*out));
  while (*cfg) {
    log_domain_mask_t domains = LD_ALL_DOMAINS;
    if (*cfg == '[') {
      const char *close = strchr(cfg, ']');
      if (!close || !parse_domain_list(cfg, close, &domains))
        return -1;
      cfg = eat_whitespace(close + 1);
    } else {
      ++unqualified_ranges;
    }
    // Must come before the count check: a destination word has no brackets either, so in "notice
    // stdout" it has just raised the count to 2.
    if (starts_destination(cfg))
      break;
    if (unqualified_ranges > 1)
      return -1;
    const char *space = find_whitespace(cfg);
    int low = -1, high = -1;
    if (!parse_level_range(cfg, space, &low, &high))
      return -1;
    got_anything = true;
    for (int i = low; i >= high; --i)
      out->masks[severity_mask_idx(i)] |= domains;
    cfg = eat_whitespace(space);
  }
  *cfg_ptr = cfg;
  return got_anything ? 0 : -1;
}
