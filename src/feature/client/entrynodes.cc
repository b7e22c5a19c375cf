// Until guard selection exists there is no list of our own: the lines read
// from the state are accepted and left where they are, so that a state
// written by a later build keeps its guards.
#include "feature/client/entrynodes.h"

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/client/bridges.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerset.h"
#include "lib/err/util_bug.h"
#include "lib/math/fp.h"

int entry_guards_parse_state(or_state_t *state, int set, char **msg) {
  (void)state;
  (void)set;
  (void)msg;
  return 0;
}

void entry_guards_update_state(or_state_t *state) { (void)state; }

int guards_update_all(void) { return 0; }

void entry_guards_free_all(void) {}

void purge_vanguards_lite(void) {}

void maintain_layer2_guards(void) {}

void entry_guard_cancel(circuit_guard_state_t **guard_state) {
  *guard_state = nullptr;
}

void circuit_guard_state_free_(circuit_guard_state_t *state) {
  vek_assert_nonfatal(!state);
}

int entry_guard_succeeded(circuit_guard_state_t **) { return -1; }

bool entry_guard_could_succeed(const circuit_guard_state_t *) {
  // Without guards any circuit may be reused; with them, no circuit holds
  // a claim yet, so none may.
  return !get_options()->UseEntryGuards_;
}

bool entry_guard_state_should_expire(circuit_guard_state_t *) { return true; }

entry_guard_handle_t *entry_guard_handle_from_state(
    const circuit_guard_state_t *) {
  return nullptr;
}

void entry_guard_handle_release(entry_guard_handle_t *handle) {
  vek_assert_nonfatal(!handle);
}

void entry_guard_connection_failed(entry_guard_handle_t *) {}

guard_selection_t *get_guard_selection_info(void) { return nullptr; }

void entry_guards_note_internet_connectivity(guard_selection_t *) {}

bool entry_guards_upgrade_waiting_circuits(guard_selection_t *,
                                           const smartlist_t *,
                                           smartlist_t *) {
  return false;
}

const node_t *guards_choose_guard(origin_circuit_t *, cpath_build_state_t *,
                                  int, circuit_guard_state_t **out) {
  *out = nullptr;
  return nullptr;
}

const node_t *guards_choose_dirguard(uint8_t,
                                     circuit_guard_state_t **guard_state_out) {
  *guard_state_out = nullptr;
  return nullptr;
}

bool entry_list_is_constrained(const or_options_t *options) {
  return options->UseBridges ||
         (!routerset_is_empty(options->EntryNodes) && options->StrictNodes);
}

bool guards_retry_optimistic(const or_options_t *) { return false; }

bool vanguards_lite_is_enabled(void) { return false; }

const routerset_t *get_layer2_guards(void) { return nullptr; }

int should_apply_guardfraction(const networkstatus_t *ns) {
  const int option = get_options()->UseGuardFraction;
  if (option != -1)
    return option;
  return networkstatus_get_param(ns, "UseGuardFraction", 0, 0, 1);
}

void guard_get_guardfraction_bandwidth(guardfraction_bandwidth_t *out,
                                       int bandwidth, uint32_t percentage) {
  vek_assert(percentage <= 100);
  const int64_t guard =
      vek_llround(double(bandwidth) * double(percentage) / 100.0);
  out->guard_bw = int(guard);
  out->non_guard_bw = bandwidth - out->guard_bw;
}

int num_bridges_usable(bool) {
  return smartlist_len(bridge_list_get());
}

const char *entry_guards_get_err_str_if_dir_info_missing(int, int, int) {
  return nullptr;
}
