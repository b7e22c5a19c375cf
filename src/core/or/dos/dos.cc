// The DoS parameters: one table row per parameter, loaded by defence
// group from a consensus with the options' overrides; starting and
// stopping the defences; the helpers the defences share.
#include "core/or/dos/dos.h"

#include <array>

#include "app/config/config.h"
#include "core/or/channel/channel.h"
#include "core/or/dos/dos_internal.h"
#include "core/or/dos/dos_options.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/time/compat_time.h"

dos_params_t dos_params;
// Static storage starts every counter at zero. The code here only increments them, so they are
// totals since start-up, whatever the parameters later do.
dos_counters_t dos_counters;

namespace {

enum class dos_group { cc, conn, outq, stream, begindir };

constexpr int32_t kMax = INT32_MAX;

// A row ties a consensus name and its range to the option that may override it and the field that
// receives the result. load_group handles every row alike, so a new parameter needs a row, a
// larger array size and a field in dos_params_t.
struct dos_param_row {
  const char *name;
  int32_t default_val, min_val, max_val;
  int dos_options_t::*option;  // null: consensus only
  bool autobool;
  int32_t dos_params_t::*field;
  dos_group group;
};

using o = dos_options_t;
using p = dos_params_t;
using g = dos_group;

// In load order.
constexpr std::array<dos_param_row, 22> kParams = {{
    {"DoSCircuitCreationEnabled", 0, 0, 1, &o::DoSCircuitCreationEnabled,
     true, &p::cc_enabled, g::cc},
    {"DoSCircuitCreationMinConnections", 3, 1, kMax,
     &o::DoSCircuitCreationMinConnections, false, &p::cc_min_concurrent_conn,
     g::cc},
    {"DoSCircuitCreationRate", 3, 1, kMax, &o::DoSCircuitCreationRate, false,
     &p::cc_circuit_rate, g::cc},
    {"DoSCircuitCreationBurst", 90, 1, kMax, &o::DoSCircuitCreationBurst,
     false, &p::cc_circuit_burst, g::cc},
    {"DoSCircuitCreationDefenseTimePeriod", 3600, 0, kMax,
     &o::DoSCircuitCreationDefenseTimePeriod, false,
     &p::cc_defense_time_period, g::cc},
    {"DoSCircuitCreationDefenseType", 2, 1, 2,
     &o::DoSCircuitCreationDefenseType, false, &p::cc_defense_type, g::cc},
    {"DoSConnectionEnabled", 0, 0, 1, &o::DoSConnectionEnabled, true,
     &p::conn_enabled, g::conn},
    {"DoSConnectionMaxConcurrentCount", 100, 1, kMax,
     &o::DoSConnectionMaxConcurrentCount, false,
     &p::conn_max_concurrent_count, g::conn},
    {"DoSConnectionDefenseType", 2, 1, 2, &o::DoSConnectionDefenseType, false,
     &p::conn_defense_type, g::conn},
    {"DoSConnectionConnectRate", 20, 1, kMax, &o::DoSConnectionConnectRate,
     false, &p::conn_connect_rate, g::conn},
    {"DoSConnectionConnectBurst", 40, 1, kMax, &o::DoSConnectionConnectBurst,
     false, &p::conn_connect_burst, g::conn},
    {"DoSConnectionConnectDefenseTimePeriod", 86400, 10, kMax,
     &o::DoSConnectionConnectDefenseTimePeriod, false,
     &p::conn_connect_defense_time_period, g::conn},
    {"dos_num_circ_max_outq", 3, 0, kMax, nullptr, false,
     &p::num_circ_max_outq, g::outq},
    {"DoSStreamCreationEnabled", 0, 0, 1, &o::DoSStreamCreationEnabled, true,
     &p::stream_enabled, g::stream},
    {"DoSStreamCreationDefenseType", 2, 1, 3,
     &o::DoSStreamCreationDefenseType, false, &p::stream_defense_type,
     g::stream},
    {"DoSStreamCreationRate", 100, 1, kMax, &o::DoSStreamCreationRate, false,
     &p::stream_rate, g::stream},
    {"DoSStreamCreationBurst", 300, 1, kMax, &o::DoSStreamCreationBurst,
     false, &p::stream_burst, g::stream},
    {"DoSBeginDirLimitEnabled", 0, 0, 1, nullptr, true,
     &p::begindir_limit_enabled, g::begindir},
    {"DoSBeginDirRateEnabled", 1, 0, 1, &o::DoSBeginDirRateEnabled, true,
     &p::begindir_rate_enabled, g::begindir},
    {"DoSBeginDirDefenseType", 3, 1, 3, &o::DoSBeginDirDefenseType, false,
     &p::begindir_defense_type, g::begindir},
    {"DoSBeginDirRate", 10, 1, kMax, &o::DoSBeginDirRate, false,
     &p::begindir_rate, g::begindir},
    {"DoSBeginDirBurst", 60, 1, kMax, &o::DoSBeginDirBurst, false,
     &p::begindir_burst, g::begindir},
}};

// ROW's value: the option when it overrides (an auto-boolean not at
// "auto", a non-zero number, used as given), else the parameter of NS.
int32_t param_value(const dos_param_row &row, const networkstatus_t *ns) {
  // A row without an option gets the value that means "not set" for its kind, -1 for an
  // auto-boolean and 0 for a number, so both kinds fall through to the consensus below.
  const int option = row.option ? dos_get_options()->*row.option
                                : (row.autobool ? -1 : 0);
  if (row.autobool) {
    // Here 0 is a real setting: it forces the defence off even when the consensus turns it on.
    if (option != -1)
      return option != 0;
    return networkstatus_get_param(ns, row.name, row.default_val,
                                   row.min_val, row.max_val) != 0;
  }
  // For numbers 0 means "not set", so a zero can only come from the consensus.
  // DoSCircuitCreationDefenseTimePeriod, whose minimum is 0, is such a case.
  if (option != 0)
    return option;
  return networkstatus_get_param(ns, row.name, row.default_val, row.min_val,
                                 row.max_val);
}

// Writes only the fields of GROUP's rows; the other groups keep the values they had. This lets a
// server that is not a public relay load the BEGIN_DIR parameters alone.
void load_group(const networkstatus_t *ns, dos_group group) {
  for (const dos_param_row &row : kParams) {
    if (row.group == group)
      dos_params.*row.field = param_value(row, ns);
  }
}

// The groups are listed by hand: one added to dos_group but not here would keep its fields'
// initial values.
void load_all(const networkstatus_t *ns) {
  for (dos_group group : {g::cc, g::conn, g::outq, g::stream, g::begindir})
    load_group(ns, group);
}

}  // namespace

void dos_init(void) { load_all(nullptr); }

void dos_bridge_init(void) { load_group(nullptr, g::begindir); }

// Clearing these two flags is enough to make dos_enabled false and both defences answer NONE.
// Existing marks, counts and the other parameters stay as they are.
void dos_free_all(void) {
  dos_params.cc_enabled = 0;
  dos_params.conn_enabled = 0;
}

void dos_consensus_has_changed(const networkstatus_t *ns) {
  const or_options_t *options = get_options();
  // Loading turns off what the new consensus turns off.
  if (public_server_mode(options)) {
    // Options are consulted again on each load, so an override outlives any change of consensus.
    load_all(ns);
  } else if (server_mode(options)) {
    load_group(ns, g::begindir);
  }
}

// Only these two defences keep state per client address, so only they need the client history. The
// others keep theirs in the circuit or need none.
bool dos_enabled(void) {
  return dos_params.cc_enabled || dos_params.conn_enabled;
}

int32_t dos_autobool_param(int option, const char *name,
                           int32_t default_val) {
  if (option != -1)
    return option != 0;
  return networkstatus_get_param(nullptr, name, default_val, 0, 1) != 0;
}

// The random part keeps the end of a mark from following from PERIOD alone. With 3600, half is
// 1800 and extra is 1 to 1799, so the mark lasts 3601 to 5399 seconds. With 3, half is 1, the
// range would be empty, and the mark lasts exactly 3 seconds.
time_t dos_mark_until(time_t now, int32_t period) {
  const int32_t half = period / 2;
  const time_t extra = half > 1 ? crypto_rand_int_range(1, unsigned(half)) : 0;
  return now + period + extra;
}

dos_client_stats_t *dos_client_stats_of_channel(const channel_t *chan,
                                                vek_addr_t *addr_out) {
  // The null test must come first, as the later calls use the channel. On a null return *ADDR_OUT
  // may not have been filled in, so callers may read it only after getting a non-null result.
  if (!chan || !channel_is_client(chan) ||
      !channel_get_addr_if_possible(chan, addr_out))
    return nullptr;
  clientmap_entry_t *entry =
      geoip_lookup_client(addr_out, nullptr, GEOIP_CLIENT_CONNECT);
  // The result points into the history entry, so it must not be kept beyond the entry's life.
  return entry ? &entry->dos_stats : nullptr;
}

// Buckets must be started and refilled with this same clock, since their rates are per second.
// Being monotonic, it grants no tokens when the wall clock is changed.
uint32_t dos_bucket_now(void) {
  return uint32_t(monotime_coarse_absolute_sec());
}
