/*
 * Passes relay messages through without spreading them: the send choice returns the circuit it was
 * given, a received message counts as in order at once, and the queue is always empty. A SWITCH is
 * the exception, as it closes the circuit it came on.
 */
#include "core/or/conflux.h"

#include "core/or/circuitlist.h"
#include "core/or/relay_msg.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

bool conflux_should_multiplex(uint8_t relay_command) {
  switch (relay_command) {
    case RELAY_COMMAND_BEGIN:
    case RELAY_COMMAND_DATA:
    case RELAY_COMMAND_END:
    case RELAY_COMMAND_CONNECTED:
    case RELAY_COMMAND_RESOLVE:
    case RELAY_COMMAND_RESOLVED:
    case RELAY_COMMAND_XOFF:
    case RELAY_COMMAND_XON:
      return true;
    default:
      break;
  }
  const bool known = (relay_command >= 5 && relay_command <= 15) ||
                     (relay_command >= 19 && relay_command <= 22) ||
                     (relay_command >= 32 && relay_command <= 42);
  // The answer is false either way; the ranges above decide only whether the refusal is logged.
  if (!known)
    log_warn(LD_BUG, "Conflux asked to multiplex unknown relay command %d",
             int(relay_command));
  return false;
}

circuit_t *conflux_decide_circ_for_send(conflux_t *, circuit_t *orig_circ,
                                        uint8_t) {
  return orig_circ;
}

void conflux_note_cell_sent(conflux_t *, circuit_t *, uint8_t) {}

bool conflux_process_relay_msg(conflux_t *, circuit_t *, crypt_path_t *,
                               const relay_msg_t *) {
  return true;
}

conflux_msg_t *conflux_dequeue_relay_msg(circuit_t *) { return nullptr; }

void conflux_update_rtt(conflux_t *, circuit_t *, uint64_t) {}

void conflux_relay_msg_free_(conflux_msg_t *msg) {
  if (!msg)
    return;
  // The message copy goes first, because MSG holds the pointer to it.
  relay_msg_free(msg->msg);
  vek_free(msg);
}

int conflux_process_switch_command(circuit_t *circ, crypt_path_t *,
                                   const relay_msg_t *) {
  // The -1 tells the caller that CIRC is already marked and must not be used further for this
  // message.
  circuit_mark_for_close(circ, END_CIRC_REASON_VEKPROTOCOL);
  return -1;
}
