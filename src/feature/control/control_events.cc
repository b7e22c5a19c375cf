// The texts of the events, each formatted only when somebody listens and
// handed to the queue.
#include "feature/control/control_events.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "app/main/signals.h"
#include "core/mainloop/connection_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channeltls.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/circuit/circuitstats.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/reasons.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_events_internal.h"
#include "feature/control/control_fmt.h"
#include "feature/control/control_proto.h"
#include "feature/control/control_signal_names.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/networkstatus_getinfo.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/thread/threads.h"

namespace {

// Starts as 0 (down), so a first report of "down" is no change and produces no event.
int cached_network_liveness = 0;

// The words callers' status numbers stand for; null past the end.
template <size_t N>
const char *word_of(const char *const (&words)[N], int n) {
  // N is deduced from the table itself, so the bound follows when a word is added. With the five
  // circuit words, 4 gives "CLOSED" and 5 gives null; callers must handle the null.
  return n >= 0 && size_t(n) < N ? words[n] : nullptr;
}

// Indexed directly by the circuit_status_event_t value, so the order here must follow that enum: 0
// is LAUNCHED, 3 is FAILED.
constexpr const char *kCircWords[] = {"LAUNCHED", "BUILT", "EXTENDED",
                                      "FAILED", "CLOSED"};
// Indexed by stream_status_event_t. There are 14 words, so the last valid value is 13 (XON_RECV);
// anything above makes control_event_stream_status log a warning and send nothing.
constexpr const char *kStreamWords[] = {
    "SENTCONNECT", "SENTRESOLVE", "SUCCEEDED",      "FAILED",
    "CLOSED",      "NEW",         "NEWRESOLVE",     "DETACHED",
    "REMAP",       "CONTROLLER_WAIT", "XOFF_SENT", "XOFF_RECV",
    "XON_SENT",    "XON_RECV"};
// Indexed by or_conn_status_event_t; NEW comes last, as value 4, although it is the first stage by
// meaning.
constexpr const char *kOrconnWords[] = {"LAUNCHED", "CONNECTED", "FAILED",
                                        "CLOSED", "NEW"};
// Indexed by buildtimeout_set_event_t. A value past the end is still reported, as UNKNOWN, unlike
// the other tables.
constexpr const char *kBuildtimeoutWords[] = {"COMPUTED", "RESET",
                                              "SUSPENDED", "DISCARD",
                                              "RESUME"};


// Takes over the heap string S: copies it, frees it and returns the copy, so S must not be used
// afterwards. Null becomes the empty string, which callers treat as "nothing to add".
std::string owned(char *s) {
  std::string out = s ? s : "";
  vek_free(s);
  return out;
}

// Anything but the first two counts as the server event, so this is only right for the three
// EVENT_STATUS_* values its callers pass.
const char *status_event_name(uint16_t event) {
  switch (event) {
    case EVENT_STATUS_GENERAL: return "STATUS_GENERAL";
    case EVENT_STATUS_CLIENT: return "STATUS_CLIENT";
    default: return "STATUS_SERVER";
  }
}

// A STATUS_* event: "650 NAME SEVERITY " and the caller's text.
int control_event_status(uint16_t event, int severity, const char *format,
                         va_list ap) __attribute__((format(printf, 3, 0)));
// Does not ask whether anybody listens; the callers check that first. It consumes AP, which the
// caller must still va_end. Returns -1 when the severity is not NOTICE, WARN or ERR, or when
// formatting fails, and then nothing is queued.
int control_event_status(uint16_t event, int severity, const char *format,
                         va_list ap) {
  const char *word = nullptr;
  switch (severity) {
    case LOG_NOTICE: word = "NOTICE"; break;
    case LOG_WARN: word = "WARN"; break;
    case LOG_ERR: word = "ERR"; break;
    default:
      log_warn(LD_BUG, "Unrecognized status severity %d", severity);
      return -1;
  }
  char prefix[160];
  const int n = snprintf(prefix, sizeof(prefix), "650 %s %s",
                         status_event_name(event), word);
  // snprintf returns the length it wanted to write, so a value of 160 or more means the prefix was
  // cut off; a truncated event name is never sent.
  if (n < 0 || size_t(n) >= sizeof(prefix)) {
    log_warn(LD_BUG, "Format string too long.");
    return -1;
  }
  char *user = nullptr;
  if (vek_vasprintf(&user, format, ap) < 0) {
    log_warn(LD_BUG, "Failed to create user buffer.");
    return -1;
  }
  // The caller's text is already expanded and goes in as a %s argument, so a percent sign in it is
  // not read as a format again. The line end is added here, so callers leave it out.
  send_control_event(event, "%s %s\r\n", prefix, user);
  vek_free(user);
  return 0;
}

// Turns plain arguments into the va_list that control_event_status wants. The attribute lets the
// compiler check the arguments against the format.
int status_printf(uint16_t event, int severity, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int status_printf(uint16_t event, int severity, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  const int r = control_event_status(event, severity, format, ap);
  va_end(ap);
  return r;
}

// An ERR status event with MSG, written out at once (when on the main
// thread, which alone may write to connections).
int status_error(uint16_t event, const char *msg) {
  if (!control_event_is_interesting(event))
    return 0;
  // MSG goes through "%s" so that percent signs in it stay literal.
  const int r = status_printf(event, LOG_ERR, "%s", msg);
  // On another thread the event is only queued, and it waits there for a later flush.
  if (in_main_thread())
    queued_events_flush_all(true);
  return r;
}

// The reason part of a CIRC event.
std::string circ_reason_part(circuit_status_event_t tp, int reason) {
  // For the other states REASON is ignored, whatever its value.
  if (tp != CIRC_EVENT_FAILED && tp != CIRC_EVENT_CLOSED)
    return "";
  const char *name = circuit_end_reason_to_control_string(reason);
  // The sign is tested first because a negative int has its high bits set and could seem to carry
  // the remote flag. Negative reasons are therefore always shown as local ones.
  const bool remote = reason > 0 && (reason & END_CIRC_REASON_FLAG_REMOTE);
  // A reason without a name is shown by number, with the remote flag taken out. A nameless code 99
  // gives " REASON=UNKNOWN_99" when local and " REASON=DESTROYED REMOTE_REASON=UNKNOWN_99" when
  // remote.
  const std::string shown =
      name ? name
           : "UNKNOWN_" + std::to_string(remote
                                             ? reason & ~END_CIRC_REASON_FLAG_REMOTE
                                             : reason);
  if (remote)
    return " REASON=DESTROYED REMOTE_REASON=" + shown;
  return " REASON=" + shown;
}

// The reason part of a STREAM event (at most 63 characters).
std::string stream_reason_part(stream_status_event_t tp, int reason) {
  std::string out;
  // A reason of 0 means none was given, and the event then has no reason part.
  if ((tp == STREAM_EVENT_FAILED || tp == STREAM_EVENT_CLOSED ||
       tp == STREAM_EVENT_DETACHED) &&
      reason) {
    // REASON carries flag bits beside the code. The mask removes them for the name lookup, while
    // the remote flag is read from the unmasked value below.
    const int code = reason & END_STREAM_REASON_MASK;
    const char *name = stream_end_reason_to_control_string(code);
    const std::string shown =
        name ? name : "UNKNOWN_" + std::to_string(code);
    out = (reason & END_STREAM_REASON_FLAG_REMOTE)
              ? " REASON=END REMOTE_REASON=" + shown
              : " REASON=" + shown;
  } else if (tp == STREAM_EVENT_REMAP && reason) {
    // For REMAP the same argument tells where the new address came from, so it is compared whole,
    // without the mask.
    if (reason == REMAP_STREAM_SOURCE_CACHE)
      out = " SOURCE=CACHE";
    else if (reason == REMAP_STREAM_SOURCE_EXIT)
      out = " SOURCE=EXIT";
    else
      out = " REASON=UNKNOWN_" + std::to_string(reason);
  }
  // Cuts the text off without a warning, so a long reason name would lose its end.
  if (out.size() > 63)
    out.resize(63);
  return out;
}

// Decides between DIR_UPLOAD and DIR_FETCH in stream_purpose_part; an upload purpose not listed
// here would be reported as a fetch.
bool is_upload_purpose(uint8_t purpose) {
  return purpose == DIR_PURPOSE_UPLOAD_DIR ||
         purpose == DIR_PURPOSE_UPLOAD_VOTE ||
         purpose == DIR_PURPOSE_UPLOAD_SIGNATURES ||
         purpose == DIR_PURPOSE_UPLOAD_HSDESC;
}

// Only the two "new" events carry a purpose. Like the other parts, the result brings its own
// leading space, so an empty one leaves no gap in the event line.
std::string stream_purpose_part(const entry_connection_t *conn,
                                stream_status_event_t tp) {
  if (tp == STREAM_EVENT_NEW_RESOLVE)
    return " PURPOSE=DNS_REQUEST";
  if (tp != STREAM_EVENT_NEW)
    return "";
  if (!conn->use_begindir)
    return " PURPOSE=USER";
  // The directory connection at the other end of the link tells uploads from fetches. If there is
  // no linked connection, or it is of another type, the stream is reported as a fetch.
  const connection_t *dir = conn->edge_.base_.linked_conn;
  if (dir && dir->type == CONN_TYPE_DIR && is_upload_purpose(dir->purpose))
    return " PURPOSE=DIR_UPLOAD";
  return " PURPOSE=DIR_FETCH";
}

std::string stream_source_part(const entry_connection_t *conn,
                               stream_status_event_t tp) {
  if (tp != STREAM_EVENT_NEW && tp != STREAM_EVENT_NEW_RESOLVE)
    return "";
  const connection_t &base = conn->edge_.base_;
  // Streams the daemon opened itself carry this marker instead of a client address, so no source
  // is shown. A null address is checked before strcmp and shows as an empty host: port 4000 gives
  // " SOURCE_ADDR=:4000".
  if (base.address && !strcmp(base.address, INTERNAL_STREAM_SOURCE_ADDR))
    return "";
  return " SOURCE_ADDR=" + std::string(base.address ? base.address : "") +
         ":" + std::to_string(base.port);
}

// Every entry's controller form, one after another.
std::string routerstatus_texts(smartlist_t *statuses) {
  // Each entry's text is a heap string; owned() frees it once it has been appended.
  std::string out;
  for (const routerstatus_t *rs :
       smartlist_items<const routerstatus_t>(statuses))
    out += owned(networkstatus_getinfo_helper_single(rs));
  return out;
}

// An NS or NEWCONSENSUS event: the entries as a data block, then OK.
void send_routerstatus_event(uint16_t event, const char *name,
                             smartlist_t *statuses) {
  // With no entries no event is sent at all, not even an empty block.
  if (!smartlist_len(statuses))
    return;
  const std::string text =
      "650+" + std::string(name) + "\r\n" + routerstatus_texts(statuses);
  char *block = nullptr;
  write_escaped_data(text.data(), text.size(), &block);
  // The block goes to the queue as it is, without passing through a format string, and is not
  // freed here. The "650 OK" queued next completes it, so the two calls must stay in this order.
  queue_control_event_string(event, block);
  send_control_event(event, "650 OK\r\n");
}

// The format without a space keeps the time a single word in the event line. The buffer has one
// byte more than the text for the NUL.
std::string precise_time(const struct timeval *tv) {
  char buf[ISO_TIME_USEC_LEN + 1];
  format_iso_time_nospace_usec(buf, tv);
  return buf;
}

// Purposes fit in a byte, hence the casts. OLD_HS_STATE appears only if the old purpose has such a
// state; a null string leaves the field out.
std::string old_purpose_part(int old_purpose) {
  std::string out = std::string(" OLD_PURPOSE=") +
                    circuit_purpose_to_controller_string(uint8_t(old_purpose));
  if (const char *hs = circuit_purpose_to_controller_hs_state_string(
          uint8_t(old_purpose)))
    out += std::string(" OLD_HS_STATE=") + hs;
  return out;
}

// Shared by the two CIRC_MINOR events, which check for listeners before calling. EXTRA must start
// with its own space, because none is put before it.
void send_circ_minor(origin_circuit_t *circ, const char *word,
                     std::string extra) {
  // Caps the extra fields at 159 characters; a longer text loses its end, while the circuit
  // description is not shortened.
  if (extra.size() > 159)
    extra.resize(159);
  const std::string desc =
      owned(circuit_describe_status_for_controller(circ));
  send_control_event(EVENT_CIRC_MINOR, "650 CIRC_MINOR %lu %s%s%s%s\r\n",
                     static_cast<unsigned long>(circ->global_identifier),
                     word, desc.empty() ? "" : " ", desc.c_str(),
                     extra.c_str());
}

}  // namespace

// Formats one event and queues it. It does not check for listeners, so callers do that before
// building costly arguments, and the format must include the closing "\r\n". When formatting fails
// the event is dropped with a warning and the caller is not told.
void send_control_event(uint16_t event, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  char *text = nullptr;
  const int r = vek_vasprintf(&text, format, ap);
  va_end(ap);
  if (r < 0) {
    log_warn(LD_BUG, "Unable to format event for controller.");
    return;
  }
  // The string is handed over to the queue and must not be freed or used here afterwards.
  queue_control_event_string(event, text);
}

int get_cached_network_liveness(void) { return cached_network_liveness; }

// Stores the value as given and tells no controller; control_event_network_liveness_update is the
// way to change it with an event.
void set_cached_network_liveness(int liveness) {
  cached_network_liveness = liveness;
}

int control_event_circuit_status(origin_circuit_t *circ,
                                 circuit_status_event_t tp, int reason) {
  if (!control_event_is_interesting(EVENT_CIRC))
    return 0;
  // An unknown status is a bug in the caller: it is logged and the event is dropped, but the
  // result is still 0.
  const char *word = word_of(kCircWords, tp);
  if (!word) {
    log_warn(LD_BUG, "Unrecognized status code %d", int(tp));
    vek_assert_nonfatal_once(word);
    return 0;
  }
  const std::string desc =
      owned(circuit_describe_status_for_controller(circ));
  // The space before the description is written only if there is one, so that the line has no
  // double or trailing blank. The temporary string from circ_reason_part lives until the call
  // returns, which keeps its c_str() valid.
  send_control_event(EVENT_CIRC, "650 CIRC %lu %s%s%s%s\r\n",
                     static_cast<unsigned long>(circ->global_identifier), word,
                     desc.empty() ? "" : " ", desc.c_str(),
                     circ_reason_part(tp, reason).c_str());
  return 0;
}

// CIRC is described as it stands at the time of the call, so the earlier purpose has to be passed
// in separately.
int control_event_circuit_purpose_changed(origin_circuit_t *circ,
                                          int old_purpose) {
  if (!control_event_is_interesting(EVENT_CIRC_MINOR))
    return 0;
  send_circ_minor(circ, "PURPOSE_CHANGED", old_purpose_part(old_purpose));
  return 0;
}

// Besides the old purpose this reports the earlier creation time, which the caller must have
// saved.
int control_event_circuit_cannibalized(origin_circuit_t *circ,
                                       int old_purpose,
                                       const struct timeval *old_tv_created) {
  if (!control_event_is_interesting(EVENT_CIRC_MINOR))
    return 0;
  send_circ_minor(circ, "CANNIBALIZED",
                  old_purpose_part(old_purpose) + " OLD_TIME_CREATED=" +
                      precise_time(old_tv_created));
  return 0;
}

int control_event_stream_status(entry_connection_t *conn,
                                stream_status_event_t tp, int reason_code) {
  if (!control_event_is_interesting(EVENT_STREAM))
    return 0;
  // A stream's end can be reported from more than one place; this flag in the reason says that the
  // CLOSED event has gone out already. Other states ignore it.
  if (tp == STREAM_EVENT_CLOSED &&
      (reason_code & END_STREAM_REASON_FLAG_ALREADY_SENT_CLOSED))
    return 0;
  const char *word = word_of(kStreamWords, tp);
  if (!word) {
    log_warn(LD_BUG, "Unrecognized status code %d", int(tp));
    return 0;
  }
  char target[MAX_SOCKS_ADDR_LEN + 64];
  // If the target cannot be written the event is still sent, with an empty target.
  if (write_stream_target_to_buf(conn, target, sizeof(target)) < 0)
    target[0] = '\0';
  // The stream may have no circuit, or one that did not start here; both are shown as circuit 0. A
  // new stream 12 without a circuit thus begins "650 STREAM 12 NEW 0 ".
  const circuit_t *circ = conn->edge_.on_circuit;
  const unsigned long circ_id =
      circ && CIRCUIT_IS_ORIGIN(circ)
          ? CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier
          : 0;
  const std::string fields =
      owned(entry_connection_describe_status_for_controller(conn));
  send_control_event(
      EVENT_STREAM, "650 STREAM %lu %s %lu %s%s%s%s%s%s\r\n",
      static_cast<unsigned long>(conn->edge_.base_.global_identifier), word,
      circ_id, target, stream_reason_part(tp, reason_code).c_str(),
      stream_source_part(conn, tp).c_str(),
      stream_purpose_part(conn, tp).c_str(), fields.empty() ? "" : " ",
      fields.c_str());
  return 0;
}

int control_event_or_conn_status(or_connection_t *conn,
                                 or_conn_status_event_t tp, int reason) {
  if (!control_event_is_interesting(EVENT_ORCONN))
    return 0;
  const char *word = word_of(kOrconnWords, tp);
  if (!word) {
    log_warn(LD_BUG, "Unrecognized status code %d", int(tp));
    return 0;
  }
  // Tells the controller how many circuits the lost connection affects, counting both those on the
  // channel and those still waiting for it: 3 and 2 give " NCIRCS=5". A count of zero is left out.
  std::string ncircs;
  if ((tp == OR_CONN_EVENT_FAILED || tp == OR_CONN_EVENT_CLOSED) &&
      conn->chan) {
    channel_t *chan = channel_tls_to_base(conn->chan);
    const int n =
        channel_num_circuits(chan) + circuit_count_pending_on_channel(chan);
    if (n)
      ncircs = " NCIRCS=" + std::to_string(n);
  }
  char name[MAX_VERBOSE_NICKNAME_LEN + 1];
  orconn_target_get_name(name, sizeof(name), conn);
  // Reason 0 means no reason, and the field is left out.
  const std::string reason_part =
      reason ? std::string(" REASON=") +
                   orconn_end_reason_to_control_string(reason)
             : "";
  send_control_event(EVENT_ORCONN, "650 ORCONN %s %s%s%s ID=%lu\r\n", name,
                     word, reason_part.c_str(), ncircs.c_str(),
                     static_cast<unsigned long>(conn->base_.global_identifier));
  return 0;
}

// An empty list sends nothing. Otherwise all the routers share one line, their names separated by
// single spaces.
int control_event_descriptors_changed(smartlist_t *routers) {
  if (!control_event_is_interesting(EVENT_NEWDESC) || !smartlist_len(routers))
    return 0;
  std::string names;
  for (const routerinfo_t *ri : smartlist_items<const routerinfo_t>(routers)) {
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    router_get_verbose_nickname(name, ri);
    if (!names.empty())
      names += ' ';
    names += name;
  }
  send_control_event(EVENT_NEWDESC, "650 NEWDESC %s\r\n", names.c_str());
  return 0;
}

int control_event_address_mapped(const char *from, const char *to,
                                 time_t expires, const char *error,
                                 int cached, uint64_t stream_id) {
  if (!control_event_is_interesting(EVENT_ADDRMAP))
    return 0;
  // Stream id 0 stands for "no stream".
  const std::string stream_part =
      stream_id ? " STREAMID=" + std::to_string(stream_id) : "";
  // The error text and the space after it come and go together, so the next field follows directly
  // when there is no error.
  const char *err = error ? error : "";
  const char *err_sp = error ? " " : "";
  const char *cached_word = cached ? "YES" : "NO";
  // Values below 3, and TIME_MAX, mean that the mapping does not expire: 2 gives NEVER, while 3 is
  // printed as a real time. This form has no EXPIRES field.
  if (expires < 3 || expires == TIME_MAX) {
    send_control_event(EVENT_ADDRMAP,
                       "650 ADDRMAP %s %s NEVER %s%sCACHED=\"%s\"%s\r\n",
                       from, to, err, err_sp, cached_word,
                       stream_part.c_str());
    return 0;
  }
  // The time is given twice: the quoted one after the addresses is local time, the one in EXPIRES
  // is UTC.
  char local[ISO_TIME_LEN + 1], utc[ISO_TIME_LEN + 1];
  format_local_iso_time(local, expires);
  format_iso_time(utc, expires);
  send_control_event(
      EVENT_ADDRMAP,
      "650 ADDRMAP %s %s \"%s\" %s%sEXPIRES=\"%s\" CACHED=\"%s\"%s\r\n", from,
      to, local, err, err_sp, utc, cached_word, stream_part.c_str());
  return 0;
}

int control_event_my_descriptor_changed(void) {
  if (control_event_is_interesting(EVENT_DESCCHANGED))
    send_control_event(EVENT_DESCCHANGED, "650 DESCCHANGED\r\n");
  return 0;
}

int control_event_networkstatus_changed(smartlist_t *statuses) {
  if (control_event_is_interesting(EVENT_NS))
    send_routerstatus_event(EVENT_NS, "NS", statuses);
  return 0;
}

int control_event_networkstatus_changed_single(const routerstatus_t *rs) {
  if (!control_event_is_interesting(EVENT_NS))
    return 0;
  // Wraps the entry in a temporary list so that the list code can be reused. The const is cast
  // away only to store the pointer; the entry is read, not changed, and stays the caller's.
  smartlist_t *one = smartlist_new();
  smartlist_add(one, const_cast<routerstatus_t *>(rs));
  send_routerstatus_event(EVENT_NS, "NS", one);
  smartlist_free(one);
  return 0;
}

// Sends every entry of the consensus, so the check for listeners first saves formatting a very
// large text for nobody.
void control_event_newconsensus(const networkstatus_t *ns) {
  if (control_event_is_interesting(EVENT_NEWCONSENSUS))
    send_routerstatus_event(EVENT_NEWCONSENSUS, "NEWCONSENSUS",
                            ns->routerstatus_list);
}

// A function with "..." cannot pass its arguments on to another one, so each status function needs
// its own va_start and va_end around control_event_status. The macro writes that once. The result
// is 0 if nobody listens or the event was queued, and -1 for a bad severity or a failed format.
#define STATUS_EVENT_FN(fn, event)                                       \
  int fn(int severity, const char *format, ...) {                         \
    if (!control_event_is_interesting(event))                             \
      return 0;                                                           \
    va_list ap;                                                           \
    va_start(ap, format);                                                 \
    const int r = control_event_status(event, severity, format, ap);      \
    va_end(ap);                                                           \
    return r;                                                             \
  }
STATUS_EVENT_FN(control_event_general_status, EVENT_STATUS_GENERAL)
STATUS_EVENT_FN(control_event_client_status, EVENT_STATUS_CLIENT)
STATUS_EVENT_FN(control_event_server_status, EVENT_STATUS_SERVER)
#undef STATUS_EVENT_FN

int control_event_general_error(const char *msg) {
  // Unlike the status functions above, the error functions flush the queue themselves when on the
  // main thread.
  return status_error(EVENT_STATUS_GENERAL, msg);
}
int control_event_client_error(const char *msg) {
  return status_error(EVENT_STATUS_CLIENT, msg);
}
int control_event_server_error(const char *msg) {
  return status_error(EVENT_STATUS_SERVER, msg);
}

// IDENTITY must point to DIGEST_LEN raw bytes, not to hex text. It is used both to look up the
// node and to build a name when the node is unknown.
int control_event_guard(const char *nickname, const char *identity,
                        const char *status) {
  if (!control_event_is_interesting(EVENT_GUARD))
    return 0;
  char name[MAX_VERBOSE_NICKNAME_LEN + 1];
  if (const node_t *node = node_get_by_id(identity)) {
    node_get_verbose_nickname(node, name);
  } else {
    // An unknown node gets the same shape of name by hand: "$", the identity in hex, "~" and the
    // nickname. A null nickname leaves nothing after the "~".
    char hex[HEX_DIGEST_LEN + 1];
    base16_encode(hex, sizeof(hex), identity, DIGEST_LEN);
    snprintf(name, sizeof(name), "$%s~%s", hex, nickname ? nickname : "");
  }
  send_control_event(EVENT_GUARD, "650 GUARD ENTRY %s %s\r\n", name, status);
  return 0;
}

int control_event_buildtimeout_set(buildtimeout_set_event_t kind,
                                   const char *args) {
  if (!control_event_is_interesting(EVENT_BUILDTIMEOUT_SET))
    return 0;
  const char *word = word_of(kBuildtimeoutWords, kind);
  send_control_event(EVENT_BUILDTIMEOUT_SET, "650 BUILDTIMEOUT_SET %s %s\r\n",
                     word ? word : "UNKNOWN", args);
  return 0;
}

void cbt_control_event_buildtimeout_set(const circuit_build_times_t *cbt,
                                        buildtimeout_set_event_t kind) {
  // Checked here as well as in control_event_buildtimeout_set, so that the statistics are not
  // worked out and formatted for nobody.
  if (!control_event_is_interesting(EVENT_BUILDTIMEOUT_SET))
    return;
  // For these three kinds the quantile is reported as 1.0 instead of the configured cutoff.
  const bool reset_like = kind == BUILDTIMEOUT_SET_EVENT_RESET ||
                          kind == BUILDTIMEOUT_SET_EVENT_SUSPENDED ||
                          kind == BUILDTIMEOUT_SET_EVENT_DISCARD;
  const double quantile =
      reset_like ? 1.0 : circuit_build_times_quantile_cutoff();
  // Both rates share this divisor. With 5 timeouts, 15 successes and 2 closed it is 20, the
  // timeout rate 0.25 and the close rate 0.1. With no attempts yet the rates are 0, which avoids
  // dividing by zero.
  const double attempts =
      double(cbt->timeout_count) + double(cbt->succeeded_count);
  const double timeout_rate =
      attempts < 1 ? 0.0 : double(cbt->timeout_count) / attempts;
  const double close_rate =
      attempts < 1 ? 0.0 : double(cbt->closed_count) / attempts;
  char *args = nullptr;
  vek_asprintf(&args,
               "TOTAL_TIMES=%lu TIMEOUT_MS=%lu XM=%lu ALPHA=%f "
               "CUTOFF_QUANTILE=%f TIMEOUT_RATE=%f CLOSE_MS=%lu "
               "CLOSE_RATE=%f",
               static_cast<unsigned long>(cbt->total_build_times),
               static_cast<unsigned long>(cbt->timeout_ms),
               static_cast<unsigned long>(cbt->Xm), cbt->alpha, quantile,
               timeout_rate, static_cast<unsigned long>(cbt->close_ms),
               close_rate);
  control_event_buildtimeout_set(kind, args);
  // The event holds its own formatted copy, so the arguments can go now.
  vek_free(args);
}

void control_event_signal(uintptr_t sig) {
  if (!control_event_is_interesting(EVENT_SIGNAL))
    return;
  // A signal without a controller name is logged and not reported.
  const char *name = control_signal_name(int(sig));
  if (!name) {
    log_warn(LD_BUG, "Unrecognized signal %lu in control_event_signal",
             static_cast<unsigned long>(sig));
    return;
  }
  send_control_event(EVENT_SIGNAL, "650 SIGNAL %s\r\n", name);
}

// CHANGES is a linked list, one node per changed option; null means no change and no event.
void control_event_conf_changed(const config_line_t *changes) {
  if (!changes || !control_event_is_interesting(EVENT_CONF_CHANGED))
    return;
  std::string lines;
  for (const config_line_t *line = changes; line; line = line->next) {
    // Line ends go between the entries only, because the final format adds the last one. Options A
    // with value 1 and B without a value give "650-A=1\r\n650-B".
    if (!lines.empty())
      lines += "\r\n";
    lines += std::string("650-") + line->key;
    if (line->value && *line->value)
      lines += std::string("=") + line->value;
  }
  // Heading, options and the closing OK are queued as one string, so no other event can land
  // between them.
  send_control_event(EVENT_CONF_CHANGED, "650-CONF_CHANGED\r\n%s\r\n650 OK\r\n",
                     lines.c_str());
}

// CONTROLLER_STR goes into the line unchanged, so it must be a single line without a line end.
int control_event_clients_seen(const char *controller_str) {
  if (control_event_is_interesting(EVENT_CLIENTS_SEEN))
    send_control_event(EVENT_CLIENTS_SEEN, "650 CLIENTS_SEEN %s\r\n",
                       controller_str);
  return 0;
}

void control_event_transport_launched(const char *mode,
                                      const char *transport_name,
                                      const char *addr, uint16_t port) {
  if (control_event_is_interesting(EVENT_TRANSPORT_LAUNCHED))
    send_control_event(EVENT_TRANSPORT_LAUNCHED,
                       "650 TRANSPORT_LAUNCHED %s %s %s %u\r\n", mode,
                       transport_name, addr, unsigned(port));
}

// LOG becomes the rest of a one-line event; a line break inside it would split the event for the
// controller.
void control_event_pt_log(const char *log) {
  if (control_event_is_interesting(EVENT_PT_LOG))
    send_control_event(EVENT_PT_LOG, "650 PT_LOG %s\r\n", log);
}

void control_event_pt_status(const char *status) {
  if (control_event_is_interesting(EVENT_PT_STATUS))
    send_control_event(EVENT_PT_STATUS, "650 PT_STATUS %s\r\n", status);
}

int control_event_network_liveness_update(int liveness) {
  // Any positive value counts as up. From a cached 0, an update to 5 stores 1 and sends UP; a
  // following 2 is no change and sends nothing.
  const bool up = liveness > 0;
  if (up == (get_cached_network_liveness() > 0))
    return 0;
  // The cache is updated before asking about listeners, so it stays right for later comparisons
  // even when nobody subscribes.
  set_cached_network_liveness(up ? 1 : 0);
  log_debug(LD_CONTROL, "Sending NETWORK_LIVENESS %s", up ? "UP" : "DOWN");
  if (control_event_is_interesting(EVENT_NETWORK_LIVENESS))
    send_control_event(EVENT_NETWORK_LIVENESS, "650 NETWORK_LIVENESS %s\r\n",
                       up ? "UP" : "DOWN");
  return 0;
}
