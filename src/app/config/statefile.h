// The state file ("state" in the data directory): facts that must survive
// a restart but are not configuration. One global or_state_t, loaded once
// by the first successful acting on options, saved when due and at exit,
// freed by or_state_free_all. A file that cannot be parsed or validated
// is moved aside ("state.N") and replaced by a fresh state; it never stops
// the daemon.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "app/config/or_state_st.h"

struct config_mgr_t;
struct vek_addr_t;

// The magic number the state format declares.
inline constexpr uint32_t OR_STATE_MAGIC = 0x57a73f57;

// The state manager, built on first use with the subsystems' state blocks.
const config_mgr_t *get_state_mgr(void);

// The loaded state; fatal before or_state_load succeeded.
or_state_t *get_or_state(void);
bool or_state_loaded(void);
// Loads "state", or starts a fresh one (written at once). -1 only when the
// file cannot be read, is not a regular file, or cannot be split in lines.
int or_state_load(void);
// Writes the state when its next_write time has come. 0, or -1 when the
// write failed (retried an hour later).
int or_state_save(time_t now);
// The change in STATE must be on disk by WHEN (0: as soon as possible).
void or_state_mark_dirty(or_state_t *state, time_t when);
bool did_last_state_file_write_fail(void);

// "address:port" (new string) where the server transport NAME should
// listen: the configured address, else the one it used last time, else
// "0.0.0.0:0".
char *get_stored_bindaddr_for_server_transport(const char *transport);
// Remembers that the server transport NAME listens on ADDR:PORT.
void save_transport_to_state(const char *transport, const vek_addr_t *addr,
                             uint16_t port);

// Frees the state and its manager (exit).
void or_state_free_all(void);
