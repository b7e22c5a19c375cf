// The relay's plain counters: exit DNS, circuit handshakes, exit streams,
// connections and negotiated link protocols, for the heartbeat, the
// metrics and the controller.
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "core/or/conn_type.h"
#include "core/or/relay/relay_msg_st.h"
#include "feature/stats/rephist.h"
#include "feature/stats/rephist_internal.h"
#include "feature/stats/stats_file.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"

namespace {

// ---- DNS ---------------------------------------------------------------------

uint64_t n_dns_requests = 0;
// Codes 0..5 in the first row, 65..70 in the second.
uint64_t n_dns_errors[2][6] = {};

// Maps an answer code to its counter: 3 to row 0, column 3, and 68 to row 1, column 3. Null marks
// a code without a counter; the noting method then does nothing and the query gives 0.
uint64_t *dns_error_slot(uint8_t error) {
  if (error <= 5)
    return &n_dns_errors[0][error];
  if (error >= 65 && error <= 70)
    return &n_dns_errors[1][error - 65];
  return nullptr;
}

// ---- Handshakes ----------------------------------------------------------------

constexpr int N_ONION_TYPES = MAX_ONION_STAT_TYPE + 1;
// This array and the next cover the time since the last heartbeat line, which zeroes them. The two
// 64-bit arrays after them keep growing across heartbeats.
uint32_t handshakes_requested[N_ONION_TYPES] = {};
uint32_t handshakes_assigned[N_ONION_TYPES] = {};
uint64_t handshakes_n_assigned[N_ONION_TYPES] = {};
uint64_t handshakes_n_dropped[N_ONION_TYPES] = {};

// Forces the type into the range of the four-element arrays, so callers can index with the result
// directly. A type of 7 is reported and becomes 3. Every method here that takes a handshake type
// goes through this.
uint16_t onion_type(uint16_t type) {
  if (BUG(type > MAX_ONION_STAT_TYPE))
    return MAX_ONION_STAT_TYPE;
  return type;
}

// ---- Exit streams --------------------------------------------------------------

uint64_t exit_streams_begin = 0, exit_streams_resolve = 0,
         exit_streams_begin_dir = 0;

// Null means the command has no counter. The noting method reports that as a bug, while the query
// quietly gives 0.
uint64_t *exit_stream_slot(unsigned cmd) {
  switch (cmd) {
    case RELAY_COMMAND_BEGIN:
      return &exit_streams_begin;
    case RELAY_COMMAND_RESOLVE:
      return &exit_streams_resolve;
    case RELAY_COMMAND_BEGIN_DIR:
      return &exit_streams_begin_dir;
    default:
      return nullptr;
  }
}

// ---- Connections ---------------------------------------------------------------

constexpr unsigned N_CONN_TYPES = CONN_TYPE_MAX_ + 1;
// Indexed by from_listener, connection type and family_index. This array only grows as connections
// open, whereas conns_opened goes down again when they close.
uint64_t conns_created[2][N_CONN_TYPES][2] = {};
uint64_t conns_opened[2][N_CONN_TYPES][2] = {};
// Has one row more than the other two arrays, so a type just past the largest connection type can
// be counted as rejected.
uint64_t conns_rejected[N_CONN_TYPES + 1][2] = {};

// 0 IPv4, 1 IPv6, -1 another family.
int family_index(int family) {
  return family == AF_INET ? 0 : family == AF_INET6 ? 1 : -1;
}

// ---- Link protocols --------------------------------------------------------------

constexpr unsigned MAX_LINK_PROTO = 5;
// The second index is 1 for links we started and 0 for links we accepted.
uint64_t link_protos[MAX_LINK_PROTO + 1][2] = {};

}  // namespace

void rep_hist_note_dns_request(int) { ++n_dns_requests; }

void rep_hist_note_dns_error(int, uint8_t error) {
  if (uint64_t *slot = dns_error_slot(error))
    ++*slot;
}

uint64_t rep_hist_get_n_dns_request(void) { return n_dns_requests; }

uint64_t rep_hist_get_n_dns_error(int, uint8_t error) {
  const uint64_t *slot = dns_error_slot(error);
  return slot ? *slot : 0;
}

// The overload assessment gets the type after clamping, so an out-of-range type counts there as 3
// too.
void rep_hist_note_circuit_handshake_requested(uint16_t type) {
  type = onion_type(type);
  ++handshakes_requested[type];
  rephist_overload_note_handshake_requested(type);
}

// Feeds both the heartbeat count and the lasting one. Unlike requests and drops, assignments are
// not passed on to the overload assessment.
void rep_hist_note_circuit_handshake_assigned(uint16_t type) {
  type = onion_type(type);
  ++handshakes_assigned[type];
  ++handshakes_n_assigned[type];
}

void rep_hist_note_circuit_handshake_dropped(uint16_t type) {
  type = onion_type(type);
  ++handshakes_n_dropped[type];
  rephist_overload_note_handshake_dropped(type);
}

int rep_hist_get_circuit_handshake_requested(uint16_t type) {
  return int(handshakes_requested[onion_type(type)]);
}

int rep_hist_get_circuit_handshake_assigned(uint16_t type) {
  return int(handshakes_assigned[onion_type(type)]);
}

uint64_t rep_hist_get_circuit_n_handshake_assigned(uint16_t type) {
  return handshakes_n_assigned[onion_type(type)];
}

uint64_t rep_hist_get_circuit_n_handshake_dropped(uint16_t type) {
  return handshakes_n_dropped[onion_type(type)];
}

// Prints assigned/requested pairs, so 3 assigned of 5 requested TAP handshakes read "3/5 TAP". A
// handshake requested before one heartbeat and assigned after it falls into two periods, so the
// first number can exceed the second.
void rep_hist_log_circuit_handshake_stats(time_t) {
  log_notice(LD_HEARTBEAT,
             "Circuit handshake stats since last time: %d/%d TAP, %d/%d "
             "NDuv, %d/%d NDuv (v3).",
             int(handshakes_assigned[0]), int(handshakes_requested[0]),
             int(handshakes_assigned[2]), int(handshakes_requested[2]),
             int(handshakes_assigned[3]), int(handshakes_requested[3]));
  // Clears all the types, including type 1, which the line above does not print.
  for (int i = 0; i < N_ONION_TYPES; ++i)
    handshakes_requested[i] = handshakes_assigned[i] = 0;
}

void rep_hist_note_exit_stream(unsigned cmd) {
  uint64_t *slot = exit_stream_slot(cmd);
  // Besides reporting the bug, this return keeps the null slot from being dereferenced below.
  IF_BUG_ONCE(!slot) { return; }
  ++*slot;
}

uint64_t rep_hist_get_exit_stream_seen(unsigned cmd) {
  const uint64_t *slot = exit_stream_slot(cmd);
  return slot ? *slot : 0;
}

void rep_hist_note_conn_opened(bool from_listener, unsigned type,
                               int family) {
  // Comes before the family check, so an out-of-range type is fatal even for a family that is not
  // counted.
  vek_assert(type <= CONN_TYPE_MAX_);
  const int f = family_index(family);
  if (f < 0)
    return;
  // Both counts rise together; only the second is lowered by rep_hist_note_conn_closed.
  ++conns_created[from_listener][type][f];
  ++conns_opened[from_listener][type][f];
}

void rep_hist_note_conn_closed(bool from_listener, unsigned type,
                               int family) {
  vek_assert(type <= CONN_TYPE_MAX_);
  const int f = family_index(family);
  if (f < 0)
    return;
  // The counter is unsigned, so lowering it from 0 would wrap to a huge number. That could happen
  // with a close whose opening was never noted, or after rephist_counters_free_all zeroed the
  // count.
  if (conns_opened[from_listener][type][f] > 0)
    --conns_opened[from_listener][type][f];
}

void rep_hist_note_conn_rejected(unsigned type, int family) {
  vek_assert(type <= 21);
  const int f = family_index(family);
  if (f >= 0)
    ++conns_rejected[type][f];
}

uint64_t rep_hist_get_conn_created(bool from_listener, unsigned type,
                                   int family) {
  vek_assert(type <= CONN_TYPE_MAX_);
  const int f = family_index(family);
  return f < 0 ? 0 : conns_created[from_listener][type][f];
}

uint64_t rep_hist_get_conn_opened(bool from_listener, unsigned type,
                                  int family) {
  vek_assert(type <= CONN_TYPE_MAX_);
  const int f = family_index(family);
  return f < 0 ? 0 : conns_opened[from_listener][type][f];
}

uint64_t rep_hist_get_conn_rejected(unsigned type, int family) {
  vek_assert(type <= 21);
  const int f = family_index(family);
  return f < 0 ? 0 : conns_rejected[type][f];
}

void rep_hist_note_negotiated_link_proto(unsigned version, int started_here) {
  // Keeps the index inside the table, whose last row is version 5. Version 0 has a row and is
  // counted, though the heartbeat summary starts at 1.
  if (version > MAX_LINK_PROTO) {
    log_warn(LD_BUG, "Can't log link protocol %u", version);
    return;
  }
  ++link_protos[version][started_here ? 1 : 0];
}

// Joins one phrase per version from 1 to 5 with "; ", including versions with no connections. The
// counts are not reset, so each line covers the whole time since start-up.
void rep_hist_log_link_protocol_counts(void) {
  std::string text;
  for (unsigned v = 1; v <= MAX_LINK_PROTO; ++v) {
    if (!text.empty())
      text += "; ";
    stats_appendf(&text, "initiated %llu and received %llu v%u connections",
                  (unsigned long long)link_protos[v][1],
                  (unsigned long long)link_protos[v][0], v);
  }
  log_notice(LD_HEARTBEAT, "Since startup we %s.", text.c_str());
}

// The counters are static arrays and plain integers, so there is no memory to release and repeated
// calls do no harm. Open connections are forgotten too.
void rephist_counters_free_all(void) {
  n_dns_requests = 0;
  memset(n_dns_errors, 0, sizeof(n_dns_errors));
  memset(handshakes_requested, 0, sizeof(handshakes_requested));
  memset(handshakes_assigned, 0, sizeof(handshakes_assigned));
  memset(handshakes_n_assigned, 0, sizeof(handshakes_n_assigned));
  memset(handshakes_n_dropped, 0, sizeof(handshakes_n_dropped));
  exit_streams_begin = exit_streams_resolve = exit_streams_begin_dir = 0;
  memset(conns_created, 0, sizeof(conns_created));
  memset(conns_opened, 0, sizeof(conns_opened));
  memset(conns_rejected, 0, sizeof(conns_rejected));
  memset(link_protos, 0, sizeof(link_protos));
}
