// One row of the subsystem table: a named part of the daemon with its place
// in the start-up order and its optional hooks. Each module defines its own
// row (a static, read-only record) in its "<module>_sys" file; the subsystem
// manager of the process entry walks the table. Main thread only.
#pragma once

struct config_format_t;
struct pubsub_connector_t;
struct smartlist_t;

inline constexpr int MIN_SUBSYS_LEVEL = -100;
inline constexpr int MAX_SUBSYS_LEVEL = 100;

struct subsys_fns_t {
  // Every member has a default, so a row names only the hooks it fills.
  const char *name = nullptr;      // also its name for publish/subscribe
  const char *location = nullptr;  // source file that defines the row
  bool supported = false;  // false: ignored except by the list dump and formats
  int level = 0;           // -100..100; rows appear in non-decreasing order

  int (*initialize)(void) = nullptr;                  // negative: fatal
  int (*add_pubsub)(pubsub_connector_t *connector) = nullptr;  // negative: fatal
  void (*prefork)(void) = nullptr;
  void (*postfork)(void) = nullptr;
  void (*thread_cleanup)(void) = nullptr;
  void (*shutdown)(void) = nullptr;

  const config_format_t *options_format = nullptr;
  const config_format_t *state_format = nullptr;
  int (*set_options)(void *options_block) = nullptr;  // negative: cannot apply
  int (*set_state)(void *state_block) = nullptr;      // negative: error
  int (*flush_state)(void *state_block) = nullptr;    // negative: error
  // The subsystem's metrics stores, a list of metrics_store_t (borrowed).
  const smartlist_t *(*get_metrics)(void) = nullptr;
};
