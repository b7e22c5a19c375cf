// The "router-stability" file: the relay stability history written to and
// read back from the data directory, so that it survives restarts. Times
// read back are moved forward by the time the file lay unused.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/datadir.h"
#include "core/or/channel/connection_or.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_stability_internal.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/printf.h"
#include "lib/string/scanf.h"
#include "lib/string/util_string.h"

namespace {

constexpr const char *STABILITY_FILE = "router-stability";
constexpr time_t ONE_YEAR = 365 * 24 * 60 * 60;

// ---- Writing ---------------------------------------------------------------

void append_time_line(std::string *out, const char *keyword, time_t t) {
  *out += keyword;
  *out += ' ';
  *out += iso_time_string(t);
  *out += '\n';
}

std::string format_record(const char *id, const relay_history_t *hist) {
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), id, DIGEST_LEN);
  const std::string run_start =
      hist->run_start ? " S=" + iso_time_string(hist->run_start) : "";
  const std::string down_start =
      hist->down_start ? " S=" + iso_time_string(hist->down_start) : "";
  char line[256];
  std::string out = "R ";
  out += hex;
  vek_snprintf(line, sizeof(line), "\n+MTBF %lu %.5f%s\n",
               hist->run_length_sum, hist->run_weight_sum, run_start.c_str());
  out += line;
  vek_snprintf(line, sizeof(line), "+WFU %lu %lu%s\n", hist->uptime_sum,
               hist->known_time_sum, down_start.c_str());
  out += line;
  return out;
}

// Relays listed as up that the router list no longer knows go down now.
void mark_unknown_relays_down(digestmap_t *map, time_t now) {
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *id;
    void *val;
    digestmap_iter_get(it, &id, &val);
    const auto *hist = static_cast<const relay_history_t *>(val);
    if (hist->run_start && !connection_or_digest_is_known_relay(id)) {
      log_info(LD_HIST,
               "Relay '%s' is listed as up in rephist, but it's not in our "
               "routerlist. Correcting.",
               hex_str(id, DIGEST_LEN));
      rep_hist_note_router_unreachable(id, now);
    }
  }
}

// ---- Reading ---------------------------------------------------------------

// The header's times, and what loading derives from them.
struct stored_clock_t {
  time_t now;
  time_t stored_at = 0;
  time_t tracked_since = 0;
  time_t last_downrated = 0;
};

// Moves a stored time T forward by the time the file lay unused; times
// before tracking began, or after the file was stored, are not trusted.
// 0 ("not set") stays 0.
time_t correct_time(time_t t, const stored_clock_t &clock) {
  if (t == 0)
    return 0;
  if (t < clock.tracked_since - ONE_YEAR)
    return 0;
  if (t < clock.tracked_since)
    return clock.tracked_since;
  if (t > clock.stored_at)
    return 0;
  const time_t moved = clock.now - (clock.stored_at - t);
  return moved < clock.tracked_since ? clock.tracked_since : moved;
}

// DATE and TIME of a record line as a time; 0 for none, for a year before
// 1970 (a zero time written by an old writer), and for bad text.
time_t parse_stored_time(const char *date, const char *time_of_day) {
  if (!*date)
    return 0;
  if (strlen(date) >= 4 && atoi(std::string(date, 4).c_str()) < 1970)
    return 0;
  const std::string text = std::string(date) + " " + time_of_day;
  time_t t = 0;
  if (parse_iso_time(text.c_str(), &t) < 0) {
    log_warn(LD_HIST, "Couldn't parse time %s", escaped(text.c_str()));
    return 0;
  }
  return t;
}

// One relay's figures as the file gives them.
struct stored_record_t {
  std::string hex;
  bool have_mtbf = false;
  unsigned long run_length = 0;
  double run_weight = 0.0;
  char run_date[11] = "", run_time[9] = "";
  bool have_wfu = false;
  unsigned long uptime = 0, known_time = 0;
  char down_date[11] = "", down_time[9] = "";
};

// Reads a format-1 line; false when it does not scan.
bool scan_format1(const std::string &line, stored_record_t *rec) {
  long length = 0;
  char hex[2 * DIGEST_LEN + 1] = "";
  const int n = vek_sscanf(line.c_str(), "%40s %ld %lf S=%10s %8s", hex,
                           &length, &rec->run_weight, rec->run_date,
                           rec->run_time);
  rec->hex = hex;
  if (n != 3 && n != 5) {
    log_warn(LD_HIST, "Couldn't scan line %s", escaped(line.c_str()));
    return false;
  }
  rec->run_length = (unsigned long)length;
  rec->have_mtbf = true;
  return true;
}

// Reads the format-2 record at LINES[*I] with its "+MTBF" and "+WFU" lines,
// and moves *I past the last line used.
void scan_format2(const std::vector<std::string> &lines, size_t *i,
                  stored_record_t *rec) {
  const std::string &head = lines[*i];
  rec->hex = head.substr(2, 2 * DIGEST_LEN);
  size_t mtbf = 0, wfu = 0, last = *i;
  for (size_t j = *i + 1; j < lines.size(); ++j) {
    const std::string &l = lines[j];
    if (l.starts_with("R ") || l == ".")
      break;
    if (!mtbf && l.starts_with("+MTBF "))
      mtbf = last = j;
    else if (!wfu && l.starts_with("+WFU "))
      wfu = last = j;
  }
  *i = last;
  if (mtbf) {
    const int n = vek_sscanf(lines[mtbf].c_str(), "+MTBF %lu %lf S=%10s %8s",
                             &rec->run_length, &rec->run_weight,
                             rec->run_date, rec->run_time);
    if (n == 2 || n == 4)
      rec->have_mtbf = true;
    else
      log_warn(LD_HIST, "Couldn't scan +MTBF line %s",
               escaped(lines[mtbf].c_str()));
  }
  if (wfu) {
    const int n = vek_sscanf(lines[wfu].c_str(), "+WFU %lu %lu S=%10s %8s",
                             &rec->uptime, &rec->known_time, rec->down_date,
                             rec->down_time);
    if (n == 2 || n == 4)
      rec->have_wfu = true;
    else
      log_warn(LD_HIST, "Couldn't scan +WFU line %s",
               escaped(lines[wfu].c_str()));
  }
}

// Puts REC into the history; *LATEST_START follows the earliest run start
// the records allow.
void apply_record(const stored_record_t &rec, const stored_clock_t &clock,
                  time_t *latest_start) {
  char id[DIGEST_LEN];
  if (rec.hex.size() != 2 * DIGEST_LEN ||
      base16_decode(id, sizeof(id), rec.hex.data(), rec.hex.size()) !=
          DIGEST_LEN) {
    log_warn(LD_HIST, "Couldn't hex string %s", escaped(rec.hex.c_str()));
    return;
  }
  relay_history_t *hist = get_or_history(id);
  if (!hist)
    return;
  if (rec.have_mtbf) {
    const time_t start =
        correct_time(parse_stored_time(rec.run_date, rec.run_time), clock);
    hist->run_start = start;
    if (start < *latest_start + time_t(rec.run_length))
      *latest_start = start - time_t(rec.run_length);
    hist->run_length_sum = rec.run_length;
    hist->run_weight_sum = rec.run_weight;
  }
  if (rec.have_wfu) {
    hist->down_start =
        correct_time(parse_stored_time(rec.down_date, rec.down_time), clock);
    hist->uptime_sum = rec.uptime;
    hist->known_time_sum = rec.known_time;
  } else {
    hist->down_start = 0;
    hist->uptime_sum = 0;
    hist->known_time_sum = 0;
  }
}

// Reads the header up to "data"; the index of the first record line, or
// 0 when the stored time is missing.
size_t read_header(const std::vector<std::string> &lines,
                   stored_clock_t *clock) {
  size_t i = 1;
  for (; i < lines.size() && lines[i] != "data"; ++i) {
    const std::string &l = lines[i];
    if (l.starts_with("last-downrated ")) {
      if (parse_iso_time(l.c_str() + 15, &clock->last_downrated) < 0)
        log_warn(LD_HIST, "Couldn't parse downrate time in mtbf history "
                          "file.");
    } else if (l.starts_with("stored-at ")) {
      if (parse_iso_time(l.c_str() + 10, &clock->stored_at) < 0)
        log_warn(LD_HIST, "Couldn't parse stored time in mtbf history file.");
    } else if (l.starts_with("tracked-since ")) {
      if (parse_iso_time(l.c_str() + 14, &clock->tracked_since) < 0)
        log_warn(LD_HIST, "Couldn't parse started-tracking time in mtbf "
                          "history file.");
    }
  }
  if (clock->last_downrated > clock->now)
    clock->last_downrated = clock->now;
  if (clock->tracked_since > clock->now)
    clock->tracked_since = clock->now;
  if (!clock->stored_at) {
    log_warn(LD_HIST, "No stored time recorded.");
    return 0;
  }
  return i + 1;
}

// The file's lines, trimmed, without blank lines.
std::vector<std::string> split_lines(const char *text) {
  smartlist_t *pieces = smartlist_new();
  smartlist_split_string(pieces, text, "\n",
                         SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
  std::vector<std::string> lines;
  for (char *piece : smartlist_items<char>(pieces)) {
    lines.emplace_back(piece);
    vek_free(piece);
  }
  smartlist_free(pieces);
  return lines;
}

// The format number of the first line, or 0 when it is not 1 or 2.
int file_format(const std::vector<std::string> &lines) {
  if (lines.size() < 5 || !lines[0].starts_with("format "))
    return 0;
  const std::string number = lines[0].substr(7);
  return number == "1" || number == "2" ? number[0] - '0' : 0;
}

}  // namespace

int rep_hist_record_mtbf_data(time_t now, int missing_means_down) {
  digestmap_t *map = rephist_history_map();
  if (missing_means_down)
    mark_unknown_relays_down(map, now);

  std::string text = "format 2\n";
  append_time_line(&text, "stored-at", now);
  if (rephist_tracked_since())
    append_time_line(&text, "tracked-since", rephist_tracked_since());
  if (rephist_last_downrated())
    append_time_line(&text, "last-downrated", rephist_last_downrated());
  text += "data\n";
  for (digestmap_iter_t *it = digestmap_iter_init(map);
       !digestmap_iter_done(it); it = digestmap_iter_next(map, it)) {
    const char *id;
    void *val;
    digestmap_iter_get(it, &id, &val);
    text += format_record(id, static_cast<const relay_history_t *>(val));
  }
  text += ".\n";

  string_ptr fname{get_datadir_fname(STABILITY_FILE)};
  return write_str_to_file(fname.get(), text.c_str(), 0) < 0 ? -1 : 0;
}

int rep_hist_load_mtbf_data(time_t now) {
  string_ptr fname{get_datadir_fname(STABILITY_FILE)};
  string_ptr contents{
      read_file_to_str(fname.get(), READ_FILE_MISSING_OK, nullptr)};
  if (!contents)
    return -1;
  const std::vector<std::string> lines = split_lines(contents.get());
  const int format = file_format(lines);
  if (!format) {
    log_warn(LD_HIST, "Unrecognized format in mtbf history file. Skipping.");
    return -1;
  }
  stored_clock_t clock{.now = now};
  size_t i = read_header(lines, &clock);
  if (!i)
    return -1;

  time_t latest_start = now;
  bool ended = false;
  for (; i < lines.size(); ++i) {
    if (lines[i] == ".") {
      ended = true;
      break;
    }
    stored_record_t rec;
    if (format == 1) {
      if (!scan_format1(lines[i], &rec))
        continue;
    } else {
      if (!lines[i].starts_with("R ") || lines[i].size() < 42)
        continue;
      scan_format2(lines, &i, &rec);
    }
    apply_record(rec, clock, &latest_start);
  }
  if (!ended)
    log_warn(LD_HIST, "Truncated MTBF file.");

  if (clock.tracked_since < ONE_YEAR)
    clock.tracked_since = latest_start;
  rephist_last_downrated() = clock.last_downrated;
  rephist_tracked_since() = clock.tracked_since;
  return 0;
}
