// Opening outbound sockets. Every attempt, good or bad, lets the
// out-of-sockets handler look at the current socket count; running out of
// descriptors or ports tells it so.
#include "core/mainloop/connection_connect.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/or/conn_type.h"
#include "core/or/channel/connection_or.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/policy/reachable_addr.h"
#include "feature/control/control_events.h"
#include "feature/relay/routermode.h"
#include "feature/relay/status.h"
#include "feature/stats/rephist.h"
#include "lib/err/backtrace.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The errors that mean memory, buffers or descriptors have run out (EMFILE for this process,
// ENFILE for the whole system), as opposed to a bad request such as an unsupported family.
bool is_resource_limit(int e) {
  return e == ENOMEM || e == ENFILE || e == EMFILE || e == ENOBUFS;
}

// Clients: says at info level when a relay or directory connection goes
// against the IPv4/IPv6 settings, or against the preferred family.
void log_client_use_ip_version(const connection_t *conn,
                               const vek_addr_t *addr) {
  const or_options_t *options = get_options();
  // Relays, and connections that are neither OR nor directory ones, are not subject to these
  // checks.
  if (server_mode(options) ||
      (conn->type != CONN_TYPE_OR && conn->type != CONN_TYPE_DIR))
    return;
  const bool is_or = conn->type == CONN_TYPE_OR;
  const bool is_ipv6 = vek_addr_family(addr) == AF_INET6;
  const bool use_ipv6 = reachable_addr_use_ipv6(options);
  const bool must_ipv4 = !use_ipv6;
  const bool must_ipv6 = options->ClientUseIPv4 == 0;
  const bool pref_ipv6 = is_or ? reachable_addr_prefer_ipv6_orport(options)
                               : reachable_addr_prefer_ipv6_dirport(options);
  // Either rule can be broken by itself. With ClientUseIPv4 1 and use_ipv6 false, an IPv6 address
  // breaks the first and the message names ClientUseIPv6. With ClientUseIPv4 0, an IPv4 address
  // breaks the second and it names ClientUseIPv4. The connection is not stopped; this function
  // only logs.
  if ((must_ipv4 && is_ipv6) || (must_ipv6 && !is_ipv6)) {
    log_info(LD_BUG, "Outgoing %s connection to %s violated ClientUseIPv%s 0.",
             is_or ? "OR" : "Dir", fmt_addr(addr),
             options->ClientUseIPv4 ? "6" : "4");
    // Static, so the backtrace is logged for the first violation in the process and not again.
    static bool traced = false;
    if (!traced) {
      traced = true;
      log_backtrace_impl(LOG_INFO, LD_BUG, "Address came from", vek_log);
    }
  }
  // With bridges in use and ClientPreferIPv6ORPort at -1, an OR connection skips the two messages
  // below. The violation check above has already run.
  if (options->UseBridges && is_or && options->ClientPreferIPv6ORPort == -1)
    return;
  if (use_ipv6)
    log_info(LD_NET, "Our outgoing connection is using IPv%d.",
             is_ipv6 ? 6 : 4);
  // Missing the preference is allowed, so it is only noted. A violation above does not return, so
  // one connection can log both.
  if (is_ipv6 != pref_ipv6) {
    log_info(LD_NET,
             "Outgoing connection to %s doesn't satisfy ClientPreferIPv6%sPort "
             "%d, with ClientUseIPv4 %d, and reachable_addr_use_ipv6 %d "
             "(ClientUseIPv6 %d and UseBridges %d).",
             fmt_addr(addr), is_or ? "OR" : "Dir",
             is_or ? options->ClientPreferIPv6ORPort
                   : options->ClientPreferIPv6DirPort,
             options->ClientUseIPv4, int(use_ipv6), options->ClientUseIPv6,
             options->UseBridges);
  }
}

// A socket call failed for lack of resources (EXHAUSTED) or otherwise,
// the latter already logged: let the out-of-sockets handler know.
void note_socket_failure(bool exhausted) {
  // The user's warning is limited by exhaustion, but the handler is called for either kind of
  // failure and learns which it was from the second argument.
  if (exhausted)
    warn_about_resource_exhaustion();
  connection_check_oos(get_n_open_sockets(), exhausted);
}

// Opens the socket for a connect to SA. -1 with *SOCKET_ERROR set.
int open_connect_socket(const sockaddr *sa, int *socket_error) {
  const int family = sa->sa_family;
  const int protocol =
      (family == AF_INET || family == AF_INET6) ? IPPROTO_TCP : 0;
  // Nonblocking, so a later connect() to a remote host returns at once with EINPROGRESS instead of
  // stalling the main loop.
  const int s = vek_open_socket_nonblocking(family, SOCK_STREAM, protocol);
  if (s >= 0)
    return s;
  *socket_error = errno;
  // errno has already been copied to *socket_error, since the logging and accounting calls below
  // may overwrite it.
  const bool exhausted = is_resource_limit(*socket_error);
  if (exhausted)
    rep_hist_note_overload(OVERLOAD_FD_EXHAUSTED);
  else
    log_warn(LD_NET, "Error creating network socket: %s",
             strerror(*socket_error));
  note_socket_failure(exhausted);
  return -1;
}

// Binds S to BINDADDR. False (S closed, *SOCKET_ERROR set) on failure.
bool bind_connect_socket(int s, const sockaddr *bindaddr, socklen_t len,
                         int *socket_error) {
  if (bind(s, bindaddr, len) == 0)
    return true;
  *socket_error = errno;
  // The bind asks for port 0 (see connection_connect()), so EADDRINUSE means no local port was
  // free for this address. It is therefore counted as TCP exhaustion, not logged as a plain bind
  // error.
  const bool exhausted = *socket_error == EADDRINUSE;
  if (exhausted)
    rep_hist_note_tcp_exhaustion();
  else
    log_warn(LD_NET, "Error binding network socket: %s",
             strerror(*socket_error));
  note_socket_failure(exhausted);
  // The caller returns -1 straight after this, so the socket has to be closed here.
  vek_close_socket(s);
  return false;
}

// The common part of TCP and local connects: BINDADDR may be null.
int connection_connect_sockaddr(connection_t *conn, const sockaddr *sa,
                                socklen_t sa_len, const sockaddr *bindaddr,
                                socklen_t bindaddr_len, int *socket_error) {
  vek_assert(conn);
  vek_assert(sa);
  vek_assert(socket_error);
  const or_options_t *options = get_options();
  vek_assert(options);
  // Tested before a socket is opened, so nothing has to be undone. The caller sees ENETUNREACH, as
  // if there were no route.
  if (net_is_completely_disabled()) {
    static ratelim_t disabled_limit = ratelim_init(1800);
    *socket_error = ENETUNREACH;
    log_fn_ratelim(&disabled_limit, LOG_WARN, LD_BUG,
                   "Tried to open a socket with DisableNetwork set.");
    vek_assert_nonfatal_once(!net_is_completely_disabled());
    return -1;
  }
  const int s = open_connect_socket(sa, socket_error);
  if (s < 0)
    return -1;
  const int one = 1;
  // Has to come before bind(), which is the call this option affects. A failure is only logged,
  // and the connect goes on without it.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
    log_warn(LD_NET, "Error setting SO_REUSEADDR flag on new connection: %s",
             strerror(errno));
  if (bindaddr && !bind_connect_socket(s, bindaddr, bindaddr_len,
                                       socket_error))
    return -1;
  connection_check_oos(get_n_open_sockets(), 0);
  // Done before connect() because TCP settles its window scaling during the handshake, so a
  // receive buffer changed later may not have its full effect.
  if (options->ConstrainedSockets)
    set_constrained_socket_buffers(s, int(options->ConstrainedSockSize));
  // Nodelay is a TCP option, so it makes no sense on a local socket.
  if (conn->type == CONN_TYPE_OR && sa->sa_family != AF_UNIX)
    set_socket_nodelay(s);
  bool in_progress = false;
  if (connect(s, sa, sa_len) < 0) {
    // On a nonblocking socket EINPROGRESS means the handshake has started, not that it failed. Any
    // other error ends the attempt: an OR connection has the failure noted, and the socket, not
    // yet stored in conn, is closed here.
    if (errno != EINPROGRESS) {
      *socket_error = errno;
      if (conn->type == CONN_TYPE_OR)
        connection_or_note_establishment_failure(TO_OR_CONN(conn));
      log_info(LD_NET, "connect() to socket failed: %s",
               strerror(*socket_error));
      vek_close_socket(s);
      return -1;
    }
    in_progress = true;
  }
  note_connection(false, conn);
  log_fn(in_progress ? LOG_DEBUG : LOG_INFO, LD_NET,
         "Connection to socket %s (sock %d).",
         in_progress ? "in progress" : "established", s);
  // From here on the socket belongs to conn. It is stored before connection_add(), which is given
  // nothing but conn.
  conn->s = s;
  if (connection_add(conn) < 0) {
    *socket_error = ENOBUFS;
    return -1;
  }
  // 1 means connected already, as local sockets often are; 0 means still in progress. Failures
  // have returned -1 with *socket_error set.
  return in_progress ? 0 : 1;
}

}  // namespace

// Picks the configured source address: the one for the purpose first, then the general one, then
// none. An exit connection over IPv6 tries [OUTBOUND_ADDR_EXIT][1], then [OUTBOUND_ADDR_ANY][1],
// and gets null if both are unset. The result points into options, so it must not be freed or kept
// longer than they are.
const vek_addr_t *conn_get_outbound_address(sa_family_t family,
                                            const or_options_t *options,
                                            unsigned conn_type) {
  int family_index = 0;
  switch (family) {
    case AF_INET:
      family_index = 0;
      break;
    case AF_INET6:
      family_index = 1;
      break;
    default:
      return nullptr;
  }
  // Everything that is not an exit connection, directory connections included, uses the OR
  // address.
  const int purpose =
      conn_type == CONN_TYPE_EXIT ? OUTBOUND_ADDR_EXIT : OUTBOUND_ADDR_OR;
  const vek_addr_t *addr = &options->OutboundBindAddress_[purpose][family_index];
  if (vek_addr_is_null(addr))
    addr = &options->OutboundBindAddress_[OUTBOUND_ADDR_ANY][family_index];
  return vek_addr_is_null(addr) ? nullptr : addr;
}

// Connects to addr and port; the address string is only used for the log. Returns what
// connection_connect_sockaddr() returns: 1, 0 or -1.
int connection_connect(connection_t *conn, const char *address,
                       const vek_addr_t *addr, uint16_t port,
                       int *socket_error) {
  log_client_use_ip_version(conn, addr);
  sockaddr_storage bind_ss = {};
  socklen_t bind_len = 0;
  const sa_family_t family = vek_addr_family(addr);
  // Loopback destinations are left unbound, since a socket bound to an outside address may be
  // unable to reach them.
  if (!vek_addr_is_loopback(addr)) {
    const vek_addr_t *bind_addr =
        conn_get_outbound_address(family, get_options(), conn->type);
    if (bind_addr) {
      // Port 0 lets the kernel choose the source port. If the conversion fails, bind_len stays 0,
      // a null bind address is passed below, and the connect goes ahead from the system's default
      // address.
      bind_len = vek_addr_to_sockaddr(bind_addr, 0,
                                      reinterpret_cast<sockaddr *>(&bind_ss),
                                      sizeof(bind_ss));
      if (bind_len == 0)
        log_warn(LD_NET,
                 "Error converting OutboundBindAddress %s into sockaddr. "
                 "Ignoring.",
                 fmt_addr(bind_addr));
    }
  }
  sockaddr_storage dest_ss = {};
  const socklen_t dest_len = vek_addr_to_sockaddr(
      addr, port, reinterpret_cast<sockaddr *>(&dest_ss), sizeof(dest_ss));
  // Unlike the bind address, the destination cannot be done without, so a failed conversion is
  // fatal.
  vek_assert(dest_len > 0);
  log_debug(LD_NET, "Connecting to %s:%u.", escaped_safe_str_client(address),
            unsigned(port));
  return connection_connect_sockaddr(
      conn, reinterpret_cast<const sockaddr *>(&dest_ss), dest_len,
      bind_len ? reinterpret_cast<const sockaddr *>(&bind_ss) : nullptr,
      bind_len, socket_error);
}

int connection_connect_unix(connection_t *conn, const char *socket_path,
                            int *socket_error) {
  vek_assert(socket_path);
  sockaddr_un sun = {};
  // The path and its terminating NUL must fit.
  if (strlen(socket_path) + 1 > sizeof(sun.sun_path)) {
    // On Linux, where sun_path holds 108 bytes, a path of 107 characters fits and one of 108 is
    // refused. Refusing avoids connecting to a truncated path, and no socket has been opened yet.
    log_warn(LD_NET, "Path %s is too long for an AF_UNIX socket\n",
             escaped_safe_str_client(socket_path));
    *socket_error = ENAMETOOLONG;
    return -1;
  }
  sun.sun_family = AF_UNIX;
  // The length check above is what keeps this copy inside sun_path.
  strcpy(sun.sun_path, socket_path);
  log_debug(LD_NET, "Connecting to AF_UNIX socket at %s.",
            escaped_safe_str_client(socket_path));
  return connection_connect_sockaddr(
      conn, reinterpret_cast<const sockaddr *>(&sun), sizeof(sun), nullptr, 0,
      socket_error);
}

// The two directions are set independently: if one fails, it is logged and the other is still
// tried. The socket stays usable with whatever sizes it has.
void set_constrained_socket_buffers(int sock, int size) {
  if (setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)) < 0)
    log_warn(LD_NET, "setsockopt() to constrain send buffer to %d bytes "
             "failed: %s", size, strerror(errno));
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0)
    log_warn(LD_NET, "setsockopt() to constrain recv buffer to %d bytes "
             "failed: %s", size, strerror(errno));
}

void warn_about_resource_exhaustion(void) {
  static ratelim_t limit = ratelim_init(21600);
  // Null means the message is being held back for now. Otherwise this is an allocated string,
  // added to the end of the warning and freed after it.
  char *suppressed = rate_limit_log(&limit, approx_time());
  if (!suppressed)
    return;
  const int n_conns = get_n_open_sockets();
  log_warn(LD_NET,
           "Failing because we have %d connections already. Please read "
           "doc/TUNING for guidance.%s",
           n_conns, suppressed);
  vek_free(suppressed);
  // Reached only when the warning was logged, so controllers get this event under the same rate
  // limit.
  control_event_general_status(LOG_WARN, "TOO_MANY_CONNECTIONS CURRENT=%d",
                               n_conns);
}
