// GETINFO answers about what is happening now: the lists of circuits,
// streams and OR connections, the address map, and the status flags.
#include <sys/socket.h>

#include <cstring>
#include <ctime>
#include <string>

#include "app/config/config.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/mainloop.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/stream/socks_request_st.h"
#include "core/or/versions/versions.h"
#include "feature/client/addressmap.h"
#include "feature/control/control_bootstrap.h"
#include "feature/control/control_fmt.h"
#include "feature/control/control_getinfo.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/relay/router.h"
#include "feature/relay/routermode.h"
#include "feature/relay/selftest.h"
#include "feature/stats/geoip_stats.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/version/vek_version.h"

namespace {

// Puts CRLF between lines but none after the last, so no lines at all leave an empty string; "1
// BUILT" and then "2 LAUNCHED" give "1 BUILT\r\n2 LAUNCHED". An empty LINE in the middle would
// show up as a blank line, which is why stream_status filters those out.
void append_line(std::string *all, const std::string &line) {
  if (!all->empty())
    *all += "\r\n";
  *all += line;
}

// The state is tested first. cpath only splits the circuits that are neither open nor waiting for
// a guard: EXTENDED once there is a path, LAUNCHED before that.
const char *circuit_state_word(const origin_circuit_t *circ) {
  if (circ->base_.state == CIRCUIT_STATE_OPEN)
    return "BUILT";
  if (circ->base_.state == CIRCUIT_STATE_GUARD_WAIT)
    return "GUARD_WAIT";
  return circ->cpath ? "EXTENDED" : "LAUNCHED";
}

char *circuit_status(void) {
  std::string all;
  for (const origin_circuit_t *circ : smartlist_items<const origin_circuit_t>(
           circuit_get_global_origin_circuit_list())) {
    // A circuit marked for close can still be in the global list, so it is skipped here.
    if (circ->base_.marked_for_close)
      continue;
    char *desc = circuit_describe_status_for_controller(circ);
    std::string line = std::to_string(circ->global_identifier) + " " +
                       circuit_state_word(circ);
    // An empty description adds nothing, which keeps a stray space off the end of the line.
    if (*desc)
      line += std::string(" ") + desc;
    // The description belongs to this loop; LINE holds its own copy by now.
    vek_free(desc);
    append_line(&all, line);
  }
  return getinfo_answer_copy(all);
}

// The stream state word, or null for a state without one.
const char *stream_state_word(const entry_connection_t *conn) {
  switch (conn->edge_.base_.state) {
    case AP_CONN_STATE_CONTROLLER_WAIT:
    case AP_CONN_STATE_CIRCUIT_WAIT:
      // While the stream waits for a controller or a circuit, the SOCKS command tells a name
      // lookup from a connection. A stream without a socks_request counts as NEW, and that null
      // test has to come before the command is read.
      return conn->socks_request &&
                     (conn->socks_request->command == SOCKS_COMMAND_RESOLVE ||
                      conn->socks_request->command == SOCKS_COMMAND_RESOLVE_PTR)
                 ? "NEWRESOLVE"
                 : "NEW";
    case AP_CONN_STATE_RENDDESC_WAIT:
    case AP_CONN_STATE_CONNECT_WAIT:
      return "SENTCONNECT";
    case AP_CONN_STATE_RESOLVE_WAIT:
      return "SENTRESOLVE";
    case AP_CONN_STATE_OPEN:
      return "SUCCEEDED";
    // stream_status_line logs a bug for this null, so a new stream state needs a case here, or a
    // place in that function's early test, to avoid the warning.
    default:
      return nullptr;
  }
}

// One stream-status line, or "" for a stream that has none.
std::string stream_status_line(const entry_connection_t *conn) {
  const uint8_t state = conn->edge_.base_.state;
  // These two states are expected to have no word. Without this test they would reach the null
  // check below and log a bug warning on each query.
  if (state == AP_CONN_STATE_SOCKS_WAIT || state == AP_CONN_STATE_NATD_WAIT)
    return "";
  const char *word = stream_state_word(conn);
  if (!word) {
    log_warn(LD_BUG, "Asked for stream in unknown state %d", int(state));
    return "";
  }
  const circuit_t *circ = conn->edge_.on_circuit;
  // The identifier is read through the origin circuit type, so the kind of circuit is checked
  // before the cast. Zero stands for a stream with no circuit or with one that is not an origin
  // circuit.
  const uint32_t circ_id =
      circ && CIRCUIT_IS_ORIGIN(circ)
          ? CONST_TO_ORIGIN_CIRCUIT(circ)->global_identifier
          : 0;
  char target[256];
  // A target that cannot be written becomes an empty string, so the buffer stays readable and the
  // line simply ends after the circuit id and a space.
  if (write_stream_target_to_buf(conn, target, sizeof(target)) < 0)
    target[0] = '\0';
  // Stream 12, open on origin circuit 5, gives "12 SUCCEEDED 5 " followed by the target.
  return std::to_string(conn->edge_.base_.global_identifier) + " " + word +
         " " + std::to_string(circ_id) + " " + target;
}

char *stream_status(void) {
  std::string all;
  for (connection_t *base :
       smartlist_items<connection_t>(get_connection_array())) {
    // The array holds connections of other types too, so the type must be checked before the cast
    // to an entry connection.
    if (base->type != CONN_TYPE_AP || base->marked_for_close)
      continue;
    const std::string line = stream_status_line(CONST_TO_ENTRY_CONN(base));
    if (!line.empty())
      append_line(&all, line);
  }
  return getinfo_answer_copy(all);
}

char *orconn_status(void) {
  std::string all;
  for (connection_t *base :
       smartlist_items<connection_t>(get_connection_array())) {
    if (base->type != CONN_TYPE_OR || base->marked_for_close)
      continue;
    const or_connection_t *conn = CONST_TO_OR_CONN(base);
    // An open connection is CONNECTED whatever else is known about it; for the others, a
    // peer_nickname makes the difference between LAUNCHED and NEW.
    const char *state = base->state == OR_CONN_STATE_OPEN ? "CONNECTED"
                        : conn->peer_nickname             ? "LAUNCHED"
                                                          : "NEW";
    char name[MAX_VERBOSE_NICKNAME_LEN + 1];
    orconn_target_get_name(name, sizeof(name), conn);
    append_line(&all, std::string(name) + " " + state);
  }
  return getinfo_answer_copy(all);
}

// Turns the name into a range of expiry values for addressmap_get_mappings: "all" is 0 to
// TIME_MAX, "cache" is 2 to TIME_MAX, "control" is exactly 1 and "config" exactly 0. The values 0
// and 1 thus act as markers, and the cache range has to start above them. An unknown name returns
// null before the list is made, so nothing needs freeing.
char *address_mappings(const char *which) {
  time_t min_e = 0;
  time_t max_e = 0;
  if (!strcmp(which, "all")) {
    max_e = TIME_MAX;
  } else if (!strcmp(which, "cache")) {
    min_e = 2;
    max_e = TIME_MAX;
  } else if (!strcmp(which, "control")) {
    min_e = max_e = 1;
  } else if (strcmp(which, "config")) {
    return nullptr;
  }
  smartlist_t *lines = smartlist_new();
  addressmap_get_mappings(lines, min_e, max_e, 1);
  std::string all;
  for (char *line : smartlist_items<char>(lines)) {
    append_line(&all, line);
    // The strings in LINES belong to this function, so each is freed once its text is copied, and
    // the list itself after the loop.
    vek_free(line);
  }
  smartlist_free(lines);
  return getinfo_answer_copy(all);
}

// status/version/recommended and status/version/current.
char *version_status(const char *which) {
  // Without a consensus, "recommended" answers "?" and the other question "unknown". A consensus
  // without a version list is treated as one with an empty list. Server mode decides which of the
  // two lists counts.
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  const char *list = nullptr;
  if (ns)
    list =
        server_mode(get_options()) ? ns->server_versions : ns->client_versions;
  if (!strcmp(which, "recommended"))
    return vek_strdup(ns ? (list ? list : "") : "?");
  if (!ns)
    return vek_strdup("unknown");
  switch (vek_version_is_obsolete(get_version(), list ? list : "")) {
    case VS_RECOMMENDED:
      return vek_strdup("recommended");
    case VS_OLD:
      return vek_strdup("obsolete");
    case VS_NEW:
      return vek_strdup("new");
    case VS_NEW_IN_SERIES:
      return vek_strdup("new in series");
    case VS_UNRECOMMENDED:
      return vek_strdup("unrecommended");
    case VS_EMPTY:
      return vek_strdup("none recommended");
  }
  // Each case above returns, so only a status without a case gets here, and the caller then
  // receives a null answer.
  BUG(true);
  return nullptr;
}

// status/fresh-relay-descs: a new descriptor, LF, its extra-info.
int fresh_relay_descs(char **answer, const char **errmsg) {
  if (!server_mode(get_options())) {
    *errmsg = "Only relays have descriptors";
    return -1;
  }
  routerinfo_t *ri = nullptr;
  extrainfo_t *ei = nullptr;
  const int err = router_build_fresh_descriptor(&ri, &ei);
  if (err < 0) {
    *errmsg = err == VEK_ROUTERINFO_ERROR_NO_EXT_ADDR
                  ? "Cannot get relay address while generating descriptor"
              : err == VEK_ROUTERINFO_ERROR_DIGEST_FAILED ? "Key digest failed"
              : err == VEK_ROUTERINFO_ERROR_CANNOT_GENERATE
                  ? "Cannot generate router descriptor"
                  : "Error generating descriptor";
    return -1;
  }
  // The bodies are copied by their stored length, not up to a NUL.
  std::string text(ri->cache_info.signed_descriptor_body,
                   ri->cache_info.signed_descriptor_len);
  text += "\n";
  // The extra-info is optional; without one the answer ends after the LF.
  if (ei)
    text.append(ei->cache_info.signed_descriptor_body,
                ei->cache_info.signed_descriptor_len);
  // TEXT has its own copy of both bodies, so the two objects can go before the answer is made.
  routerinfo_free(ri);
  extrainfo_free(ei);
  *answer = getinfo_answer_copy(text);
  return 0;
}

const char *flag(bool b) { return b ? "1" : "0"; }

// WHICH is the part after "status/". The branches that set ANSWER meet at the final return 0,
// while those that can fail set ERRMSG and return -1. A name that matches nothing leaves ANSWER as
// it was and still returns 0.
int status_answer(const char *which, char **answer, const char **errmsg) {
  const or_options_t *options = get_options();
  if (!strcmp(which, "circuit-established")) {
    *answer = vek_strdup(flag(have_completed_a_circuit()));
  } else if (!strcmp(which, "enough-dir-info")) {
    *answer = vek_strdup(flag(router_have_minimum_dir_info()));
  } else if (!strcmp(which, "good-server-descriptor") ||
             !strcmp(which, "accepted-server-descriptor")) {
    *answer = vek_strdup(flag(directories_have_accepted_server_descriptor()));
  } else if (!strcmp(which, "reachability-succeeded/or")) {
    *answer = vek_strdup(flag(router_orport_seems_reachable(options, AF_INET)));
  } else if (!strcmp(which, "reachability-succeeded/dir")) {
    *answer = vek_strdup("1");
  } else if (!strcmp(which, "reachability-succeeded")) {
    *answer = getinfo_answer_copy(
        std::string("OR=") +
        flag(router_orport_seems_reachable(options, AF_INET)) + " DIR=1");
  } else if (!strcmp(which, "bootstrap-phase")) {
    *answer = control_event_boot_last_msg();
  } else if (!strncmp(which, "version/", 8)) {
    *answer = version_status(which + 8);
  } else if (!strcmp(which, "clients-seen")) {
    *answer = geoip_get_bridge_stats_controller(time(nullptr));
    // Missing statistics become an explicit error here, so they differ from a question that was
    // not recognised.
    if (!*answer) {
      *errmsg = "No bridge-client stats available";
      return -1;
    }
  } else if (!strcmp(which, "fresh-relay-descs")) {
    return fresh_relay_descs(answer, errmsg);
  }
  return 0;
}

}  // namespace

// The numbers are prefix lengths and must change with the strings beside them.
// "status/version/current" loses 7 characters and reaches status_answer as "version/current",
// which drops 8 more and passes "current" to version_status. An unmatched question returns 0
// without touching ANSWER.
int getinfo_helper_events(control_connection_t *, const char *question,
                          char **answer, const char **errmsg) {
  if (!strcmp(question, "circuit-status"))
    *answer = circuit_status();
  else if (!strcmp(question, "stream-status"))
    *answer = stream_status();
  else if (!strcmp(question, "orconn-status"))
    *answer = orconn_status();
  else if (!strncmp(question, "address-mappings/", 17))
    *answer = address_mappings(question + 17);
  else if (!strncmp(question, "status/", 7))
    return status_answer(question + 7, answer, errmsg);
  return 0;
}
