// GETINFO answers looked up in one place each: the bound listeners, the
// country of an address, the shared random values, the handshake counts
// and the onion services a controller owns or left detached.
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "core/crypto/onion_crypto.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/or/conn_type.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_getinfo.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/stats/rephist.h"
#include "lib/geoip/geoip.h"
#include "lib/container/smartlist.h"
#include "lib/log/escape.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/socket.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

struct listener_name_t {
  std::string_view name;
  uint8_t type;
};
// Maps the last part of a "net/listeners/" question to a connection type. The size is part of the
// declaration, so a new row needs a new count: too small does not compile, and too large leaves
// rows with an empty name and type 0.
constexpr std::array<listener_name_t, 10> listener_names = {{
    {"or", CONN_TYPE_OR_LISTENER},
    {"extor", CONN_TYPE_EXT_OR_LISTENER},
    {"dir", CONN_TYPE_DIR_LISTENER},
    {"socks", CONN_TYPE_AP_LISTENER},
    {"trans", CONN_TYPE_AP_TRANS_LISTENER},
    {"natd", CONN_TYPE_AP_NATD_LISTENER},
    {"httptunnel", CONN_TYPE_AP_HTTP_CONNECT_LISTENER},
    {"dns", CONN_TYPE_AP_DNS_LISTENER},
    {"control", CONN_TYPE_CONTROL_LISTENER},
    {"metrics", CONN_TYPE_METRICS_LISTENER},
}};

// The bound address of LISTENER as the socket reports it, quoted; else
// its configured address and port.
std::string listener_address(const connection_t *listener) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof(ss);
  // The storage is larger than a sockaddr_un, so zeroing it guarantees a NUL even after a path
  // that fills sun_path.
  memset(&ss, 0, sizeof(ss));
  std::string text;
  if (vek_getsockname(listener->s, reinterpret_cast<sockaddr *>(&ss), &len) ==
      0) {
    if (ss.ss_family == AF_UNIX) {
      text = std::string("unix:") +
             reinterpret_cast<const sockaddr_un *>(&ss)->sun_path;
    } else {
      vek_addr_t addr;
      uint16_t port = 0;
      // If the conversion fails, TEXT stays empty and the configured address is used instead.
      if (vek_addr_from_sockaddr(&addr, reinterpret_cast<sockaddr *>(&ss),
                                 &port) == 0)
        text = fmt_addrport(&addr, port);
    }
  }
  // Reached when the socket gave no address or one that could not be converted. A Unix socket that
  // answered does not get here, because its text holds at least "unix:". This form is returned
  // without quotes.
  if (text.empty()) {
    return std::string(listener->address ? listener->address : "") + ":" +
           std::to_string(listener->port);
  }
  char *quoted = esc_for_log(text.c_str());
  std::string out = quoted;
  vek_free(quoted);
  return out;
}

// TYPE:  "socks" etc.; -1 for an unknown name.
int listener_type(const char *name) {
  for (const listener_name_t &row : listener_names) {
    if (row.name == name)
      return row.type;
  }
  return -1;
}

// The result is -1 for an unknown name, so callers have to test the sign before they narrow it to
// uint16_t.
int handshake_type(const char *name) {
  if (!strcmp(name, "ntor"))
    return ONION_HANDSHAKE_TYPE_NTOR;
  if (!strcmp(name, "tap"))
    return ONION_HANDSHAKE_TYPE_TAP;
  return -1;
}

}  // namespace

// QUESTION must start with "net/listeners/", because the prefix is skipped unchecked. An unknown
// listener name leaves ANSWER untouched, while a known one with no open listener answers with an
// empty string.
int getinfo_helper_listeners(control_connection_t *, const char *question,
                             char **answer, const char **) {
  const int type = listener_type(question + strlen("net/listeners/"));
  if (type < 0)
    return 0;
  std::string all;
  for (const connection_t *conn :
       smartlist_items<const connection_t>(get_connection_array())) {
    // Listeners that are closing or have no socket are left out, so listener_address is called
    // only with a descriptor of 0 or more.
    if (conn->type != type || conn->marked_for_close || conn->s < 0)
      continue;
    if (!all.empty())
      all += " ";
    all += listener_address(conn);
  }
  *answer = vek_strdup(all.c_str());
  return 0;
}

// Two fixed words ask whether the data is loaded; anything else after the prefix is parsed as an
// address. QUESTION must start with "ip-to-country/", which is skipped unchecked.
int getinfo_helper_geoip(control_connection_t *, const char *question,
                         char **answer, const char **errmsg) {
  const char *what = question + strlen("ip-to-country/");
  if (!strcmp(what, "ipv4-available") || !strcmp(what, "ipv6-available")) {
    // Index 3 is the digit in both words, '4' in "ipv4-available" and '6' in "ipv6-available"; the
    // match above makes sure it is there.
    const int family = what[3] == '4' ? AF_INET : AF_INET6;
    *answer = vek_strdup(geoip_is_loaded(family) ? "1" : "0");
    return 0;
  }
  vek_addr_t addr;
  const int family = vek_addr_parse(&addr, what);
  // This catches text that did not parse as well as other families, so the steps below see only
  // IPv4 or IPv6.
  if (family != AF_INET && family != AF_INET6) {
    *errmsg = "Invalid address family";
    return -1;
  }
  if (!geoip_is_loaded(family)) {
    *errmsg = "GeoIP data not loaded";
    return -1;
  }
  const country_t c = geoip_get_country_by_addr(&addr);
  *answer = vek_strdup(c < 0 ? "??" : geoip_get_country_name(c));
  return 0;
}

int getinfo_helper_sr(control_connection_t *, const char *question,
                      char **answer, const char **) {
  if (!strcmp(question, "sr/current"))
    *answer = sr_get_current_for_control();
  else if (!strcmp(question, "sr/previous"))
    *answer = sr_get_previous_for_control();
  return 0;
}

int getinfo_helper_rephist(control_connection_t *, const char *question,
                           char **answer, const char **errmsg) {
  const char *rest = question + strlen("stats/");
  const char *slash = strchr(rest, '/');
  // Splits at the first slash: "stats/ntor/assigned" becomes the name "ntor" and the count
  // "assigned". Without a slash the count is an empty string, which matches neither branch and
  // ends in the error.
  const std::string name(rest, slash ? size_t(slash - rest) : strlen(rest));
  const int type = handshake_type(name.c_str());
  const char *which = slash ? slash + 1 : "";
  int count = 0;
  // The sign is tested in both branches because -1 cast to uint16_t would become 65535. An unknown
  // handshake and an unknown count share one error message.
  if (type >= 0 && !strcmp(which, "assigned")) {
    count = rep_hist_get_circuit_handshake_assigned(uint16_t(type));
  } else if (type >= 0 && !strcmp(which, "requested")) {
    count = rep_hist_get_circuit_handshake_requested(uint16_t(type));
  } else {
    *errmsg = "Unrecognized handshake type";
    return -1;
  }
  *answer = vek_strdup(std::to_string(count).c_str());
  return 0;
}

int getinfo_helper_onions(control_connection_t *conn, const char *question,
                          char **answer, const char **) {
  const smartlist_t *ids = nullptr;
  // The current services belong to one control connection, so without a CONN the question stays
  // unanswered. The detached ones do not depend on CONN. In either case a null list answers with
  // an empty string.
  if (!strcmp(question, "onions/current") && conn)
    ids = conn->ephemeral_onion_services;
  else if (!strcmp(question, "onions/detached"))
    ids = get_detached_onion_services();
  else
    return 0;
  *answer = ids ? smartlist_join_strings(ids, "\r\n", 0, nullptr)
                : vek_strdup("");
  return 0;
}
