// Connection records: construction with their defaults, freeing, and the
// names and descriptions used in log lines.
#include "core/mainloop/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "lib/buf/buffers.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/string/printf.h"

namespace {

uint64_t n_connections_allocated = 0;  // last global identifier given

// Every type's display name and the preposition of its description;
// types 0..2 and 10 have no name.
struct conn_type_info_t {
  const char *name;
  const char *preposition;
};
constexpr std::array<conn_type_info_t, CONN_TYPE_MAX_ + 1> conn_types = {{
    {nullptr, "with"},
    {nullptr, "with"},
    {nullptr, "with"},
    {"OR listener", "on"},
    {"OR", "with"},
    {"Exit", "to"},
    {"Socks listener", "on"},
    {"Socks", "from"},
    {"Directory listener", "on"},
    {"Directory", "with"},
    {nullptr, "with"},
    {"Control listener", "on"},
    {"Control", "from"},
    {"Transparent pf/netfilter listener", "on"},
    {"Transparent natd listener", "on"},
    {"DNS listener", "on"},
    {"Extended OR", "from"},
    {"Extended OR listener", "on"},
    {"HTTP tunnel listener", "on"},
    {"Metrics listener", "on"},
    {"Metrics", "with"},
}};

const conn_type_info_t *type_info(int type) {
  if (type < 0 || size_t(type) >= conn_types.size())
    return nullptr;
  return &conn_types[size_t(type)];
}

// The state names of the types that have states besides 0.
struct state_name_t {
  int type;
  int state;
  const char *name;
};
constexpr state_name_t state_names[] = {
    {4, 1, "connect()ing"},
    {4, 2, "handshaking (proxy)"},
    {4, 3, "handshaking (TLS)"},
    {4, 4, "waiting for V3+ handshake"},
    {4, 5, "handshaking (Vek, v3 handshake)"},
    {4, 6, "open"},
    {5, 1, "waiting for dest info"},
    {5, 2, "connecting"},
    {5, 3, "open"},
    {5, 4, "resolve failed"},
    {7, 5, "waiting for socks info"},
    {7, 6, "waiting for rendezvous desc"},
    {7, 7, "waiting for controller"},
    {7, 8, "waiting for circuit"},
    {7, 9, "waiting for connect response"},
    {7, 10, "waiting for resolve response"},
    {7, 11, "open"},
    {7, 12, "waiting for natd dest info"},
    {9, 1, "connecting"},
    {9, 2, "client sending"},
    {9, 3, "client reading"},
    {9, 4, "client finished"},
    {9, 5, "waiting for command"},
    {9, 6, "writing"},
    {12, 1, "open (protocol v1)"},
    {12, 2, "waiting for authentication (protocol v1)"},
    {16, 1, "waiting for authentication type"},
    {16, 2, "waiting for client nonce"},
    {16, 3, "waiting for client hash"},
    {16, 4, "open"},
    {16, 5, "flushing final OKAY"},
};

bool is_listener_type(int type) {
  switch (type) {
    case CONN_TYPE_OR_LISTENER:
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_DIR_LISTENER:
    case CONN_TYPE_CONTROL_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
    case CONN_TYPE_AP_DNS_LISTENER:
    case CONN_TYPE_EXT_OR_LISTENER:
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER:
    case CONN_TYPE_METRICS_LISTENER:
      return true;
    default:
      return false;
  }
}

// The name of STATE of TYPE, or null when the type has no such state.
const char *state_name(int type, int state) {
  if (is_listener_type(type))
    return state == LISTENER_STATE_READY ? "ready" : nullptr;
  if (state == 0 && type_info(type))
    return "uninitialized";
  for (const state_name_t &row : state_names) {
    if (row.type == type && row.state == state)
      return row.name;
  }
  return nullptr;
}

// The peer part of a description: the address of the peer, or the bound
// address (or socket path) of a listener, with its port.
const char *describe_peer(const connection_t *conn, char *buf, size_t len) {
  const conn_type_info_t *info = type_info(conn->type);
  const char *preposition = info ? info->preposition : "with";
  char addrbuf[VEK_ADDR_BUF_LEN];
  const char *address;
  if (conn->sock_family == AF_UNIX)
    address = conn->address ? conn->address : "unix socket";
  else if (vek_addr_family(&conn->addr) == AF_UNSPEC)
    address = "<unset>";
  else
    address = vek_addr_to_str(addrbuf, &conn->addr, sizeof(addrbuf), 1);
  if (!address)
    address = "<can't format!>";
  char portbuf[16] = "";
  if (conn->port)
    vek_snprintf(portbuf, sizeof(portbuf), ":%d", int(conn->port));
  vek_snprintf(buf, len, "%s %s%s", preposition, address, portbuf);
  return buf;
}

}  // namespace

connection_t *connection_new(int type, int sock_family) {
  const bool listener = is_listener_type(type);
  connection_t *conn;
  if (listener) {
    auto *l = static_cast<listener_connection_t *>(
        vek_malloc_zero(sizeof(listener_connection_t)));
    conn = &l->base_;
    conn->magic = LISTENER_CONNECTION_MAGIC;
  } else {
    conn = static_cast<connection_t *>(vek_malloc_zero(sizeof(connection_t)));
    conn->magic = BASE_CONNECTION_MAGIC;
    conn->inbuf = buf_new();
    conn->outbuf = buf_new();
  }
  conn->s = -1;
  conn->conn_array_index = -1;
  conn->closeable_list_index = -1;
  conn->global_identifier = ++n_connections_allocated;
  conn->type = unsigned(type) & 0x1f;
  conn->sock_family = sock_family;
  const time_t now = time(nullptr);
  conn->created_at = now;
  conn->last_read_allowed_at = now;
  conn->last_write_allowed_at = now;
  return conn;
}

void connection_free_(connection_t *conn) {
  if (!conn)
    return;
  vek_assert(conn->conn_array_index == -1);
  vek_assert(conn->closeable_list_index == -1);
  if (conn->s >= 0) {
    log_debug(LD_NET, "closing fd %d.", conn->s);
    vek_close_socket(conn->s);
    conn->s = -1;
  }
  if (connection_is_listener(conn) && conn->sock_family == AF_UNIX) {
    vek_assert(conn_listener_type_supports_af_unix(conn->type));
    if (CONST_TO_LISTENER_CONN(conn)->owns_unix_file && conn->address &&
        unlink(conn->address) < 0 && errno != ENOENT)
      log_warn(LD_NET, "Could not unlink %s: %s", conn->address,
               strerror(errno));
  }
  buf_free(conn->inbuf);
  buf_free(conn->outbuf);
  vek_str_wipe_and_free(conn->address);
  const size_t size = connection_is_listener(conn)
                          ? sizeof(listener_connection_t)
                          : sizeof(connection_t);
  memset(conn, 0xCC, size);
  vek_free_(conn);
}

bool connection_is_listener(const connection_t *conn) {
  return is_listener_type(conn->type);
}

void assert_connection_ok(const connection_t *conn, time_t) {
  vek_assert(conn);
  vek_assert(conn->type >= CONN_TYPE_OR_LISTENER);
  vek_assert(conn->type <= CONN_TYPE_MAX_ + 1);
  if (is_listener_type(conn->type))
    vek_assert(conn->magic == LISTENER_CONNECTION_MAGIC);
  if (conn->linked)
    vek_assert(!(conn->s >= 0));
  if (conn->hold_open_until_flushed)
    vek_assert(conn->marked_for_close);
}

bool connection_is_moribund(const connection_t *conn) {
  return conn && (conn->conn_array_index < 0 || conn->marked_for_close);
}

size_t connection_get_inbuf_len(const connection_t *conn) {
  return conn->inbuf ? buf_datalen(conn->inbuf) : 0;
}

size_t connection_get_outbuf_len(const connection_t *conn) {
  return conn->outbuf ? buf_datalen(conn->outbuf) : 0;
}

const char *conn_type_to_string(int type) {
  const conn_type_info_t *info = type_info(type);
  if (info && info->name)
    return info->name;
  static char buf[64];
  log_warn(LD_BUG, "unknown connection type %d", type);
  vek_snprintf(buf, sizeof(buf), "unknown [%d]", type);
  return buf;
}

const char *conn_state_to_string(int type, int state) {
  const char *name = state_name(type, state);
  IF_BUG_ONCE(!name) {
    static char buf[96];
    log_warn(LD_BUG, "unknown connection state %d (type %d)", state, type);
    vek_snprintf(buf, sizeof(buf),
                 "unknown state [%d] on unknown [%s] connection", state,
                 conn_type_to_string(type));
    return buf;
  }
  return name;
}

const char *connection_describe(const connection_t *conn) {
  static char buf[256];
  IF_BUG_ONCE(!conn) {
    return "null connection";
  }
  char peer[256];
  vek_snprintf(buf, sizeof(buf), "%s connection (%s) %s",
               conn_type_to_string(conn->type),
               conn_state_to_string(conn->type, conn->state),
               describe_peer(conn, peer, sizeof(peer)));
  return buf;
}

void clock_skew_warning(const connection_t *conn, long apparent_skew,
                        int trusted, log_domain_mask_t domain,
                        const char *received, const char *source) {
  char interval[64];
  format_time_interval(interval, sizeof(interval), apparent_skew);
  char *source_text = nullptr;
  if (conn) {
    vek_asprintf(&source_text, "%s:%s:%d", source,
                 fmt_and_decorate_addr(&conn->addr), int(conn->port));
  } else {
    source_text = vek_strdup(source);
  }
  const bool ahead = apparent_skew > 0;
  log_fn(trusted ? LOG_WARN : LOG_INFO, domain,
         "Received %s with skewed time (%s): It seems that our clock is %s "
         "by %s, or that theirs is %s%s. Vek requires an accurate clock to "
         "work: please check your time, timezone, and date settings.",
         received, source_text, ahead ? "ahead" : "behind", interval,
         ahead ? "behind" : "ahead",
         (!conn || trusted) ? "" : ", or they are sending us the wrong time");
  vek_free(source_text);
}
