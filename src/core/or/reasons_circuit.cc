// Circuit end reasons as controller words.
#include <iterator>

#include "core/or/circuit/circuitlist.h"
#include "core/or/reasons.h"
#include "lib/log/log.h"

namespace {

// The lowest circuit end reason, local only (an introduction circuit no
// longer needed).
constexpr int kFirstCircuitReason = END_CIRC_REASON_IP_NOW_REDUNDANT;

// Position stands for the code, so the words must stay in numeric order without gaps: reason -4 is
// entry 0, and 0 ("NONE") is entry 4.
constexpr const char *kCircuitWords[] = {
    "IP_NOW_REDUNDANT", "MEASUREMENT_EXPIRED", "NOPATH",     "ORIGIN",
    "NONE",             "VEKPROTOCOL",         "INTERNAL",   "REQUESTED",
    "HIBERNATING",      "RESOURCELIMIT",       "CONNECTFAILED",
    "OR_IDENTITY",      "CHANNEL_CLOSED",      "FINISHED",   "TIMEOUT",
    "DESTROYED",        "NOSUCHSERVICE"};

}  // namespace

const char *circuit_end_reason_to_control_string(int reason) {
  // The sign is tested first because a negative int also has bit 0x200 set; clearing it would turn
  // -4 into -516.
  const bool remote = reason >= 0 && (reason & END_CIRC_REASON_FLAG_REMOTE);
  if (remote)
    reason &= ~END_CIRC_REASON_FLAG_REMOTE;
  // A remote 0x203 has become 3 here, giving index 7, "REQUESTED".
  const int index = reason - kFirstCircuitReason;
  if (index >= 0 && index < int(std::size(kCircuitWords)))
    return kCircuitWords[index];
  if (remote)
    log_warn(LD_PROTOCOL, "Remote server sent bogus reason code %d", reason);
  else
    log_warn(LD_BUG, "Unrecognized reason code %d", reason);
  return nullptr;
}
