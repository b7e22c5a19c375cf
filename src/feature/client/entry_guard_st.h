// The records of the entry-guard module: guard selection contexts, the
// sampled guards they own, the weak handles that circuits and channels
// keep on a guard, and the claims (circuit guard states) that circuits and
// directory connections hold. Only the entry-guard module and its tests
// read these fields; everyone else goes through entrynodes.h. Main thread
// only.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "feature/client/entrynodes.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/net/address.h"

struct smartlist_t;

// Path-bias counters and verdicts of one guard. The counters are doubles
// because they are scaled down as they grow; the flags are never stored.
struct guard_pathbias_t {
  unsigned pb_noticed : 1;
  unsigned pb_warned : 1;
  unsigned pb_extreme : 1;
  unsigned pb_disabled : 1;  // keeps the guard out of the filtered set
  unsigned pb_use_noticed : 1;
  unsigned pb_use_extreme : 1;
  double circ_attempts;
  double circ_successes;
  double successful_circuits_closed;
  double collapsed_circuits;
  double unusable_circuits;
  double timeouts;
  double use_attempts;
  double use_successes;
};

// What handles point to: outlives the guard while handles are out.
struct entry_guard_handle_anchor_t {
  entry_guard_t *guard;  // null once the guard is freed
  unsigned refs;         // outstanding handles
};
// A weak reference to a guard: empty once the guard is freed.
struct entry_guard_handle_t {
  entry_guard_handle_anchor_t *anchor;  // shared; never null
};

inline constexpr unsigned REACH_NO = 0;
inline constexpr unsigned REACH_YES = 1;
inline constexpr unsigned REACH_MAYBE = 2;

inline constexpr size_t GUARD_NICKNAME_BUF_LEN = 42;

// One sampled guard, owned by its context's sampled_guards.
struct entry_guard_t {
  entry_guard_handle_anchor_t *anchor = nullptr;  // owned with the handles

  char nickname[GUARD_NICKNAME_BUF_LEN] = {};  // empty for unnamed bridges
  char identity[DIGEST_LEN] = {};              // all zero: unknown bridge

  time_t sampled_on = 0;
  time_t unlisted_since_date = 0;  // 0 while listed
  std::optional<std::string> sampled_by;  // daemon version that sampled it
  bool listed = false;

  time_t confirmed_on = 0;  // 0 when not confirmed
  int sampled_idx = 0;
  int confirmed_idx = -1;   // -1 when not confirmed

  std::string selection_name;                   // its context's name
  std::unique_ptr<vek_addr_port_t> bridge_addr;  // bridges only

  // Not stored.
  time_t last_attempt_at = 0;
  unsigned reachability = REACH_MAYBE;
  bool is_pending = false;
  bool is_persistent = false;
  time_t first_failure_at = 0;
  bool filtered = false;
  bool usable_filtered = false;
  bool is_primary = false;

  std::string extra_fields;  // items a later build wrote, kept verbatim

  guard_selection_t *in_selection = nullptr;  // borrowed; outlives the guard
  guard_pathbias_t pb = {};
};

// One guard selection context; owned by the module's context list.
struct guard_selection_t {
  std::string name;
  guard_selection_type_t type = GS_TYPE_DEFAULT;
  bool primary_up_to_date = false;
  smartlist_t *sampled_guards = nullptr;          // owned guards, by sampled_idx
  smartlist_t *confirmed_entry_guards = nullptr;  // borrowed, by sampled_idx
  smartlist_t *primary_entry_guards = nullptr;    // borrowed, by priority
  time_t last_time_on_network = 0;
  int confirm_counter = 0;
  int sample_counter = 0;
};

// What a circuit's guard must not be.
struct entry_guard_restriction_t {
  entry_guard_restriction_type_t type = RST_EXIT_NODE;
  char excluded_exit[DIGEST_LEN] = {};  // all but RST_MD_DIRSERVER
  smartlist_t *excluded_ids = nullptr;  // RST_EXCL_LIST: owned digests
};

// A circuit's (or directory connection's) claim on a guard.
struct circuit_guard_state_t {
  entry_guard_handle_t *guard = nullptr;  // owned handle
  time_t state_since = 0;
  uint8_t state = 0;                                 // CGS_*
  entry_guard_restriction_t *restriction = nullptr;  // owned; may be null
};
