// The steps shared by the two directory picks (dirserver_select*.cc).
// Main thread only.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>

#include "core/or/policy/reachable_addr.h"

struct or_options_t;
struct routerstatus_t;
struct vek_addr_t;

// What one pass over the candidates skipped.
struct dirpick_counts {
  int n_excluded = 0;  // in ExcludeNodes
  int n_busy = 0;      // a fetch of the same kind is open to it
};

// How a candidate can be reached in one pass.
enum class dirpick_route { tunnel, direct, none };

// What the options say about reaching candidates in a pass that prefers
// the configured address family (TRY_IP_PREF) or not.
struct dirpick_reach {
  dirpick_reach(const or_options_t *options, bool try_ip_pref);
  // The route to a candidate, given whether the reachable-address policy
  // allows its OR or directory address (ALLOWS, asked lazily) and FLAGS.
  dirpick_route route(
      int flags, const std::function<bool(firewall_connection_t)> &allows) const;

  bool skip_or_fw, skip_dir_fw;  // the policy need not be asked
  bool must_have_or;             // only tunnelled requests
};

// Whether a candidate is skipped, counting why: EXCLUDED (while
// TRY_EXCLUDING), or a fetch FLAGS rules out is open to DIRPORT at IPV4
// or IPV6.
bool dirpick_skipped(bool try_excluding, bool excluded,
                     const vek_addr_t *ipv4, const vek_addr_t *ipv6,
                     uint16_t dirport, int flags, dirpick_counts *counts);

// One pass: the chosen entry or null, counting skips into *COUNTS.
using dirpick_pass_fn = std::function<const routerstatus_t *(
    bool try_excluding, bool try_ip_pref, dirpick_counts *counts)>;

// Runs PASS with every preference, then without the address-family
// preference, then without ExcludeNodes, as long as nothing is chosen and
// the options allow it. Stores the busy count of the last pass in
// *BUSY_OUT (may be null) and logs the outcome.
const routerstatus_t *dirpick_with_relaxation(const dirpick_pass_fn &pass,
                                              int *busy_out);
// PICK (storing its busy count), and when it found nothing, FLAGS has
// PDS_RETRY_IF_NO_SERVERS and no server was busy: logs RETRY_MESSAGE,
// runs MARK_UP and picks once more.
const routerstatus_t *dirpick_retrying(
    const std::function<const routerstatus_t *(int *busy_out)> &pick,
    int flags, const char *retry_message,
    const std::function<void()> &mark_up);
// Whether the server of RS answered "busy" within the hour before NOW.
bool dirserver_is_overloaded(const routerstatus_t *rs, time_t now);
