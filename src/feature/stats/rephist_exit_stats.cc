// Exit-port statistics: bytes and streams per destination port over a
// day, published for the ten busiest ports and the rest as "other".
#include <algorithm>
#include <string>
#include <vector>

#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/intmath/muldiv.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/string/util_string.h"

namespace {

// Adds up bytes and streams per exit port in three tables and reports them daily. Noting methods
// update the tables directly by port; formatting picks the ports with the most bytes, lists them
// with rounded figures and lumps the remainder together. Writing formats first, then resets the
// tables and the interval start, then stores the text. Collection needs both a nonzero start and
// allocated tables. This size covers each uint16_t value, so a port can index the tables without a
// check.
constexpr int N_PORTS = 65536;
constexpr int EXIT_STATS_TOP_N_PORTS = 10;
constexpr uint64_t EXIT_STATS_ROUND_UP_BYTES = 1024;
constexpr uint32_t EXIT_STATS_ROUND_UP_STREAMS = 4;

// Each vector starts zeroed with one slot per port. Together they hold 20 bytes per port, 1310720
// bytes in all, which is why they are allocated only while statistics run.
struct exit_port_counts_t {
  std::vector<uint64_t> bytes_read = std::vector<uint64_t>(N_PORTS);
  std::vector<uint64_t> bytes_written = std::vector<uint64_t>(N_PORTS);
  std::vector<uint32_t> streams = std::vector<uint32_t>(N_PORTS);
};

time_t start_of_exit_stats_interval = 0;
exit_port_counts_t *exit_counts = nullptr;  // owned; null while off

// The ten ports with the most traffic, lower ports first among equals,
// sorted ascending.
std::vector<int> busiest_ports(const exit_port_counts_t &c) {
  // held and volume run in parallel, and smallest is the index of the lowest volume in both. Once
  // ten ports are held, a newcomer must beat that one: if the lowest is 500 bytes, a port with 700
  // takes its place.
  std::vector<int> held;
  std::vector<uint64_t> volume;
  size_t smallest = 0;
  for (int port = 1; port < N_PORTS; ++port) {
    const uint64_t v = c.bytes_read[port] + c.bytes_written[port];
    // A port with streams but no bytes is skipped, so its streams end up under "other".
    if (v == 0)
      continue;
    if (held.size() < EXIT_STATS_TOP_N_PORTS) {
      held.push_back(port);
      volume.push_back(v);
    } else if (v > volume[smallest]) {
      held[smallest] = port;
      volume[smallest] = v;
    } else {
      continue;
    }
    // Needed after every change to the held set, since the next comparison relies on it.
    smallest = size_t(std::min_element(volume.begin(), volume.end()) -
                      volume.begin());
  }
  std::sort(held.begin(), held.end());
  return held;
}

// Rounds up before dividing, so 1 byte gives 1 and 1025 bytes give 2.
uint64_t kibibytes(uint64_t bytes) {
  return round_uint64_to_next_multiple_of(bytes, EXIT_STATS_ROUND_UP_BYTES) /
         1024;
}

// The format must take an int and then an unsigned long long. Narrower values are widened by the
// parameter, which keeps them matched to "%llu".
void append_item(std::string *list, const char *format, int port,
                 unsigned long long value) {
  if (!list->empty())
    *list += ',';
  stats_appendf(list, format, port, value);
}

}  // namespace

void rep_hist_exit_stats_init(time_t now) {
  start_of_exit_stats_interval = now;
  // Drops the tables of an earlier init, so a repeated call starts from zero without leaking them.
  delete exit_counts;
  exit_counts = new exit_port_counts_t;
}

void rep_hist_reset_exit_stats(time_t now) {
  start_of_exit_stats_interval = now;
  if (exit_counts)
    *exit_counts = exit_port_counts_t{};
}

void rep_hist_exit_stats_term(void) { rephist_exit_stats_free_all(); }

char *rep_hist_format_exit_stats(time_t now) {
  if (!start_of_exit_stats_interval || !exit_counts)
    return nullptr;
  vek_assert(now >= start_of_exit_stats_interval);
  const exit_port_counts_t &c = *exit_counts;
  // Totals begin with all ports from 1 up, and the loop below takes away what it lists.
  uint64_t total_read = 0, total_written = 0, total_streams = 0;
  for (int port = 1; port < N_PORTS; ++port) {
    total_read += c.bytes_read[port];
    total_written += c.bytes_written[port];
    total_streams += c.streams[port];
  }
  // "other" is what the listed ports did not carry.
  std::string written, read, streams;
  for (int port : busiest_ports(c)) {
    if (c.bytes_written[port]) {
      const uint64_t kib = kibibytes(c.bytes_written[port]);
      append_item(&written, "%d=%llu", port, kib);
      // Subtracts the exact bytes, not the rounded figure. If port 443 wrote 1500 of 2100 bytes,
      // it prints 443=2 and leaves 600, printed as other=1. Subtracting rounded figures could take
      // the total below zero.
      total_written -= c.bytes_written[port];
    }
    if (c.bytes_read[port]) {
      const uint64_t kib = kibibytes(c.bytes_read[port]);
      append_item(&read, "%d=%llu", port, kib);
      total_read -= c.bytes_read[port];
    }
    // Each list leaves out a port that has nothing to show in it, so the three lists can name
    // different ports.
    if (c.streams[port]) {
      const uint32_t n = round_uint32_to_next_multiple_of(
          c.streams[port], EXIT_STATS_ROUND_UP_STREAMS);
      append_item(&streams, "%d=%llu", port, n);
      total_streams -= c.streams[port];
    }
  }
  // The "other" item is printed even when nothing remains, so no list is ever empty.
  stats_appendf(&written, "%sother=%llu", written.empty() ? "" : ",",
                (unsigned long long)kibibytes(total_written));
  stats_appendf(&read, "%sother=%llu", read.empty() ? "" : ",",
                (unsigned long long)kibibytes(total_read));
  stats_appendf(&streams, "%sother=%u", streams.empty() ? "" : ",",
                round_uint32_to_next_multiple_of(uint32_t(total_streams),
                                                 EXIT_STATS_ROUND_UP_STREAMS));
  std::string text;
  stats_appendf(&text,
                "exit-stats-end %s (%d s)\nexit-kibibytes-written %s\n"
                "exit-kibibytes-read %s\nexit-streams-opened %s\n",
                iso_time_string(now).c_str(),
                int(now - start_of_exit_stats_interval), written.c_str(),
                read.c_str(), streams.c_str());
  return vek_strdup(text.c_str());
}

time_t rep_hist_exit_stats_write(time_t now) {
  if (!start_of_exit_stats_interval)
    return 0;
  if (start_of_exit_stats_interval + STATS_INTERVAL > now)
    return start_of_exit_stats_interval + STATS_INTERVAL;
  log_info(LD_HIST, "Writing exit port statistics to disk.");
  // Must come before the reset, which clears the tables and moves the start that the printed
  // duration is measured from.
  char *text = rep_hist_format_exit_stats(now);
  rep_hist_reset_exit_stats(now);
  stats_file_write("exit-stats", text, "exit port statistics");
  vek_free(text);
  return start_of_exit_stats_interval + STATS_INTERVAL;
}

void rep_hist_note_exit_bytes(uint16_t port, size_t num_written,
                              size_t num_read) {
  // Makes the call a no-op while statistics are off, when there are no tables to write to.
  if (!start_of_exit_stats_interval || !exit_counts)
    return;
  exit_counts->bytes_written[port] += num_written;
  exit_counts->bytes_read[port] += num_read;
  log_debug(LD_HIST,
            "Written %lu bytes and read %lu bytes to/from an exit "
            "connection to port %d.",
            (unsigned long)num_written, (unsigned long)num_read, int(port));
}

void rep_hist_note_exit_stream_opened(uint16_t port) {
  if (!start_of_exit_stats_interval || !exit_counts)
    return;
  ++exit_counts->streams[port];
  log_debug(LD_HIST, "Opened exit stream to port %d", int(port));
}

// Clearing the pointer makes a second call harmless and stops later noting calls from touching
// freed tables.
void rephist_exit_stats_free_all(void) {
  start_of_exit_stats_interval = 0;
  delete exit_counts;
  exit_counts = nullptr;
}
