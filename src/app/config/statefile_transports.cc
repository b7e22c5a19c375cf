// Where managed server transports listened last time: "TransportProxy"
// lines of the state, "<name> <address:port>", so that a restarted
// transport can keep the address its bridge line advertises.
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/config_words.h"
#include "app/config/statefile.h"
#include "app/config/statefile_internal.h"
#include "core/mainloop/mainloop_periodic.h"
#include "feature/relay/transport_config.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/resolve.h"
#include "lib/string/printf.h"

namespace {

// The line of TRANSPORT, or null. A malformed line ends the search.
config_line_t *get_transport_in_state_by_name(const char *transport) {
  // Walks the list of the global state, so it must be loaded first: get_or_state is fatal before
  // that.
  for (config_line_t *line = get_or_state()->TransportProxies; line;
       line = line->next) {
    vek_assert(!strcmp(line->key, "TransportProxy"));
    const auto fields = split_blank_fields(line->value);
    // Exactly two fields are required, so fields[0] below exists and a match also carries an
    // address.
    if (fields.size() != 2)
      return nullptr;
    // The whole first field must match: looking for "abc" does not find a line for "abcd".
    if (fields[0] == transport)
      return line;
  }
  return nullptr;
}

// The address text of LINE, which names TRANSPORT; null when malformed.
const char *get_transport_bindaddr(const char *line, const char *transport) {
  const size_t n = strlen(transport);
  // The least usable length is the name, one space and one character of address: for "abc" that is
  // 3 + 2 = 5. The length test comes first so that line[n] lies inside the string.
  if (strlen(line) < n + 2 || strncmp(line, transport, n) != 0 ||
      line[n] != ' ')
    return nullptr;
  // Points into LINE itself, so it is valid only as long as the line's value is; a caller that
  // keeps it must copy it.
  return line + n + 1;
}

}  // namespace

// Checks the state passed in, not the global one, so it can run on a state that is not installed
// yet. It changes nothing: bad lines are logged and stay in the list.
void validate_transports_in_state(const or_state_t *state) {
  bool broken = false;
  for (const config_line_t *line = state->TransportProxies; line;
       line = line->next) {
    const auto fields = split_blank_fields(line->value);
    if (fields.size() != 2) {
      log_warn(LD_CONFIG,
               "state: Not enough arguments in TransportProxy line.");
      broken = true;
      continue;
    }
    // The lookup takes a C string, and the copy supplies one that ends with this field.
    const std::string addrport(fields[1]);
    vek_addr_t addr;
    uint16_t port = 0;
    if (vek_addr_port_lookup(addrport.c_str(), &addr, &port) < 0) {
      log_warn(LD_CONFIG, "state: Could not parse addrport.");
      broken = true;
    } else if (!port) {
      log_warn(LD_CONFIG, "state: Transport line did not contain port.");
      broken = true;
    }
  }
  if (broken)
    log_warn(LD_CONFIG, "state: State file seems to be broken.");
}

// Each of the three sources ends in a new string that the caller must free. The state is consulted
// only when the configuration gives no address, so a configured address wins over a remembered
// one.
char *get_stored_bindaddr_for_server_transport(const char *transport) {
  char *conf = pt_get_bindaddr_from_config(transport);
  if (conf)
    return conf;
  const config_line_t *line = get_transport_in_state_by_name(transport);
  if (line) {
    const char *stored = get_transport_bindaddr(line->value, transport);
    if (stored)
      return vek_strdup(stored);
  }
  char *def = nullptr;
  vek_asprintf(&def, "%s:%s", "0.0.0.0", "0");
  return def;
}

void save_transport_to_state(const char *transport, const vek_addr_t *addr,
                             uint16_t port) {
  or_state_t *state = get_or_state();
  const char *addrport = fmt_addrport(addr, port);
  config_line_t *line = get_transport_in_state_by_name(transport);
  if (line) {
    const char *stored = get_transport_bindaddr(line->value, transport);
    // An unchanged address returns here, before the state is touched, so a transport that comes
    // back where it was causes no disk write.
    if (stored && !strcmp(stored, addrport)) {
      log_info(LD_CONFIG,
               "Transport seems to have spawned on its usual address:port.");
      return;
    }
    log_info(LD_CONFIG,
             "Transport seems to have spawned on different address:port. "
             "Let's update the state file with the new address:port");
  } else {
    log_info(LD_CONFIG,
             "It's the first time we see this transport. Let's save its "
             "address:port");
    // The new line starts with an empty value and is then found by walking to the tail. From there
    // new and known transports share the code below, which replaces the value.
    config_line_append(&state->TransportProxies, "TransportProxy", "");
    line = state->TransportProxies;
    while (line->next)
      line = line->next;
  }
  vek_free(line->value);
  vek_asprintf(&line->value, "%s %s", transport, addrport);
  // A next_write of 0 already means "as soon as possible", so only a later time is pulled forward
  // and rescheduled. With AvoidDiskWrites the new address stays in memory until the save that is
  // already due.
  if (!get_options()->AvoidDiskWrites && state->next_write > 0) {
    state->next_write = 0;
    reschedule_or_state_save();
  }
}
