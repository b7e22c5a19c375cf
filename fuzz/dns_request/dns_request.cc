// One datagram from an application to a DNS port, through everything the
// daemon puts it through: the listener's kernel filter, libevent's DNS
// server and the daemon's request handling, up to the streams it starts
// (closed again after each input, which answers them). The listener and
// the asking socket are a UDP pair on 127.0.0.1 inside this process:
// nothing leaves the machine. Checked: a datagram too short for a DNS
// header is never answered and starts no stream; every reply is a reply
// (header whole, answer bit set) to the datagram's own transaction; at
// most one reply per datagram; no stream outlives its close.
#include <event2/event.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/reasons.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/client/dnsserv.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/event_base.h"
#include "support/process_options.h"

namespace {

constexpr size_t kDnsHeaderLen = 12;

struct dns_pair_t {
  connection_t *listener = nullptr;
  int client = -1;  // connected to the listener
};

dns_pair_t &pair() {
  static dns_pair_t p;
  return p;
}

// The DNS listener on 127.0.0.1 and a client socket connected to it.
void open_pair(void) {
  dns_pair_t &p = pair();
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  fuzz_require(s >= 0, "no UDP socket");
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(sin);
  fuzz_require(bind(s, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) == 0 &&
                   getsockname(s, reinterpret_cast<sockaddr *>(&sin), &len) == 0,
               "cannot bind on loopback");
  p.listener = connection_new(CONN_TYPE_AP_DNS_LISTENER, AF_INET);
  p.listener->s = s;
  p.listener->port = ntohs(sin.sin_port);
  fuzz_require(connection_add(p.listener) == 0, "cannot add the listener");
  p.listener->state = LISTENER_STATE_READY;
  dnsserv_configure_listener(p.listener);
  fuzz_require(TO_LISTENER_CONN(p.listener)->dns_server_port != nullptr,
               "the DNS server did not start");
  p.client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  fuzz_require(p.client >= 0 &&
                   connect(p.client, reinterpret_cast<sockaddr *>(&sin),
                           sizeof(sin)) == 0,
               "cannot connect to the listener");
}

// The datagrams waiting on the client socket.
std::vector<std::string> take_replies(void) {
  std::vector<std::string> out;
  char buf[2048];
  for (ssize_t n; (n = recv(pair().client, buf, sizeof(buf), 0)) >= 0;)
    out.emplace_back(buf, size_t(n));
  return out;
}

std::vector<entry_connection_t *> dns_streams(void) {
  std::vector<entry_connection_t *> out;
  for (connection_t *c :
       smartlist_items<connection_t>(get_connection_array())) {
    if (c->type == CONN_TYPE_AP && !c->marked_for_close &&
        TO_EDGE_CONN(c)->is_dns_request)
      out.push_back(TO_ENTRY_CONN(c));
  }
  return out;
}

// Runs the loop until the listener's socket has nothing left to read
// (bounded: the datagram is queued by the time sendto returns).
void serve_datagram(void) {
  for (int round = 0; round < 100; ++round) {
    event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
    pollfd p = {pair().listener->s, POLLIN, 0};
    if (poll(&p, 1, 0) == 0)
      return;
  }
  fuzz_require(false, "the DNS server leaves a datagram unread");
}

// Closes every stream the datagram started (which answers it) and frees
// them as the loop's reaper does.
void close_streams(void) {
  for (entry_connection_t *entry : dns_streams())
    connection_mark_unattached_ap(entry, END_STREAM_REASON_DONE);
  mainloop_schedule_postloop_cleanup();
  event_base_loop(vek_libevent_get_base(), EVLOOP_NONBLOCK);
  fuzz_require(dns_streams().empty(), "a closed stream is still open");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  ensure_event_base();
  vek_init_connection_lists();
  initialize_mainloop_events();
  open_pair();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz_bug_guard guard;
  (void)take_replies();  // late answers to earlier inputs
  const ssize_t sent = send(pair().client, data, size, 0);
  if (sent < 0)
    return 0;  // too long for one datagram
  serve_datagram();
  if (size < kDnsHeaderLen)
    fuzz_require(dns_streams().empty(), "a headerless datagram made a stream");
  close_streams();
  const std::vector<std::string> replies = take_replies();
  if (size < kDnsHeaderLen)
    fuzz_require(replies.empty(), "a headerless datagram was answered");
  fuzz_require(replies.size() <= 1, "one datagram, several replies");
  for (const std::string &r : replies) {
    fuzz_require(r.size() >= kDnsHeaderLen, "a reply without a whole header");
    fuzz_require(r[0] == char(data[0]) && r[1] == char(data[1]),
                 "a reply to another transaction");
    fuzz_require((uint8_t(r[2]) & 0x80) != 0, "a reply without the answer bit");
  }
  return 0;
}
