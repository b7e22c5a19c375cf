// Connection records: construction with their defaults, checks, freeing,
// the names and descriptions used in log lines, and the dispatch of
// generic events to each type's handlers.
#include "core/mainloop/connection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/mainloop/connection_connect.h"
#include "core/mainloop/connection_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/channel/connection_or.h"
#include "core/or/dos/dos.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/stream/socks_request_st.h"
#include "core/proto/proto_socks.h"
#include "feature/client/dnsserv.h"
#include "feature/client/entrynodes.h"
#include "feature/control/control_bootstrap.h"
#include "feature/control/control_connection.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/dircache/dirserv.h"
#include "feature/dircommon/directory.h"
#include "feature/hs/hs_ident.h"
#include "feature/metrics/metrics.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/routermode.h"
#include "feature/stats/rephist.h"
#include "lib/buf/buffers.h"
#include "lib/compress/compress.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"
#include "lib/time/compat_time.h"
#include "lib/tls/vektls.h"

namespace {

// Incremented before use, so the first connection gets 1 and 0 never names one. The handshake
// preference in bandwidth.cc depends on that.
uint64_t n_connections_allocated = 0;  // last global identifier given

#ifdef NDEBUG
constexpr bool walk_buffers = false;
#else
constexpr bool walk_buffers = true;
#endif

// Every type's display name and the preposition of its description;
// types 0..2 and 10 have no name.
struct conn_type_info_t {
  // Null for a number that isn't a usable type; conn_type_to_string then reports it as unknown.
  const char *name;
  const char *preposition;
};
// Indexed by the type's number, so the position of a row is its meaning: row 9 must be the
// directory connection. Inserting or removing a row in the middle renames every type after it.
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

// Null only for a number outside the table. A number inside it without a name, such as 10, still
// returns a row, so callers have to test the name separately.
const conn_type_info_t *type_info(int type) {
  if (type < 0 || size_t(type) >= conn_types.size()) return nullptr;
  return &conn_types[size_t(type)];
}

// The state names of the types that have states besides 0.
struct state_name_t {
  int type;
  int state;
  const char *name;
};
// Rows are keyed by the numeric type and state, so {4, 6} is an open OR link. They must stay in
// step with the state constants, since a state missing here is reported as a bug when it is
// logged.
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
    {7, 13, "waiting for HTTP CONNECT request"},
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

// Several rules hang on this list: listeners get no buffers, carry the listener magic number and
// stay in state 0. A new listener type has to be added here to follow them.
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
  // Listeners are answered first because their state 0 means ready, while for the other types 0
  // means that no state has been set yet.
  if (is_listener_type(type))
    return state == LISTENER_STATE_READY ? "ready" : nullptr;
  if (state == 0 && type_info(type)) return "uninitialized";
  for (const state_name_t &row : state_names) {
    if (row.type == type && row.state == state) return row.name;
  }
  return nullptr;
}

// The magic number of TYPE's kind.
uint32_t magic_of_type(int type) {
  // Extended OR connections use the OR record and share its magic number. Types without a record
  // of their own, such as metrics connections, get the base number.
  switch (type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      return OR_CONNECTION_MAGIC;
    case CONN_TYPE_EXIT:
      return EDGE_CONNECTION_MAGIC;
    case CONN_TYPE_AP:
      return ENTRY_CONNECTION_MAGIC;
    case CONN_TYPE_DIR:
      return DIR_CONNECTION_MAGIC;
    case CONN_TYPE_CONTROL:
      return CONTROL_CONNECTION_MAGIC;
    default:
      return is_listener_type(type) ? LISTENER_CONNECTION_MAGIC
                                    : BASE_CONNECTION_MAGIC;
  }
}

// The size of the record CONN's magic number names.
size_t record_size(const connection_t *conn) {
  // Goes by the magic number and not by the type, and must agree with the record the constructor
  // allocated: connection_free_minimal overwrites exactly this many bytes.
  switch (conn->magic) {
    case OR_CONNECTION_MAGIC:
      return sizeof(or_connection_t);
    case EDGE_CONNECTION_MAGIC:
      return sizeof(edge_connection_t);
    case ENTRY_CONNECTION_MAGIC:
      return sizeof(entry_connection_t);
    case DIR_CONNECTION_MAGIC:
      return sizeof(dir_connection_t);
    case CONTROL_CONNECTION_MAGIC:
      return sizeof(control_connection_t);
    case LISTENER_CONNECTION_MAGIC:
      return sizeof(listener_connection_t);
    default:
      return sizeof(connection_t);
  }
}

// Allocates a zeroed record of SIZE bytes and sets what every kind shares.
template <typename T>
T *new_record(int type, int sock_family) {
  // No constructor runs, so each field starts as zero bytes. The cast on the next line requires T
  // to begin with its connection_t.
  auto *record = static_cast<T *>(vek_malloc_zero(sizeof(T)));
  auto *conn = reinterpret_cast<connection_t *>(record);
  conn->magic = magic_of_type(type);
  // Zero would be a valid descriptor, and likewise a valid index in the three fields below, so
  // absence has to be written as -1 explicitly.
  conn->s = -1;
  conn->conn_array_index = -1;
  conn->closeable_list_index = -1;
  conn->active_linked_list_index = -1;
  conn->global_identifier = ++n_connections_allocated;
  // Keeps the low five bits, which hold 0 to 31 and so cover the types of the table, 0 to 20.
  conn->type = unsigned(type) & 0x1f;
  conn->sock_family = sock_family;
  // Listeners accept connections and carry no data themselves, so both buffers stay null. The
  // length functions below treat a null buffer as empty.
  if (!is_listener_type(type)) {
    conn->inbuf = buf_new();
    conn->outbuf = buf_new();
  }
  const time_t now = time(nullptr);
  conn->created_at = now;
  conn->last_read_allowed_at = now;
  conn->last_write_allowed_at = now;
  return record;
}

// A stream's own limits start unlimited.
void init_stream_bucket(edge_connection_t *edge) {
  // The same value that clamp_rate in bandwidth.cc uses as its ceiling, so it is the largest rate
  // and burst these buckets are given.
  constexpr uint32_t unlimited = 0x7fffffff;
  token_bucket_rw_init(&edge->bucket, unlimited, unlimited,
                       monotime_coarse_get_stamp());
}

bool safe_logging_hides_clients(void) {
  const or_options_t *options = options_get_global_or_null();
  // SafeLogging "1", the default, until options exist.
  return !options || options->SafeLogging_ != 2;
}

// The peer part of a description, in BUF: the address of the peer, or the
// bound address (or socket path) of a listener, with its port and, for
// relay links, the peer's identities. With INCLUDE_PREPOSITION it starts
// with "with", "on", "to" or "from".
const char *describe_peer_internal(const connection_t *conn,
                                   bool include_preposition) {
  // Each call overwrites the previous text, so two descriptions can't be used in one log call, and
  // a caller that keeps one has to copy it.
  static char buf[256];
  IF_BUG_ONCE(!conn) { return "null peer"; }
  const conn_type_info_t *info =
      conn->type >= 3 && conn->type < 20 ? type_info(conn->type) : nullptr;
  const char *preposition = info ? info->preposition : "with";
  const char *address = nullptr;
  bool scrub = false;
  char extra[256] = "";
  // A local socket has no IP address to print, so its path is used, or a fixed word when it has
  // none.
  if (conn->sock_family == AF_UNIX) {
    address = conn->address ? conn->address : "unix socket";
  } else if (conn->type == CONN_TYPE_OR) {
    const or_connection_t *or_conn = CONST_TO_OR_CONN(conn);
    if (vek_digest_is_zero(
            reinterpret_cast<const char *>(or_conn->identity_digest))) {
      // An all-zero identity means that the peer hasn't been identified as a relay, so its address
      // is treated like a client's.
      scrub = true;  // the peer may be a client
    } else {
      char ed_id[ED25519_BASE64_LEN + 2] = "<none>";
      if (const ed25519_public_key_t *ed =
              connection_or_get_alleged_ed25519_id(or_conn))
        ed25519_public_to_base64(ed_id, ed);
      char rsa_id[HEX_DIGEST_LEN + 1];
      base16_encode(rsa_id, sizeof(rsa_id), or_conn->identity_digest,
                    DIGEST_LEN);
      vek_snprintf(extra, sizeof(extra), " ID=%s RSA_ID=%s", ed_id, rsa_id);
      // The canonical address is appended only when it differs from the connected one in address
      // or port, so a link that agrees with it gets a shorter line.
      const vek_addr_port_t &canonical = or_conn->canonical_addr_port;
      char canonical_text[VEK_ADDR_BUF_LEN];
      if ((vek_addr_compare(&conn->addr, &canonical.addr, CMP_EXACT) != 0 ||
           conn->port != canonical.port) &&
          vek_addr_to_str(canonical_text, &canonical.addr,
                          sizeof(canonical_text), 1)) {
        // Appends behind the identities: the size passed on is what remains of the buffer, so a
        // long text is cut off and doesn't run past its end.
        const size_t used = strlen(extra);
        vek_snprintf(extra + used, sizeof(extra) - used,
                     " canonical_addr=%s:%u", canonical_text,
                     unsigned(canonical.port));
      }
    }
  } else if (conn->type == CONN_TYPE_EXIT) {
    // The destination of an exit stream tells what a client is visiting, so it is hidden under the
    // same setting as a client's address.
    scrub = true;
    // Before the lookup finishes only the requested name is known. It replaces the address here,
    // and is hidden below in the same way.
    if (vek_addr_is_null(&conn->addr)) {
      address = conn->address;
      vek_snprintf(extra, sizeof(extra), " (DNS lookup pending)");
    }
  }
  char addrbuf[VEK_ADDR_BUF_LEN];
  if (!address) {
    if (vek_addr_family(&conn->addr) == AF_UNSPEC) {
      address = "<unset>";
    } else {
      address = vek_addr_to_str(addrbuf, &conn->addr, sizeof(addrbuf), 1);
      IF_BUG_ONCE(!address) { address = "<can't format!>"; }
    }
  }
  char portbuf[16] = "";
  // Scrubbing also drops the port, because the port is only formatted in the other branch. The
  // text in extra is kept.
  if (scrub && safe_logging_hides_clients())
    address = "[scrubbed]";
  else if (conn->port)
    vek_snprintf(portbuf, sizeof(portbuf), ":%d", int(conn->port));
  // An exit stream waiting for its lookup, with safe logging on and the preposition asked for,
  // reads "to [scrubbed] (DNS lookup pending)".
  vek_snprintf(buf, sizeof(buf), "%s%s%s%s%s",
               include_preposition ? preposition : "",
               include_preposition ? " " : "", address, portbuf, extra);
  return buf;
}

// A dispatcher met a type without a handler: logged every time, reported
// as a bug once per dispatcher (REPORTED is the dispatcher's flag).
int unexpected_type(const connection_t *conn, std::atomic<bool> &reported) {
  // The -1 is passed on by the dispatchers as their own result, so callers see an unknown type as
  // a failed handler.
  log_err(LD_BUG, "got unexpected conn type %d.", int(conn->type));
  vek_bug_once_(true, reported, VEK_SHORT_FILE_, __LINE__, __func__, nullptr);
  return -1;
}

}  // namespace

// Sends each type to the constructor of its full record and returns the connection_t at its start.
// The choice matters because later casts by type reach fields beyond the base part. Any other
// number gets a bare base record.
connection_t *connection_new(int type, int sock_family) {
  switch (type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      return OR_TO_CONN(or_connection_new(type, sock_family));
    case CONN_TYPE_EXIT:
      return &edge_connection_new(type, sock_family)->base_;
    case CONN_TYPE_AP:
      return ENTRY_TO_CONN(entry_connection_new(type, sock_family));
    case CONN_TYPE_DIR:
      return &dir_connection_new(sock_family)->base_;
    case CONN_TYPE_CONTROL:
      return &control_connection_new(sock_family)->base_;
    default:
      if (is_listener_type(type))
        return &listener_connection_new(type, sock_family)->base_;
      return new_record<connection_t>(type, sock_family);
  }
}

or_connection_t *or_connection_new(int type, int sock_family) {
  vek_assert(type == CONN_TYPE_OR || type == CONN_TYPE_EXT_OR);
  auto *conn = new_record<or_connection_t>(type, sock_family);
  vek_addr_make_unspec(&conn->canonical_addr_port.addr);
  connection_or_set_canonical(conn, 0);
  // A pluggable transport's connections look local but are not.
  if (type == CONN_TYPE_EXT_OR) conn->base_.rate_limit_as_remote = 1;
  return conn;
}

edge_connection_t *edge_connection_new(int type, int sock_family) {
  // Client streams are edge connections too, but they live inside the larger entry record and must
  // come from entry_connection_new.
  vek_assert(type == CONN_TYPE_EXIT);
  auto *conn = new_record<edge_connection_t>(type, sock_family);
  init_stream_bucket(conn);
  return conn;
}

entry_connection_t *entry_connection_new(int type, int sock_family) {
  vek_assert(type == CONN_TYPE_AP);
  auto *conn = new_record<entry_connection_t>(type, sock_family);
  // A client stream must own a request for its whole life: assert_connection_ok insists on it and
  // free_entry_parts releases it.
  conn->socks_request = socks_request_new();
  // A connection accepted on a listener takes the listener's flags later.
  if (sock_family == AF_INET)
    conn->entry_cfg.ipv4_traffic = 1;
  else if (sock_family == AF_INET6)
    conn->entry_cfg.ipv6_traffic = 1;
  init_stream_bucket(&conn->edge_);
  return conn;
}

dir_connection_t *dir_connection_new(int sock_family) {
  return new_record<dir_connection_t>(CONN_TYPE_DIR, sock_family);
}

control_connection_t *control_connection_new(int sock_family) {
  return new_record<control_connection_t>(CONN_TYPE_CONTROL, sock_family);
}

listener_connection_t *listener_connection_new(int type, int sock_family) {
  vek_assert(is_listener_type(type));
  auto *conn = new_record<listener_connection_t>(type, sock_family);
  rep_hist_note_conn_opened(false, type, sock_family);
  return conn;
}

void connection_link_connections(connection_t *a, connection_t *b) {
  // Linked connections hand data to each other inside the process, so neither end may have a
  // socket. assert_connection_ok keeps checking this later.
  vek_assert(!(a->s >= 0));
  vek_assert(!(b->s >= 0));
  a->linked = 1;
  b->linked = 1;
  // The pointers must always mirror each other. The linked flag is separate: it stays set after
  // the partner is freed, while the pointer goes back to null.
  a->linked_conn = b;
  b->linked_conn = a;
}

// The full way to free a connection: it first detaches the record from its partner, channel,
// identity and events, and then lets connection_free_minimal release the memory. The caller must
// already have taken it off the closeable list and out of the connection array, or those would
// keep a dangling pointer.
void connection_free_(connection_t *conn) {
  if (!conn) return;
  vek_assert(!connection_is_on_closeable_list(conn));
  vek_assert(!connection_in_array(conn));
  // A connection still active on its link at this point is reported and then taken off, so that
  // nothing goes on reading for a record about to vanish.
  if (BUG(conn->active_linked_list_index != -1 || conn->active_on_link))
    connection_stop_reading_from_linked_conn(conn);
  // Must happen while the channel is still attached; free_or_parts cuts that tie later.
  if (conn->type == CONN_TYPE_OR && TO_OR_CONN(conn)->chan) {
    channel_note_establishment_cancelled(
        channel_tls_to_base(TO_OR_CONN(conn)->chan));
  }
  if (connection_t *partner = conn->linked_conn) {
    // Cleared before anything is released, so the partner can't follow the pointer into freed
    // memory.
    partner->linked_conn = nullptr;
    // The partner sees the end of its input.
    if (!partner->marked_for_close && partner->reading_from_linked_conn)
      connection_start_reading(partner);
    conn->linked_conn = nullptr;
  }
  // Has to come before connection_free_minimal, which logs a warning when it finds an identity
  // still set.
  if (conn->type == CONN_TYPE_OR &&
      !vek_digest_is_zero(
          reinterpret_cast<const char *>(TO_OR_CONN(conn)->identity_digest)))
    connection_or_clear_identity(TO_OR_CONN(conn));
  if (conn->type == CONN_TYPE_CONTROL)
    connection_control_closed(TO_CONTROL_CONN(conn));
  if (conn->type == CONN_TYPE_AP)
    connection_ap_warn_and_unmark_if_pending_circ(TO_ENTRY_CONN(conn),
                                                  "connection_free");
  if (conn->type == CONN_TYPE_OR) dos_close_client_conn(TO_OR_CONN(conn));
  // Monitoring ends here; the event objects themselves are released in connection_free_minimal.
  connection_unregister_events(conn);
  connection_free_minimal(conn);
}

namespace {

// Releases what an OR link owns beyond the base record, in an order that closes the socket once
// and leaves the channel without a pointer to this connection.
void free_or_parts(or_connection_t *or_conn) {
  connection_t *conn = OR_TO_CONN(or_conn);
  if (or_conn->tls) {
    // Freeing the TLS object closes the socket it holds.
    if (conn->s < 0) {
      // The connection has no socket any more, so the TLS object must let go of the number it
      // remembers. Closing it could hit an unrelated file that has since been given the same
      // descriptor.
      vek_tls_release_socket(or_conn->tls);
    } else {
      // Here the TLS object does the closing. Ownership is given up and s set to -1 so that
      // connection_free_minimal doesn't close the descriptor a second time.
      vek_release_socket_ownership(conn->s);
      conn->s = -1;
    }
    vek_tls_free(or_conn->tls);
  }
  or_handshake_state_free_(or_conn->handshake_state);
  or_conn->handshake_state = nullptr;
  vek_str_wipe_and_free(or_conn->peer_nickname);
  // The channel may outlive the connection. It is closed with an error unless it has already
  // ended, and only then told to forget the connection, so it never keeps a pointer to the freed
  // record.
  if (or_conn->chan) {
    channel_t *base_chan = channel_tls_to_base(or_conn->chan);
    vek_assert(base_chan);
    log_info(LD_CHANNEL,
             "Freeing orconn at %p, saw channel %p with ID %lu left "
             "un-NULLed",
             static_cast<void *>(or_conn), static_cast<void *>(base_chan),
             static_cast<unsigned long>(conn->global_identifier));
    if (!channel_is_closed_or_error(base_chan))
      channel_close_for_error(base_chan);
    channel_tls_forget_conn(or_conn->chan);
    or_conn->chan = nullptr;
  }
}

// Any waiting request is rejected first, while the socks request is still there; the strings, the
// request and the buffers of optimistic data follow.
void free_entry_parts(entry_connection_t *entry) {
  // A DNS-port request still waiting (at exit) gets its one answer.
  dnsserv_reject_request(entry);
  vek_str_wipe_and_free(entry->chosen_exit_name);
  vek_str_wipe_and_free(entry->original_dest_address);
  socks_request_free_(entry->socks_request);
  entry->socks_request = nullptr;
  buf_free(entry->sending_optimistic_data);
  buf_free(entry->pending_optimistic_data);
}

void free_dir_parts(dir_connection_t *dir) {
  vek_free(dir->requested_resource);
  vek_compress_free(dir->compress_state);
  dir_conn_clear_spool(dir);
  hs_ident_dir_conn_free_(dir->hs_ident);
  dir->hs_ident = nullptr;
  if (dir->guard_state)
    entry_guard_cancel(&dir->guard_state);
}

void free_control_parts(control_connection_t *control) {
  // The command buffer may still hold a secret of a command cut short.
  if (control->incoming_cmd)
    memwipe(control->incoming_cmd, 0, control->incoming_cmd_len);
  vek_free(control->incoming_cmd);
  vek_free(control->current_cmd);
  // Wiped because freeing alone leaves the bytes in memory.
  if (control->safecookie_client_hash)
    memwipe(control->safecookie_client_hash, 0, SAFECOOKIE_RESPONSE_LEN);
  vek_free(control->safecookie_client_hash);
  // The list owns its strings, so each one is wiped and freed before the list itself.
  if (smartlist_t *services = control->ephemeral_onion_services) {
    for (char *s : smartlist_items<char>(services)) vek_str_wipe_and_free(s);
    smartlist_free(control->ephemeral_onion_services);
  }
}

}  // namespace

// Releases everything the record owns and then the record, without telling the partner or taking
// part in the other bookkeeping of connection_free_. The order matters: fields are used for
// logging, unlinking and closing before they are freed, and the record's size is read before it is
// overwritten.
void connection_free_minimal(connection_t *conn) {
  if (!conn) return;
  // The casts below are chosen by type, so a type that doesn't match the allocated record would
  // free fields that aren't there.
  vek_assert(conn->magic == magic_of_type(conn->type));
  // Logged first, because the buffer lengths in the message are gone after the next step.
  if (conn->linked) {
    log_info(LD_GENERAL,
             "Freeing linked %s connection [%s] with %d bytes on inbuf, %d "
             "on outbuf.",
             conn_type_to_string(conn->type),
             conn_state_to_string(conn->type, conn->state),
             int(connection_get_inbuf_len(conn)),
             int(connection_get_outbuf_len(conn)));
  }
  if (!connection_is_listener(conn)) {
    buf_free(conn->inbuf);
    buf_free(conn->outbuf);
  } else if (conn->sock_family == AF_UNIX) {
    vek_assert(conn_listener_type_supports_af_unix(conn->type));
    // Only a listener that owns its socket file removes it. A file that has already disappeared is
    // no error. This needs the path, so it comes before the address is freed.
    if (CONST_TO_LISTENER_CONN(conn)->owns_unix_file && conn->address &&
        unlink(conn->address) < 0 && errno != ENOENT)
      log_warn(LD_NET, "Could not unlink %s: %s", conn->address,
               strerror(errno));
  }
  vek_str_wipe_and_free(conn->address);
  // May close the socket through the TLS object and set s to -1, in which case the close further
  // down is skipped.
  if (conn->type == CONN_TYPE_OR) free_or_parts(TO_OR_CONN(conn));
  if (conn->type == CONN_TYPE_AP) free_entry_parts(TO_ENTRY_CONN(conn));
  // A client stream passes through here as well as through free_entry_parts, because its record
  // contains an edge connection.
  if (conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP) {
    edge_connection_t *edge = TO_EDGE_CONN(conn);
    hs_ident_edge_conn_free_(edge->hs_ident);
    edge->hs_ident = nullptr;
  }
  if (conn->type == CONN_TYPE_CONTROL)
    free_control_parts(TO_CONTROL_CONN(conn));
  if (conn->type == CONN_TYPE_DIR) free_dir_parts(TO_DIR_CONN(conn));
  // At exit listeners are freed without being removed first.
  if (conn->type == CONN_TYPE_AP_DNS_LISTENER) dnsserv_close_listener(conn);
  // Events go before the socket is closed, so that the event loop never watches a descriptor that
  // is closed or already reused.
  vek_event_free(conn->read_event);
  vek_event_free(conn->write_event);
  if (conn->s >= 0) {
    log_debug(LD_NET, "closing fd %d.", conn->s);
    vek_close_socket(conn->s);
    conn->s = -1;
  }
  // Reached with an identity only when the caller came here directly without clearing it. It is
  // cleared now, after a warning, while the record still exists.
  if (conn->type == CONN_TYPE_OR &&
      !vek_digest_is_zero(
          reinterpret_cast<const char *>(TO_OR_CONN(conn)->identity_digest))) {
    log_warn(LD_BUG, "called on OR conn with non-zeroed identity_digest");
    connection_or_clear_identity(TO_OR_CONN(conn));
  }
  // Both types share the OR record, so either may hold these two fields.
  if (conn->type == CONN_TYPE_OR || conn->type == CONN_TYPE_EXT_OR) {
    or_connection_t *or_conn = TO_OR_CONN(conn);
    vek_free(or_conn->ext_or_auth_hash);
    vek_free(or_conn->ext_or_transport_name);
  }
  // The size depends on the magic number inside the record, so it must be taken before the next
  // line destroys it.
  const size_t size = record_size(conn);
  // Fills the whole record with a fixed pattern, so that code using a stale pointer meets obvious
  // nonsense and not plausible old values.
  memset(conn, 0xCC, size);
  vek_free_(conn);
}

// Checks the rules that hold for a connection between events and aborts when one is broken. The
// time argument isn't used.
void assert_connection_ok(const connection_t *conn, time_t) {
  vek_assert(conn);
  vek_assert(conn->type >= 3);
  vek_assert(conn->type <= 21);
  vek_assert(conn->magic == magic_of_type(conn->type));
  if (conn->linked_conn) {
    // A link must be mutual. connection_free_ clears both pointers together, so a one-sided link
    // means that something else changed one of them.
    vek_assert(conn->linked_conn->linked_conn == conn);
    vek_assert(conn->linked);
  }
  // Tests the flag and not the pointer, so the rule still holds for a connection whose partner has
  // been freed.
  if (conn->linked) vek_assert(!(conn->s >= 0));
  // Holding a connection open to flush its output only makes sense once it has been marked for
  // close.
  if (conn->hold_open_until_flushed) vek_assert(conn->marked_for_close);
  // Every read and write event ends here: walking each chunk of both
  // buffers cost a busy relay several percent of its CPU, and nothing a
  // peer sends can break what the walk checks, so only builds with
  // assertions for debugging walk them.
  if constexpr (walk_buffers) {
    if (conn->inbuf) buf_assert_ok(conn->inbuf);
    if (conn->outbuf) buf_assert_ok(conn->outbuf);
  }
  if (conn->type == CONN_TYPE_OR) {
    const or_connection_t *or_conn = CONST_TO_OR_CONN(conn);
    vek_assert(conn->address);
    // States up to the proxy handshake run before TLS begins. From state 3, the TLS handshake, up
    // to state 6, open, the TLS object must exist.
    if (conn->state > OR_CONN_STATE_PROXY_HANDSHAKING) vek_assert(or_conn->tls);
  }
  if (conn->type == CONN_TYPE_AP) {
    const entry_connection_t *entry = CONST_TO_ENTRY_CONN(conn);
    // Both fields qualify a chosen exit, so they are meaningless without the name of one.
    if (entry->chosen_exit_optional || entry->chosen_exit_retries)
      vek_assert(entry->chosen_exit_name);
    vek_assert(entry->socks_request);
    // A client stream may only be open after its socks exchange has been completed.
    if (conn->state == AP_CONN_STATE_OPEN)
      vek_assert(entry->socks_request->has_finished);
  } else if (conn->type != CONN_TYPE_EXIT && conn->type != CONN_TYPE_DIR) {
    // Purposes belong to exit, directory and client streams; for the remaining types the field
    // must stay 0.
    vek_assert(!conn->purpose);
  }
  switch (conn->type) {
    case CONN_TYPE_OR:
      // These ranges match the rows of state_names, so adding a state means changing both places.
      vek_assert(conn->state >= 1 && conn->state <= 6);
      break;
    case CONN_TYPE_EXIT:
      vek_assert(conn->state >= 1 && conn->state <= 4);
      vek_assert(conn->purpose >= 1 && conn->purpose <= 2);
      break;
    case CONN_TYPE_AP:
      // Client stream states begin at 5, above the exit stream states 1 to 4, so a state number
      // tells the two kinds of stream apart.
      vek_assert(conn->state >= 5 && conn->state <= 13);
      break;
    case CONN_TYPE_DIR:
      vek_assert(conn->state >= 1 && conn->state <= 6);
      vek_assert(conn->purpose >= DIR_PURPOSE_MIN_ &&
                 conn->purpose <= DIR_PURPOSE_MAX_);
      break;
    case CONN_TYPE_CONTROL:
      vek_assert(conn->state >= 1 && conn->state <= 2);
      break;
    case CONN_TYPE_EXT_OR:
      vek_assert(conn->state >= 1 && conn->state <= 5);
      break;
    case CONN_TYPE_METRICS:
      break;
    default:
      if (is_listener_type(conn->type))
        vek_assert(conn->state == 0);
      else
        vek_assert(0);
  }
}

bool connection_is_listener(const connection_t *conn) {
  return is_listener_type(conn->type);
}

// A new connection counts as moribund until it is placed in the array, because its index starts at
// -1. A null pointer gives false.
bool connection_is_moribund(const connection_t *conn) {
  return conn && (conn->conn_array_index < 0 || conn->marked_for_close);
}

bool connection_state_is_open(const connection_t *conn) {
  vek_assert(conn);
  // A connection marked for close is never open, whatever state it was in when it was marked.
  if (conn->marked_for_close) return false;
  switch (conn->type) {
    case CONN_TYPE_OR:
      return conn->state == OR_CONN_STATE_OPEN;
    case CONN_TYPE_EXIT:
      return conn->state == EXIT_CONN_STATE_OPEN;
    case CONN_TYPE_AP:
      return conn->state == AP_CONN_STATE_OPEN;
    case CONN_TYPE_CONTROL:
      return conn->state == CONTROL_CONN_STATE_OPEN;
    case CONN_TYPE_EXT_OR:
      // Extended OR connections count as open in every state, including while they still
      // authenticate. Directory connections and listeners never do.
      return true;
    default:
      return false;
  }
}

// Covers only the types with an outgoing connect of their own. Client streams wait for circuits
// instead, so they always give false.
bool connection_state_is_connecting(const connection_t *conn) {
  vek_assert(conn);
  if (conn->marked_for_close) return false;
  switch (conn->type) {
    case CONN_TYPE_OR:
      return conn->state == OR_CONN_STATE_CONNECTING;
    case CONN_TYPE_DIR:
      return conn->state == DIR_CONN_STATE_CONNECTING;
    case CONN_TYPE_EXIT:
      return conn->state == EXIT_CONN_STATE_CONNECTING;
    default:
      return false;
  }
}

size_t connection_get_inbuf_len(const connection_t *conn) {
  return conn->inbuf ? buf_datalen(conn->inbuf) : 0;
}

size_t connection_get_outbuf_len(const connection_t *conn) {
  return conn->outbuf ? buf_datalen(conn->outbuf) : 0;
}

bool connection_wants_to_flush(const connection_t *conn) {
  return connection_get_outbuf_len(conn) > 0;
}

bool connection_outbuf_too_full(const connection_t *conn) {
  constexpr size_t outbuf_full = 5090;  // ten cells
  // The comparison is strict: exactly 5090 queued bytes are still accepted and 5091 are too many.
  return connection_get_outbuf_len(conn) > outbuf_full;
}

const char *conn_type_to_string(int type) {
  const conn_type_info_t *info = type_info(type);
  if (info && info->name) return info->name;
  // An unknown type is formatted into one shared buffer, which the next unknown type overwrites.
  // Named types return constant strings that stay valid.
  static char buf[64];
  log_warn(LD_BUG, "unknown connection type %d", type);
  vek_snprintf(buf, sizeof(buf), "unknown [%d]", type);
  return buf;
}

const char *conn_state_to_string(int type, int state) {
  const char *name = state_name(type, state);
  // Callers always get printable text, never null, so log lines can use the result directly even
  // for a state that doesn't exist.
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

const char *connection_describe_peer(const connection_t *conn) {
  return describe_peer_internal(conn, false);
}

const char *connection_describe(const connection_t *conn) {
  // Separate from the buffer of describe_peer_internal, whose text is copied into this one. An
  // exit stream in state 2 with safe logging on reads "Exit connection (connecting) to
  // [scrubbed]".
  static char buf[256];
  IF_BUG_ONCE(!conn) { return "null connection"; }
  vek_snprintf(buf, sizeof(buf), "%s connection (%s) %s",
               conn_type_to_string(conn->type),
               conn_state_to_string(conn->type, conn->state),
               describe_peer_internal(conn, true));
  return buf;
}

// Passes waiting input to the type's handler and returns that handler's result. PACKAGE_PARTIAL
// only matters to streams; the other handlers never see it.
int connection_process_inbuf(connection_t *conn, int package_partial) {
  vek_assert(conn);
  switch (conn->type) {
    case CONN_TYPE_OR:
      return connection_or_process_inbuf(TO_OR_CONN(conn));
    case CONN_TYPE_EXT_OR:
      return connection_ext_or_process_inbuf(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
      return connection_edge_process_inbuf(TO_EDGE_CONN(conn), package_partial);
    case CONN_TYPE_DIR:
      return connection_dir_process_inbuf(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL:
      return connection_control_process_inbuf(TO_CONTROL_CONN(conn));
    case CONN_TYPE_METRICS:
      return metrics_connection_process_inbuf(conn);
    default:
      return unexpected_type(conn, VEK_BUG_SITE_FLAG_);
  }
}

int connection_flushed_some(connection_t *conn) {
  // The flag catches a handler that, directly or not, ends up here again for the same connection.
  // It must be reset on the way out, so there is no early return in between.
  vek_assert(!conn->in_flushed_some);
  conn->in_flushed_some = 1;
  int r = 0;
  if (conn->type == CONN_TYPE_OR)
    r = connection_or_flushed_some(TO_OR_CONN(conn));
  else if (conn->type == CONN_TYPE_EXIT || conn->type == CONN_TYPE_AP)
    r = connection_edge_flushed_some(TO_EDGE_CONN(conn));
  else if (conn->type == CONN_TYPE_DIR &&
           conn->state == DIR_CONN_STATE_SERVER_WRITING)
    r = connection_dirserv_flushed_some(TO_DIR_CONN(conn));
  conn->in_flushed_some = 0;
  return r;
}

int connection_finished_flushing(connection_t *conn) {
  vek_assert(conn);
  // A linked connection has no socket at any time, so s < 0 would always call it closed; its own
  // linked_closed flag is used instead. A closed connection gives 0, which isn't an error.
  const bool closed = conn->linked ? conn->linked_closed : conn->s < 0;
  if (closed) return 0;
  // Comes before the handler, so that a handler which queues more output and starts writing again
  // has the last word.
  connection_stop_writing(conn);
  switch (conn->type) {
    case CONN_TYPE_OR:
      return connection_or_finished_flushing(TO_OR_CONN(conn));
    case CONN_TYPE_EXT_OR:
      return connection_ext_or_finished_flushing(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
      return connection_edge_finished_flushing(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR:
      return connection_dir_finished_flushing(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL:
      return connection_control_finished_flushing(TO_CONTROL_CONN(conn));
    case CONN_TYPE_METRICS:
      return metrics_connection_finished_flushing(conn);
    default:
      return unexpected_type(conn, VEK_BUG_SITE_FLAG_);
  }
}

// End of input is left entirely to the type's handler. Nothing is closed or marked here.
int connection_reached_eof(connection_t *conn) {
  switch (conn->type) {
    case CONN_TYPE_OR:
    case CONN_TYPE_EXT_OR:
      return connection_or_reached_eof(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
    case CONN_TYPE_AP:
      return connection_edge_reached_eof(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR:
      return connection_dir_reached_eof(TO_DIR_CONN(conn));
    case CONN_TYPE_CONTROL:
      return connection_control_reached_eof(TO_CONTROL_CONN(conn));
    case CONN_TYPE_METRICS:
      return metrics_connection_reached_eof(conn);
    default:
      return unexpected_type(conn, VEK_BUG_SITE_FLAG_);
  }
}

int connection_finished_connecting(connection_t *conn) {
  vek_assert(conn);
  // A process that isn't a server learns from the new socket's local address whether the machine
  // has moved. This comes before the handler, while the socket is as the connect left it.
  if (!server_mode(get_options()))
    client_check_address_changed(conn->s);
  switch (conn->type) {
    case CONN_TYPE_OR:
      return connection_or_finished_connecting(TO_OR_CONN(conn));
    case CONN_TYPE_EXIT:
      return connection_edge_finished_connecting(TO_EDGE_CONN(conn));
    case CONN_TYPE_DIR:
      return connection_dir_finished_connecting(TO_DIR_CONN(conn));
    default:
      return unexpected_type(conn, VEK_BUG_SITE_FLAG_);
  }
}

// Logs the difference between our clock and a peer's, and tells controllers only when the source
// is trusted. CONN may be null, in which case SOURCE alone names the origin.
void clock_skew_warning(const connection_t *conn, long apparent_skew,
                        int trusted, log_domain_mask_t domain,
                        const char *received, const char *source) {
  char interval[64];
  format_time_interval(interval, sizeof(interval), apparent_skew);
  // Owned by this function on both paths below and freed at the end, after the controller event
  // that still uses it.
  char *source_text = nullptr;
  if (conn) {
    vek_asprintf(&source_text, "%s:%s:%d", source,
                 fmt_and_decorate_addr(&conn->addr), int(conn->port));
  } else {
    source_text = vek_strdup(source);
  }
  // A skew of 7200 seconds says that our clock is ahead or theirs is behind; -7200 swaps the two
  // words.
  const bool ahead = apparent_skew > 0;
  // An untrusted peer is logged at info level only, as any single peer could send a wrong time.
  log_fn(trusted ? LOG_WARN : LOG_INFO, domain,
         "Received %s with skewed time (%s): It seems that our clock is %s "
         "by %s, or that theirs is %s%s. Vek requires an accurate clock to "
         "work: please check your time, timezone, and date settings.",
         received, source_text, ahead ? "ahead" : "behind", interval,
         ahead ? "behind" : "ahead",
         (!conn || trusted) ? "" : ", or they are sending us the wrong time");
  if (trusted) {
    // A source we trust cannot be the one that is wrong: controllers hear
    // of it, and bootstrapping reports it as what holds it up.
    control_event_general_status(LOG_WARN, "CLOCK_SKEW SKEW=%ld SOURCE=%s",
                                 apparent_skew, source_text);
    char *problem = nullptr;
    // Uses the plain source name, without the peer's address and port that the log line and the
    // status event carry.
    vek_asprintf(&problem, "Clock skew %ld in %s from %s", apparent_skew,
                 received, source);
    control_event_bootstrap_problem(problem, "CLOCK_SKEW", conn, 1);
    vek_free(problem);
  }
  vek_free(source_text);
}
