// Entry and bridge statistics: the clients that connected to this relay,
// by country, IP version and transport, written daily to "entry-stats" and
// "bridge-stats"; the bridge block of the extra-info document, the
// controller's summary and the heartbeat's client line.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "feature/control/control_events.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/geoip_stats_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/util_string.h"

namespace {

// A stored bridge-stats file is used when it ended within this window
// around now and covered most of a day.
constexpr time_t BRIDGE_STATS_MAX_AGE = 90000;
// Allows a file's end time to lie somewhat ahead of the present clock.
constexpr time_t BRIDGE_STATS_MAX_AHEAD = 3600;
// 23 hours, so an interval slightly short of a full day still qualifies.
constexpr long BRIDGE_STATS_MIN_SECONDS = 82800;

// Zero means entry statistics are off. The bridge start below is separate, so either collector can
// run alone, but both count the same GEOIP_CLIENT_CONNECT entries.
time_t start_of_entry_stats_interval = 0;
time_t start_of_bridge_stats_interval = 0;
// Filled by geoip_bridge_stats_write or from the stored file, and read by
// geoip_get_bridge_stats_extrainfo.
std::string bridge_stats_extrainfo;  // the last block written; "" for none

// The connecting clients by country and by IP version ("" when none).
struct client_texts {
  std::string countries, ip_versions;
};

// Without GeoIP data the history call returns -1 and both texts stay empty, so the callers print a
// keyword followed by nothing instead of failing. The C strings are copied into out and then freed
// here.
client_texts connect_clients(void) {
  char *countries = nullptr, *versions = nullptr;
  client_texts out;
  if (geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries,
                               &versions) == 0) {
    out.countries = countries ? countries : "";
    out.ip_versions = versions ? versions : "";
  }
  vek_free(countries);
  vek_free(versions);
  return out;
}

// Whether the "LINE" of TEXT ("KEYWORD" then a blank or nothing) exists.
bool has_line(const std::string &text, const char *keyword) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\n', at);
    // On a last line without a newline, end is npos and substr stops at the end of the text.
    const std::string line = text.substr(at, end - at);
    if (line.starts_with(keyword) &&
        (line.size() == strlen(keyword) || line[strlen(keyword)] == ' '))
      return true;
    if (end == std::string::npos)
      break;
    at = end + 1;
  }
  return false;
}

// Whether the stored bridge-stats TEXT is recent and covers a whole day.
bool stored_bridge_stats_usable(const std::string &text, time_t now) {
  const char *keyword = "bridge-stats-end ";
  size_t at = text.starts_with(keyword) ? 0 : text.find("\nbridge-stats-end ");
  if (at == std::string::npos)
    return false;
  if (at)
    ++at;
  const std::string rest = text.substr(at + strlen(keyword));
  if (rest.size() < 25)
    return false;
  time_t end_time = 0;
  // Only the time itself is passed on, cut off before the seconds in parentheses.
  if (parse_iso_time(rest.substr(0, ISO_TIME_LEN).c_str(), &end_time) < 0)
    return false;
  // Both bounds are inclusive: with now at 1000000, end times from 910000 to 1003600 are accepted.
  if (end_time < now - BRIDGE_STATS_MAX_AGE ||
      end_time > now + BRIDGE_STATS_MAX_AHEAD)
    return false;
  // Skips the time and the " (" that geoip_format_bridge_stats writes after it; strtol then stops
  // at the blank, so "86400 s)" gives 86400.
  const long seconds = strtol(rest.c_str() + ISO_TIME_LEN + 2, nullptr, 10);
  return seconds >= BRIDGE_STATS_MIN_SECONDS &&
         has_line(text, "bridge-ips") && has_line(text, "bridge-ip-transports");
}

}  // namespace

// ---- Entry statistics ----------------------------------------------------------

void geoip_entry_stats_init(time_t now) { start_of_entry_stats_interval = now; }

// Removes the connecting clients, which bridge statistics also count, and begins a new interval at
// now; 0 turns the collector off.
void geoip_reset_entry_stats(time_t now) {
  geoip_remove_clients_of(GEOIP_CLIENT_CONNECT);
  start_of_entry_stats_interval = now;
}

void geoip_entry_stats_term(void) { geoip_reset_entry_stats(0); }

char *geoip_format_entry_stats(time_t now) {
  if (!start_of_entry_stats_interval)
    return nullptr;
  // A now before the interval start would make the unsigned length below wrap around to a huge
  // number.
  vek_assert(now >= start_of_entry_stats_interval);
  std::string text;
  // The temporary strings behind the c_str() pointers live until this whole statement ends, so
  // they are valid during the call.
  stats_appendf(&text, "entry-stats-end %s (%u s)\nentry-ips %s\n",
                iso_time_string(now).c_str(),
                unsigned(now - start_of_entry_stats_interval),
                connect_clients().countries.c_str());
  return vek_strdup(text.c_str());
}

time_t geoip_entry_stats_write(time_t now) {
  if (!start_of_entry_stats_interval)
    return 0;
  // Due exactly when the interval is over: at start + STATS_INTERVAL the write goes ahead, one
  // second earlier it only reports that time.
  if (start_of_entry_stats_interval + STATS_INTERVAL > now)
    return start_of_entry_stats_interval + STATS_INTERVAL;
  geoip_remove_old_clients(start_of_entry_stats_interval);
  string_ptr text(geoip_format_entry_stats(now));
  // The clients are dropped only once the file is written. On failure they and the interval start
  // remain, so the next call tries again with a longer interval.
  if (stats_file_write("entry-stats", text.get(), "entry statistics") != -1)
    geoip_reset_entry_stats(now);
  return start_of_entry_stats_interval + STATS_INTERVAL;
}

// ---- Bridge statistics ---------------------------------------------------------

void geoip_bridge_stats_init(time_t now) {
  start_of_bridge_stats_interval = now;
}

// Also forgets the cached block, so a later extra-info request has to look at the stored file
// again.
void geoip_bridge_stats_term(void) {
  geoip_remove_clients_of(GEOIP_CLIENT_CONNECT);
  start_of_bridge_stats_interval = 0;
  bridge_stats_extrainfo.clear();
}

// Unlike the entry text, a clock set back before the interval start gives null here, not a failed
// assertion. The bridge-ips and bridge-ip-transports lines are written even when empty, because
// stored_bridge_stats_usable requires both.
char *geoip_format_bridge_stats(time_t now) {
  if (!start_of_bridge_stats_interval || now < start_of_bridge_stats_interval)
    return nullptr;
  // Held in a variable because two of its strings are used in the call below.
  const client_texts clients = connect_clients();
  string_ptr transports(geoip_get_transport_history());
  std::string text;
  stats_appendf(&text,
                "bridge-stats-end %s (%ld s)\nbridge-ips %s\n"
                "bridge-ip-versions %s\nbridge-ip-transports %s\n",
                iso_time_string(now).c_str(),
                long(now - start_of_bridge_stats_interval),
                clients.countries.c_str(), clients.ip_versions.c_str(),
                transports ? transports.get() : "");
  return vek_strdup(text.c_str());
}

// The client history is not emptied after a write, unlike for entry statistics; the call to
// geoip_remove_old_clients with the interval start comes before formatting, so the text reflects
// what that leaves.
time_t geoip_bridge_stats_write(time_t now) {
  if (now < start_of_bridge_stats_interval + STATS_INTERVAL)
    return start_of_bridge_stats_interval + STATS_INTERVAL;
  geoip_remove_old_clients(start_of_bridge_stats_interval);
  string_ptr text(geoip_format_bridge_stats(now));
  if (!text)
    return start_of_bridge_stats_interval + STATS_INTERVAL;
  // The block is kept and the interval advanced before the file is written. A failed write thus
  // loses only the file and the controller event: the extra-info document still gets the block,
  // and the next write comes a full interval later.
  bridge_stats_extrainfo = text.get();
  start_of_bridge_stats_interval = now;
  if (stats_file_write("bridge-stats", text.get(), "bridge statistics") !=
      -1) {
    string_ptr summary(geoip_get_bridge_stats_controller(now));
    control_event_clients_seen(summary.get());
  }
  return start_of_bridge_stats_interval + STATS_INTERVAL;
}

// Memory comes first, so the file is read only while no block is cached, for instance after a
// restart. A usable file is then cached, and later calls neither read nor check it again. The
// caller gets its own copy.
char *geoip_get_bridge_stats_extrainfo(time_t now) {
  if (!bridge_stats_extrainfo.empty())
    return vek_strdup(bridge_stats_extrainfo.c_str());
  string_ptr path{get_datadir_fname2_suffix("stats", "bridge-stats", nullptr)};
  // A missing file is an expected case, for example before the first daily write.
  string_ptr stored{read_file_to_str(path.get(), READ_FILE_MISSING_OK,
                                     nullptr)};
  if (!stored || !stored_bridge_stats_usable(stored.get(), now))
    return nullptr;
  bridge_stats_extrainfo = stored.get();
  return vek_strdup(bridge_stats_extrainfo.c_str());
}

// The time argument is ignored: the start shown is that of the current interval, and the clients
// are those in the history at the time of the call.
char *geoip_get_bridge_stats_controller(time_t) {
  const client_texts clients = connect_clients();
  std::string text;
  stats_appendf(&text, "TimeStarted=\"%s\" CountrySummary=%s IPVersions=%s",
                iso_time_string(start_of_bridge_stats_interval).c_str(),
                clients.countries.c_str(), clients.ip_versions.c_str());
  return vek_strdup(text.c_str());
}

char *format_client_stats_heartbeat(time_t now) {
  if (!start_of_bridge_stats_interval)
    return nullptr;
  // Counts back one heartbeat period from now, independent of the statistics interval.
  const int n = geoip_count_clients_seen_since(
      GEOIP_CLIENT_CONNECT, now - get_options()->HeartbeatPeriod);
  std::string text;
  stats_appendf(&text,
                "Heartbeat: Since last heartbeat message, I have seen %d "
                "unique clients.",
                n);
  return vek_strdup(text.c_str());
}

void geoip_stats_free_all(void) {
  geoip_client_history_free_all();
  geoip_dirreq_free_all();
  start_of_entry_stats_interval = 0;
  start_of_bridge_stats_interval = 0;
  // Clearing alone may keep the string's buffer, so its storage is asked to shrink as well.
  bridge_stats_extrainfo.clear();
  bridge_stats_extrainfo.shrink_to_fit();
}
