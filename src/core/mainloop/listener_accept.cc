// Accepting on listeners: a readable listener takes a bounded batch of new
// connections, drops the ones with a strange address or from an address
// its kind's policy refuses, and starts each accepted connection in the
// first state of its kind.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/listener_internal.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/dos/dos.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/policy/policies.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/status.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"

namespace {

constexpr int DEFAULT_MAX_ACCEPTS = 1024;
// How many connections one readable event of a listener may accept; the
// consensus can change it.
int mainloop_max_accepts = DEFAULT_MAX_ACCEPTS;

// What became of one accept.
enum class accept_step_t {
  next,      // a socket was taken (kept or dropped): go on
  stop,      // nothing more to take now, or a problem that ends the batch
  failed,    // the listener failed and is marked for close
};

accept_step_t accept_failed(connection_t *listener, int e) {
  if (e == EAGAIN || e == EWOULDBLOCK || e == ECONNABORTED) {
    connection_check_oos(get_n_open_sockets(), 0);
    return accept_step_t::stop;
  }
  if (socket_error_is_resource_limit(e)) {
    rep_hist_note_overload(OVERLOAD_FD_EXHAUSTED);
    warn_about_resource_exhaustion();
    connection_check_oos(get_n_open_sockets(), 1);
    return accept_step_t::stop;
  }
  log_warn(LD_NET, "accept() failed: %s. Closing listener.", strerror(e));
  connection_mark_for_close(listener);
  connection_check_oos(get_n_open_sockets(), 0);
  return accept_step_t::failed;
}

// SO_REUSEADDR on an accepted socket, so that a restarted daemon can
// bind its port while old connections linger. False after a log line.
bool make_socket_reuseable(int s, int new_type) {
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) == 0)
    return true;
  const int e = errno;
  if (e == EINVAL)
    log_debug(LD_NET, "make_socket_reuseable returned EINVAL");
  else
    log_warn(LD_NET, "Error setting SO_REUSEADDR flag on %s: %s",
             conn_type_to_string(new_type), strerror(e));
  return false;
}

// A peer address worth talking to: a full IPv4 or IPv6 socket address
// whose address and port are not zero.
bool check_sockaddr(const sockaddr *sa, socklen_t len) {
  const socklen_t want = sa->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                  : sizeof(sockaddr_in6);
  if (len != want) {
    log_info(LD_NET, "Length of address not as expected: %d vs %d",
             int(len), int(want));
    return false;
  }
  bool zero;
  if (sa->sa_family == AF_INET) {
    const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
    zero = sin->sin_addr.s_addr == 0 || sin->sin_port == 0;
  } else {
    const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    static const in6_addr any = {};
    zero = !memcmp(&sin6->sin6_addr, &any, sizeof(any)) ||
           sin6->sin6_port == 0;
  }
  if (zero) {
    log_info(LD_NET,
             "Address for new connection has address/port equal to zero.");
    return false;
  }
  return true;
}

// Whether the policy of NEW_TYPE lets ADDR in; refusals are logged.
bool admitted(int new_type, const vek_addr_t *addr) {
  switch (new_type) {
    case CONN_TYPE_AP:
      if (socks_policy_permits_address(addr))
        return true;
      log_notice(LD_APP, "Denying socks connection from untrusted address %s.",
                 fmt_and_decorate_addr(addr));
      return false;
    case CONN_TYPE_DIR:
      if (dir_policy_permits_address(addr))
        return true;
      log_notice(LD_DIRSERV, "Denying dir connection from address %s.",
                 fmt_and_decorate_addr(addr));
      return false;
    case CONN_TYPE_OR:
      // The connection DoS defence refuses silently.
      return dos_conn_addr_get_defense_type(addr) != DOS_CONN_DEFENSE_CLOSE;
    default:
      return true;
  }
}

// The connection for socket S accepted on the Unix socket LISTENER: a
// SOCKS stream or a control connection named after the socket's path.
connection_t *new_unix_conn(const connection_t *listener, int new_type) {
  connection_t *conn = connection_new(new_type, AF_UNIX);
  vek_addr_make_unspec(&conn->addr);
  conn->address = vek_strdup(listener->address);
  if (listener->type == CONN_TYPE_AP_LISTENER) {
    conn->port = 0;
    log_info(LD_NET, "New SOCKS AF_UNIX connection opened");
    return conn;
  }
  vek_assert(listener->type == CONN_TYPE_CONTROL_LISTENER);
  vek_assert(new_type == CONN_TYPE_CONTROL);
  conn->port = 1;
  log_notice(LD_CONTROL, "New control connection opened.");
  return conn;
}

// The connection for a peer at ADDR:PORT.
connection_t *new_ip_conn(int family, int new_type, const vek_addr_t *addr,
                          uint16_t port) {
  connection_t *conn = connection_new(new_type, family);
  conn->addr = *addr;
  conn->port = port;
  conn->address = vek_addr_to_str_dup(addr);
  if (new_type == CONN_TYPE_AP)
    log_info(LD_NET, "New SOCKS connection opened from %s.",
             fmt_and_decorate_addr(addr));
  else if (new_type == CONN_TYPE_CONTROL)
    log_notice(LD_CONTROL, "New control connection opened from %s.",
               fmt_and_decorate_addr(addr));
  else if (new_type == CONN_TYPE_METRICS)
    log_info(LD_CONTROL, "New metrics connection opened from %s.",
             fmt_and_decorate_addr(addr));
  return conn;
}

// Takes one connection from LISTENER and starts it as a NEW_TYPE
// connection.
accept_step_t accept_one(connection_t *listener, int new_type) {
  sockaddr_storage ss = {};
  socklen_t len = sizeof(ss);
  auto *sa = reinterpret_cast<sockaddr *>(&ss);
  const int s = vek_accept_socket_nonblocking(listener->s, sa, &len);
  if (s < 0)
    return accept_failed(listener, errno);
  log_debug(LD_NET, "Connection accepted on socket %d (child of fd %d).", s,
            listener->s);
  connection_check_oos(get_n_open_sockets(), 0);
  if (!make_socket_reuseable(s, new_type)) {
    vek_close_socket(s);
    return accept_step_t::stop;
  }
  const or_options_t *options = get_options();
  if (options->ConstrainedSockets)
    set_constrained_socket_buffers(s, int(options->ConstrainedSockSize));
  if (ss.ss_family != listener->sock_family) {
    log_info(LD_BUG,
             "A listener connection returned a socket with a mismatched "
             "family. %s for addr_family %d gave us a socket with address "
             "family %d.  Dropping.",
             conn_type_to_string(listener->type), listener->sock_family,
             int(ss.ss_family));
    vek_close_socket(s);
    return accept_step_t::next;
  }
  vek_addr_t addr;
  vek_addr_make_unspec(&addr);
  uint16_t port = 0;
  const bool is_unix = listener->sock_family == AF_UNIX;
  if (!is_unix) {
    if (!check_sockaddr(sa, len)) {
      log_info(LD_NET, "accept() returned a strange address; closing "
                       "connection.");
      vek_close_socket(s);
      return accept_step_t::next;
    }
    vek_addr_from_sockaddr(&addr, sa, &port);
  }
  if ((!is_unix || new_type == CONN_TYPE_AP) && !admitted(new_type, &addr)) {
    rep_hist_note_conn_rejected(unsigned(new_type), listener->sock_family);
    vek_close_socket(s);
    return accept_step_t::next;
  }
  if (new_type == CONN_TYPE_OR && !is_unix) set_socket_nodelay(s);
  connection_t *conn = is_unix ? new_unix_conn(listener, new_type)
                               : new_ip_conn(listener->sock_family, new_type,
                                             &addr, port);
  conn->s = s;
  conn->accepted_from_listener = 1;
  if (connection_add(conn) < 0) {
    connection_free(conn);
    return accept_step_t::stop;
  }
  if (connection_init_accepted_conn(conn, CONST_TO_LISTENER_CONN(listener)) <
      0) {
    if (!conn->marked_for_close)
      connection_mark_for_close(conn);
    return accept_step_t::stop;
  }
  note_connection(true, conn);
  return accept_step_t::next;
}

// A client stream starts with its listener's settings and the current
// NEWNYM epoch, in the state its front end waits in.
int init_accepted_entry(entry_connection_t *entry,
                        const listener_connection_t *listener) {
  connection_t *conn = ENTRY_TO_CONN(entry);
  entry->entry_cfg = listener->entry_cfg;
  entry->isolation_flags = listener->isolation;
  entry->session_group = listener->session_group;
  entry->nym_epoch = get_signewnym_epoch();
  entry->socks_request->listener_kind = uint8_t(listener->base_.type);
  // A new application connection is user activity: a dormant client wakes.
  note_user_activity(time(nullptr));
  switch (listener->base_.type) {
    case CONN_TYPE_AP_LISTENER:
      conn->state = AP_CONN_STATE_SOCKS_WAIT;
      entry->socks_request->prefer_no_auth =
          listener->entry_cfg.prefer_socks_no_auth;
      entry->socks_request->use_extended_errors =
          listener->entry_cfg.extended_errors;
      return 0;
    case CONN_TYPE_AP_TRANS_LISTENER:
      entry->is_transparent_ap = 1;
      conn->state = AP_CONN_STATE_CIRCUIT_WAIT;
      return connection_ap_process_transparent(entry);
    case CONN_TYPE_AP_NATD_LISTENER:
      entry->is_transparent_ap = 1;
      conn->state = AP_CONN_STATE_NATD_WAIT;
      return 0;
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER:
      conn->state = AP_CONN_STATE_HTTP_CONNECT_WAIT;
      return 0;
    default:
      return 0;
  }
}

}  // namespace

void connection_consensus_has_changed(const networkstatus_t *ns) {
  if (BUG(!ns))
    return;
  mainloop_max_accepts = networkstatus_get_param(
      ns, "mainloop_max_accepts", DEFAULT_MAX_ACCEPTS, 1, INT32_MAX);
}

int connection_handle_listener_read(connection_t *conn, int new_type) {
  if (mainloop_max_accepts <= 0)
    return 0;
  int n_accepted = 0;
  accept_step_t step = accept_step_t::next;
  while (n_accepted < mainloop_max_accepts) {
    step = accept_one(conn, new_type);
    if (step != accept_step_t::next)
      break;
    ++n_accepted;
  }
  if (n_accepted > 0)
    log_debug(LD_NET, "Listener accepted %d new connections", n_accepted);
  return step == accept_step_t::failed ? -1 : 0;
}

int connection_init_accepted_conn(connection_t *conn,
                                  const listener_connection_t *listener) {
  connection_start_reading(conn);
  switch (conn->type) {
    case CONN_TYPE_OR: {
      or_connection_t *or_conn = TO_OR_CONN(conn);
      connection_or_event_status(or_conn, OR_CONN_EVENT_NEW, 0);
      const int r = connection_tls_start_handshake(or_conn, 1);
      if (r < 0)
        connection_or_close_for_error(or_conn, 0);
      return r;
    }
    case CONN_TYPE_AP:
      return init_accepted_entry(TO_ENTRY_CONN(conn), listener);
    case CONN_TYPE_DIR:
      conn->purpose = DIR_PURPOSE_SERVER;
      conn->state = DIR_CONN_STATE_SERVER_COMMAND_WAIT;
      return 0;
    case CONN_TYPE_CONTROL:
      conn->state = CONTROL_CONN_STATE_NEEDAUTH;
      return 0;
    case CONN_TYPE_EXT_OR:
      return connection_ext_or_start_auth(TO_OR_CONN(conn));
    default:
      return 0;
  }
}
