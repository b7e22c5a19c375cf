// Listeners: the set of open listening sockets follows the configured
// ports. Missing listeners are opened (TCP, UDP for DNS, Unix sockets for
// SOCKS and control ports), listeners no longer configured are closed, and
// a listener whose port only switched between the wildcard and a specific
// address of the same family is rebound in place.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/listener_internal.h"
#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg_st.h"
#include "feature/client/dnsserv.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/router.h"
#include "feature/stats/rephist.h"
#include "lib/container/smartlist.h"
#include "lib/err/util_bug.h"
#include "lib/fs/dir.h"
#include "lib/fs/path.h"
#include "lib/fs/userdb.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_foreach.h"

bool socket_error_is_resource_limit(int e) {
  return e == ENOMEM || e == ENFILE || e == EMFILE || e == ENOBUFS;
}

namespace {

// The next automatic session group for ports with isolation and no group.
int next_session_group = -4;
// The listen backlog; lowered once to SOMAXCONN when the system refuses
// the largest int.
int listen_backlog = INT_MAX;

// Why a listener could not be opened.
struct open_result_t {
  bool defer = false;        // not to be opened now (not a failure)
  bool addr_in_use = false;  // bind failed with EADDRINUSE
  bool exhaustion = false;   // out of descriptors
};

// A new non-blocking socket, or -1 after a warning: running out of
// descriptors is noted in RES, any other failure logged with FAILURE_FMT
// (one "%s" for the error).
int new_socket(int family, int type, int protocol, const char *failure_fmt,
               open_result_t *res) {
  const int s = vek_open_socket_nonblocking(family, type, protocol);
  if (s >= 0)
    return s;
  const int e = errno;
  if (socket_error_is_resource_limit(e)) {
    res->exhaustion = true;
    rep_hist_note_overload(OVERLOAD_FD_EXHAUSTED);
    warn_about_resource_exhaustion();
  } else {
    log_fn(LOG_WARN, LD_NET, failure_fmt, strerror(e));
  }
  return -1;
}

// Opens the listening socket of a TYPE listener on SA, named ADDRESS and
// PORT in log lines. Returns the socket, or -1.
int open_ip_socket(int type, const sockaddr *sa, socklen_t sa_len,
                   const char *address, unsigned port, open_result_t *res) {
  const bool udp = type == CONN_TYPE_AP_DNS_LISTENER;
  const int s =
      new_socket(sa->sa_family, udp ? SOCK_DGRAM : SOCK_STREAM,
                 udp ? IPPROTO_UDP : IPPROTO_TCP, "Socket creation failed: %s",
                 res);
  if (s < 0)
    return -1;
  const int one = 1;
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) < 0)
    log_warn(LD_NET, "Error setting SO_REUSEADDR flag on %s: %s",
             conn_type_to_string(type), strerror(errno));
  if (sa->sa_family == AF_INET6 &&
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof(one)) < 0)
    log_warn(LD_NET, "Error setting IPV6_V6ONLY flag: %s", strerror(errno));
  if (bind(s, sa, sa_len) < 0) {
    const int e = errno;
    res->addr_in_use = e == EADDRINUSE;
    log_warn(LD_NET, "Could not bind to %s:%u: %s%s", address, port,
             strerror(e), e == EADDRINUSE ? ". Is Vek already running?" : "");
    vek_close_socket(s);
    return -1;
  }
  if (udp)
    return s;
  if (listen(s, listen_backlog) < 0) {
    const bool lower = listen_backlog == INT_MAX && listen(s, SOMAXCONN) == 0;
    if (!lower) {
      log_warn(LD_NET, "Could not listen on %s:%u: %s", address, port,
               strerror(errno));
      vek_close_socket(s);
      return -1;
    }
    listen_backlog = SOMAXCONN;
    log_warn(LD_NET, "Setting listen backlog to INT_MAX connections didn't "
                     "work, but SOMAXCONN did. Lowering backlog limit.");
  }
  return s;
}

// The port a bound socket got from the system (for "auto"), 0 when it
// cannot be read.
uint16_t bound_port(int s, int type) {
  vek_addr_t addr;
  sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  uint16_t port = 0;
  if (vek_getsockname(s, reinterpret_cast<sockaddr *>(&ss), &len) < 0 ||
      vek_addr_from_sockaddr(&addr, reinterpret_cast<sockaddr *>(&ss),
                             &port) < 0) {
    log_warn(LD_NET, "getsockname() couldn't learn address for %s: %s",
             conn_type_to_string(type), strerror(errno));
    return 0;
  }
  return port;
}

// The directory around a Unix socket must be private to the user running
// us (and its group when the socket is group-writable), since on some
// systems listing a socket is enough to connect to it.
bool unix_socket_location_ok(const port_cfg_t *port, const char *user) {
  const char *path = port->unix_path;
  char *dir = vek_strdup(path);
  bool ok = get_parent_directory(dir) == 0 && !path_is_relative(path);
  if (!ok) {
    log_warn(LD_GENERAL,
             "Bad unix socket address '%s'.  Vek does not support relative "
             "paths for unix sockets.",
             path);
  } else if (!port->world_writable) {
    unsigned flags = PRIVDIR_NO_FIX;
    if (port->group_writable)
      flags |= PRIVDIR_GROUP_SHARED;
    if (port->relax_dir_mode_check)
      flags |= PRIVDIR_RELAXED;
    if (check_private_dir(dir, flags, user) < 0) {
      char *esc_path = esc_for_log(path);
      char *esc_dir = esc_for_log(dir);
      log_warn(LD_GENERAL,
               "Before Vek can create a %s in %s, the directory %s needs to "
               "exist, and to be accessible only by the user%s account that "
               "is running Vek.  (On some Unix systems, anybody who can list "
               "a socket can connect to it, so Vek is being careful.)",
               port->type == CONN_TYPE_CONTROL_LISTENER ? "control socket"
                                                        : "SOCKS socket",
               esc_path, esc_dir, port->group_writable ? " and group" : "");
      vek_free(esc_path);
      vek_free(esc_dir);
      ok = false;
    }
  }
  vek_free(dir);
  return ok;
}

// Gives the socket file at PATH to USER (when set) and the mode its port
// asks for. False after a warning.
bool set_unix_socket_owner_and_mode(const port_cfg_t *port,
                                    const char *user) {
  const char *path = port->unix_path;
  const char *kind = conn_type_to_string(port->type);
  struct stat st;
  if (stat(path, &st) < 0) {
    log_warn(LD_NET, "Unable to stat %s socket %s: %s", kind, path,
             strerror(errno));
    return false;
  }
  if (user) {
    const passwd *pw = vek_getpwnam(user);
    if (!pw) {
      log_warn(LD_NET, "Unable to chown() %s socket: user %s not found.",
               kind, user);
      return false;
    }
    if ((st.st_uid != pw->pw_uid || st.st_gid != pw->pw_gid) &&
        chown(path, pw->pw_uid, pw->pw_gid) < 0) {
      log_warn(LD_NET, "Unable to chown() %s socket: %s.", kind,
               strerror(errno));
      return false;
    }
  }
  const mode_t mode = port->world_writable   ? 0666
                      : port->group_writable ? 0660
                                             : 0600;
  if ((st.st_mode & 0777) != mode && chmod(path, mode) < 0) {
    log_warn(LD_FS, "Unable to make %s %s.", path,
             port->world_writable   ? "world-writable"
             : port->group_writable ? "group-writable"
                                    : "private");
    return false;
  }
  return true;
}

// Opens the Unix socket of PORT. Returns the socket, or -1.
int open_unix_socket(const port_cfg_t *port, const char *user,
                     open_result_t *res) {
  const char *path = port->unix_path;
  vek_assert(conn_listener_type_supports_af_unix(port->type));
  if (!unix_socket_location_ok(port, user))
    return -1;
  log_notice(LD_NET, "Opening %s on %s", conn_type_to_string(port->type),
             path);
  if (unlink(path) < 0 && errno != ENOENT) {
    log_warn(LD_NET, "Could not unlink %s: %s", path, strerror(errno));
    return -1;
  }
  const int s =
      new_socket(AF_UNIX, SOCK_STREAM, 0, "Socket creation failed: %s.", res);
  if (s < 0)
    return -1;
  sockaddr_un sun = {};
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path, strlen(path) + 1);  // length checked by caller
  if (bind(s, reinterpret_cast<sockaddr *>(&sun), sizeof(sun)) < 0) {
    log_warn(LD_NET, "Bind to %s failed: %s.", path, strerror(errno));
    vek_close_socket(s);
    return -1;
  }
  int accepting = 0;
  socklen_t len = sizeof(accepting);
  if (!set_unix_socket_owner_and_mode(port, user)) {
    // logged
  } else if (listen(s, SOMAXCONN) < 0) {
    log_warn(LD_NET, "Could not listen on %s: %s", path, strerror(errno));
  } else if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &len) ==
                 0 &&
             !accepting) {
    log_err(LD_NET,
            "Could not listen on %s - getsockopt(.,SO_ACCEPTCONN,.) yields "
            "0.",
            path);
  } else {
    return s;
  }
  // Nobody will listen on the file the bind made: take it away again.
  vek_close_socket(s);
  unlink(path);
  return -1;
}

// The socket file at PATH now belongs to a new listener: older listeners
// on that path (closed, waiting to be freed) must not remove it.
void disown_unix_socket_file(const char *path) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (connection_is_listener(conn) && conn->sock_family == AF_UNIX &&
        conn->address && !strcmp(conn->address, path))
      TO_LISTENER_CONN(conn)->owns_unix_file = false;
  }
}

// Makes the listener connection for socket S of PORT, bound to
// PORT_NUMBER, and starts listening for connections (a DNS listener's
// datagrams go to the DNS server). Null after a warning.
connection_t *register_listener(const port_cfg_t *port, int s, int family,
                                uint16_t port_number) {
  connection_t *conn = connection_new(port->type, family);
  listener_connection_t *listener = TO_LISTENER_CONN(conn);
  conn->s = s;
  conn->port = port_number;
  if (family == AF_UNIX) {
    vek_addr_make_unspec(&conn->addr);
    conn->address = vek_strdup(port->unix_path);
    disown_unix_socket_file(port->unix_path);
    listener->owns_unix_file = true;
  } else {
    conn->addr = port->addr;
    conn->address = vek_addr_to_str_dup(&port->addr);
  }
  listener->isolation = port->isolation;
  listener->entry_cfg = port->entry_cfg;
  listener->session_group = port->session_group;
  if (port->isolation && port->session_group < 0)
    listener->session_group = next_session_group--;
  if (connection_add(conn) < 0) {
    log_warn(LD_NET, "connection_add for listener failed. Giving up.");
    connection_free(conn);  // closes the socket
    return nullptr;
  }
  const int wanted = port->port == AUTO_PORT ? 0 : port->port;
  log_fn(port_number == wanted ? LOG_DEBUG : LOG_NOTICE, LD_NET,
         "%s listening on port %u.", conn_type_to_string(port->type),
         unsigned(port_number));
  conn->state = LISTENER_STATE_READY;
  if (conn->type == CONN_TYPE_AP_DNS_LISTENER)
    dnsserv_configure_listener(conn);
  else
    connection_start_reading(conn);
  return conn;
}

// Opens the listener of PORT. Null when it is deferred or failed (RES
// says which).
connection_t *connection_listener_new_for_port(const port_cfg_t *port,
                                               const char *user,
                                               open_result_t *res) {
  *res = open_result_t{};
  const int real_port = port->port == AUTO_PORT ? 0 : port->port;
  vek_assert(real_port <= 0xffff);
  if (port->no_listen ||
      (port->is_unix_socket && geteuid() == 0 && user &&
       strcmp(user, "root") != 0)) {
    res->defer = true;
    return nullptr;
  }
  int s = -1;
  int family = AF_UNIX;
  uint16_t actual_port = uint16_t(real_port);
  if (port->is_unix_socket) {
    if (strlen(port->unix_path) >= sizeof(sockaddr_un{}.sun_path)) {
      log_warn(LD_CONFIG, "Unix socket path '%s' is too long to fit.",
               port->unix_path);
      return nullptr;
    }
    s = open_unix_socket(port, user, res);
  } else {
    sockaddr_storage ss;
    const socklen_t len =
        vek_addr_to_sockaddr(&port->addr, uint16_t(real_port),
                             reinterpret_cast<sockaddr *>(&ss), sizeof(ss));
    if (!len) {
      log_err(LD_BUG, "Got unexpected address family %d.",
              int(vek_addr_family(&port->addr)));
      return nullptr;
    }
    family = ss.ss_family;
    char address[VEK_ADDR_BUF_LEN];
    vek_addr_to_str(address, &port->addr, sizeof(address), 1);
    log_notice(LD_NET, "Opening %s on %s:%d", conn_type_to_string(port->type),
               address, real_port);
    s = open_ip_socket(port->type, reinterpret_cast<sockaddr *>(&ss), len,
                       address, unsigned(real_port), res);
    if (s >= 0 && !real_port)
      actual_port = bound_port(s, port->type);
  }
  if (s < 0) {
    connection_check_oos(get_n_open_sockets(), res->exhaustion);
    return nullptr;
  }
  connection_t *conn = register_listener(port, s, family, actual_port);
  connection_check_oos(get_n_open_sockets(), 0);
  if (!conn)
    return nullptr;
  log_notice(LD_NET, "Opened %s", connection_describe(conn));
  return conn;
}

// How an open listener relates to a configured port.
enum class port_match_t { none, same, rebind };

port_match_t match_listener(const connection_t *conn, const port_cfg_t *p) {
  if (p->type != conn->type || p->no_listen)
    return port_match_t::none;
  if (conn->sock_family == AF_UNIX) {
    return p->is_unix_socket && conn->address &&
                   !strcmp(p->unix_path, conn->address)
               ? port_match_t::same
               : port_match_t::none;
  }
  if (p->is_unix_socket)
    return port_match_t::none;
  if ((p->port == AUTO_PORT || p->port == conn->port) &&
      vek_addr_compare(&p->addr, &conn->addr, CMP_EXACT) == 0)
    return port_match_t::same;
  if (vek_addr_family(&p->addr) == vek_addr_family(&conn->addr) &&
      p->port == conn->port &&
      !vek_addr_is_null(&p->addr) != !vek_addr_is_null(&conn->addr))
    return port_match_t::rebind;
  return port_match_t::none;
}

// A listener to replace by one opened for another address of its port.
struct replacement_t {
  connection_t *old_conn;
  const port_cfg_t *new_port;
};

void close_listener(connection_t *conn) {
  connection_close_immediate(conn);
  connection_mark_for_close(conn);
}

// The open listeners that are not marked for close, and the ports wanted.
void collect_listeners_and_ports(bool control_only, smartlist_t *old,
                                 smartlist_t *wanted,
                                 const smartlist_t *ports) {
  for (auto *conn : smartlist_items<connection_t>(get_connection_array())) {
    if (connection_is_listener(conn) && !conn->marked_for_close)
      smartlist_add(old, conn);
  }
  if (!ports)
    return;
  for (auto *p : smartlist_items<const port_cfg_t>(ports)) {
    if (!control_only || p->type == CONN_TYPE_CONTROL_LISTENER)
      smartlist_add(wanted, const_cast<port_cfg_t *>(p));
  }
}

// Pairs every old listener with the first wanted port it matches: kept
// listeners and rebinds leave both lists; rebinds are recorded.
void match_listeners(smartlist_t *old, smartlist_t *wanted,
                     smartlist_t *replacements) {
  int i = 0;
  while (i < smartlist_len(old)) {
    auto *conn = static_cast<connection_t *>(smartlist_get(old, i));
    const port_cfg_t *found = nullptr;
    port_match_t how = port_match_t::none;
    for (auto *p : smartlist_items<const port_cfg_t>(wanted)) {
      how = match_listener(conn, p);
      if (how != port_match_t::none) {
        found = p;
        break;
      }
    }
    if (!found) {
      ++i;
      continue;
    }
    if (how == port_match_t::rebind) {
      auto *r = static_cast<replacement_t *>(vek_malloc(sizeof(replacement_t)));
      *r = {conn, found};
      smartlist_add(replacements, r);
    }
    smartlist_remove(wanted, found);
    smartlist_del(old, i);
  }
}

// Opens the replacement of each rebound listener before closing the old
// one, so the port stays served when both can be bound; when the new
// address collides with the old socket, the old one goes first.
int rebind_listeners(const smartlist_t *replacements, smartlist_t *new_conns,
                     const char *user) {
  if (smartlist_len(replacements))
    log_debug(LD_NET, "%d replacements - starting rebinding loop.",
              smartlist_len(replacements));
  for (auto *r : smartlist_items<replacement_t>(replacements)) {
    vek_assert(r->new_port);
    vek_assert(r->old_conn);
    open_result_t res;
    connection_t *fresh = connection_listener_new_for_port(r->new_port, user,
                                                           &res);
    if (res.defer) {
      log_debug(LD_NET, "Skipping creating new listener for %s",
                r->old_conn->address);
      continue;
    }
    char *old_desc = vek_strdup(connection_describe(r->old_conn));
    close_listener(r->old_conn);
    if (res.addr_in_use)
      fresh = connection_listener_new_for_port(r->new_port, user, &res);
    if (!fresh) {
      log_warn(LD_NET, "Unable to create listener port: %s:%d",
               fmt_and_decorate_addr(&r->new_port->addr), r->new_port->port);
      vek_free(old_desc);
      return -1;
    }
    if (new_conns)
      smartlist_add(new_conns, fresh);
    log_notice(LD_NET, "Closed no-longer-configured %s (replaced by %s)",
               old_desc, connection_describe(fresh));
    vek_free(old_desc);
  }
  return 0;
}

// The ports a relay advertises, which an "auto" port opened or closed
// here may change.
struct advertised_ports_t {
  uint16_t or_ipv4, or_ipv6, dir;
  bool operator==(const advertised_ports_t &) const = default;
};

advertised_ports_t advertised_ports(const or_options_t *options) {
  return {routerconf_find_or_port(options, AF_INET),
          routerconf_find_or_port(options, AF_INET6),
          routerconf_find_dir_port(options, 0)};
}

}  // namespace

int retry_all_listeners(smartlist_t *new_conns, int close_all_noncontrol) {
  const or_options_t *options = get_options();
  const char *user = options->User;
  const advertised_ports_t advertised_before = advertised_ports(options);
  smartlist_t *old = smartlist_new();
  smartlist_t *wanted = smartlist_new();
  smartlist_t *replacements = smartlist_new();
  collect_listeners_and_ports(close_all_noncontrol != 0, old, wanted,
                              get_configured_ports());
  match_listeners(old, wanted, replacements);
  int r = 0;
  for (auto *p : smartlist_items<const port_cfg_t>(wanted)) {
    open_result_t res;
    connection_t *conn = connection_listener_new_for_port(p, user, &res);
    if (conn && new_conns)
      smartlist_add(new_conns, conn);
    else if (!conn && !res.defer)
      r = -1;
  }
  if (rebind_listeners(replacements, new_conns, user) < 0)
    r = -1;
  for (auto *conn : smartlist_items<connection_t>(old)) {
    log_notice(LD_NET, "Closing no-longer-configured %s on %s:%d",
               conn_type_to_string(conn->type),
               conn->sock_family == AF_UNIX
                   ? conn->address
                   : fmt_and_decorate_addr(&conn->addr),
               int(conn->port));
    close_listener(conn);
  }
  smartlist_free(old);
  smartlist_free(wanted);
  smartlist_free_all(replacements);
  if (advertised_ports(options) != advertised_before)
    mark_my_descriptor_dirty("Chosen Or/DirPort changed");
  return r;
}
