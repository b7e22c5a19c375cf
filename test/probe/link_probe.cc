// vek-link-probe: runs the daemon's ordinary start-up, then opens one link
// (or waits for the first incoming one) and reports it on standard output:
//
//   open link=<version> rsa=<40 hex> ed=<43 base64|none>
//
// with the identities the peer proved (zeros and "none" for a client),
// holds the link --hold seconds and exits 0; when the link closes first or
// nothing opens within 30 seconds it prints "closed" and exits 1. In
// circuit mode it builds circuits instead (link_probe_circuit.h), and may
// open one stream on them (link_probe_stream.h) or exchange onion-service
// cells through them (link_probe_onion.h). A
// test program: the daemon itself has no such mode. Options:
// link_probe_args.h.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <event2/event.h>

#include "app/config/config.h"
#include "app/main/main.h"
#include "app/main/shutdown.h"
#include "app/main/subsystem_list.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/channel/channeltls.h"
#include "core/or/channel/command.h"
#include "core/or/conn_type.h"
#include "core/or/channel/or_connection_st.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "link_probe_args.h"
#include "link_probe_circuit.h"

namespace {

constexpr time_t kGiveUpAfter = 30;
constexpr long kTickUsec = 50 * 1000;

struct probe_t {
  link_probe_args_t args;
  time_t started = 0;
  time_t opened = 0;        // 0 until the link opened
  uint64_t chan_id = 0;     // the channel watched; 0 before there is one
  bool launched = false;
  periodic_timer_t *timer = nullptr;
};

void finish(probe_t *probe, int code) {
  if (code != 0)
    printf("closed\n");
  fflush(stdout);
  periodic_timer_disable(probe->timer);
  vek_shutdown_event_loop_and_exit(code);
}

// The first accepted OR connection's channel, or 0.
uint64_t first_incoming_channel(void) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (conn->type != CONN_TYPE_OR || conn->marked_for_close)
      continue;
    or_connection_t *or_conn = TO_OR_CONN(conn);
    if (!or_conn->is_outgoing && or_conn->chan)
      return channel_tls_to_base(or_conn->chan)->global_identifier;
  }
  return 0;
}

void print_open(channel_t *chan) {
  const channel_tls_t *tls = channel_tls_from_base(chan);
  char rsa[41];
  base16_encode(rsa, sizeof(rsa), chan->identity_digest, 20);
  std::string ed = "none";
  ed25519_public_key_t key;
  memcpy(key.pubkey, chan->ed25519_identity.pubkey, sizeof(key.pubkey));
  if (!fast_mem_is_zero(reinterpret_cast<const char *>(key.pubkey),
                        sizeof(key.pubkey))) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &key);
    ed = b64;
  }
  printf("open link=%d rsa=%s ed=%s\n",
         tls->conn ? int(tls->conn->link_proto) : 0, rsa, ed.c_str());
  fflush(stdout);
}

void launch(probe_t *probe) {
  probe->launched = true;
  if (probe->args.circuit_handshake) {
    if (probe_circuits_launch(probe->args) < 0)
      finish(probe, 1);
    return;
  }
  if (!probe->args.connect)
    return;
  const probe_hop_t &peer = probe->args.hops.front();
  channel_t *chan = channel_connect(
      &peer.addr, peer.port,
      reinterpret_cast<const char *>(probe->args.rsa_id),
      probe->args.have_ed ? &probe->args.ed_id : nullptr, nullptr, 0);
  if (!chan) {
    finish(probe, 1);
    return;
  }
  command_setup_channel(chan);
  probe->chan_id = chan->global_identifier;
}

void tick(periodic_timer_t *, void *arg) {
  auto *probe = static_cast<probe_t *>(arg);
  const time_t now = time(nullptr);
  if (!probe->launched)
    launch(probe);
  if (probe->args.circuit_handshake) {
    const int done = probe_circuits_tick(probe->args, now);
    if (done >= 0)
      finish(probe, done);
    else if (now - probe->started >=
             kGiveUpAfter + probe->args.hold_seconds)
      finish(probe, 1);
    return;
  }
  if (probe->opened) {
    if (now - probe->opened >= probe->args.hold_seconds)
      finish(probe, 0);
    return;
  }
  if (!probe->chan_id && !probe->args.connect)
    probe->chan_id = first_incoming_channel();
  channel_t *chan =
      probe->chan_id ? channel_find_by_global_id(probe->chan_id) : nullptr;
  if (probe->chan_id && (!chan || channel_is_closed_or_error(chan) ||
                         chan->state == CHANNEL_STATE_CLOSING)) {
    finish(probe, 1);
    return;
  }
  if (chan && chan->state == CHANNEL_STATE_OPEN) {
    print_open(chan);
    probe->opened = now;
    if (probe->args.hold_seconds == 0)
      finish(probe, 0);
    return;
  }
  if (now - probe->started >= kGiveUpAfter)
    finish(probe, 1);
}

}  // namespace

int main(int argc, char **argv) {
  probe_t probe;
  std::string err;
  if (link_probe_parse_args(argc, argv, &probe.args, &err) < 0) {
    fprintf(stderr,
            "vek-link-probe: %s\n"
            "usage: vek-link-probe -f VEKRC [daemon options]\n"
            "         (--connect ADDR:PORT --rsa HEX [--ed BASE64] | --accept)"
            " [--hold SECONDS]\n"
            "       vek-link-probe -f VEKRC [daemon options]"
            " (--connect ADDR:PORT --relay-dir DIR)...\n"
            "         [--circuit fast|ntor|ntor3] [--drop N] [--spoil]"
            " [--circuits N] [--purpose N]\n"
            "         [--begin HOST:PORT [--send FILE] | --resolve NAME |"
            " --begin-dir] [--out FILE]\n"
            "       vek-link-probe -f VEKRC [daemon options]"
            " (--connect ADDR:PORT --relay-dir DIR)...\n"
            "         (--intro [--unknown-key] [--twice] | --rendezvous)"
            " [--cell-len N]\n"
            "         [--one-hop service|client] [--hold SECONDS]\n",
            err.c_str());
    return 2;
  }
  // The daemon's own start-up, up to its main loop.
  std::vector<const subsys_fns_t *> table(vek_subsystems,
                                          vek_subsystems + n_vek_subsystems);
  table.push_back(&sys_link_probe_circuit);
  subsystems_set_table(table.data(), unsigned(table.size()));
  event_set_mem_functions(vek_malloc_, vek_realloc_, vek_free_);
  subsystems_init();
  init_protocol_warning_severity_level();
  pubsub_install();
  if (vek_init(int(probe.args.daemon_argv.size()),
               probe.args.daemon_argv.data()) != 0) {
    vek_free_all(0);
    return 1;
  }
  pubsub_connect();
  probe.started = time(nullptr);
  const timeval every = {0, kTickUsec};
  probe.timer = periodic_timer_new(vek_libevent_get_base(), &every, tick,
                                   &probe);
  int result = run_vek_main_loop();
  periodic_timer_free(probe.timer);
  vek_cleanup();
  if (result != 0 && !probe.opened && probe.launched)
    result = 1;
  return result < 0 ? 1 : result;
}
