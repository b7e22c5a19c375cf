/*
 * Reads the three kinds of server-transport option lines, first to check them and later to act on
 * them or to answer a query for one transport. The two line parsers serve both uses: given a
 * transport name they return null for a line meant for another one, and given null they accept any
 * name, so validation can tell a malformed line from a mismatch. Validation has to come before
 * options_act_server_transport, which reads the installed options and reports a plugin line that
 * fails at that point as an internal bug. The strings and lists the parsers return are new and
 * belong to the caller.
 */
#include "feature/relay/transport_config.h"

#include <cstring>

#include "app/config/config.h"
#include "app/config/config_bridge.h"
#include "app/config/config_words.h"
#include "app/config/or_options_st.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/routermode.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/keyval.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"

namespace {

// The first non-null answer of PARSE over LINES for TRANSPORT.
template <class T>
T *first_for_transport(const config_line_t *lines, const char *transport,
                       T *(*parse)(const char *, const char *)) {
  for (const config_line_t *l = lines; l; l = l->next) {
    // Null means either a line for another transport or a malformed one. Both are passed over, so
    // a bad line does not hide a good one further down; of two good matching lines the first wins.
    if (T *found = parse(l->value, transport))
      return found;
  }
  return nullptr;
}

// Every line of LINES parses under PARSE (any transport).
template <class T>
bool all_parse(const config_line_t *lines,
               T *(*parse)(const char *, const char *), void (*drop)(T *)) {
  for (const config_line_t *l = lines; l; l = l->next) {
    // With a null transport the parser skips the name comparison, so null here can only mean a
    // malformed line. The result serves only as proof and goes straight to DROP, which must match
    // the way PARSE allocated it.
    T *found = parse(l->value, nullptr);
    if (!found)
      return false;
    drop(found);
  }
  return true;
}

void drop_string(char *s) { vek_free(s); }
void drop_list(smartlist_t *l) { smartlist_free_all(l); }

// Returning -1 lets the validator set its message and fail in one statement. The copied text
// belongs to the caller.
int set_msg(char **msg, const char *text) {
  *msg = vek_strdup(text);
  return -1;
}

}  // namespace

char *get_bindaddr_from_transport_listen_line(const char *line,
                                              const char *transport) {
  config_words_t items(line);
  if (items.size() < 2) {
    log_warn(LD_CONFIG, "Too few arguments on ServerTransportListenAddr "
             "line.");
    return nullptr;
  }
  if (transport && strcmp(transport, items[0]))
    return nullptr;
  vek_addr_t addr;
  uint16_t port = 0;
  // The address and port are parsed only as a check; the caller receives the text as it was
  // written in the line.
  if (vek_addr_port_parse(LOG_WARN, items[1], &addr, &port, -1) < 0) {
    log_warn(LD_CONFIG, "Error parsing ServerTransportListenAddr address "
             "'%s'", items[1]);
    return nullptr;
  }
  return vek_strdup(items[1]);
}

smartlist_t *get_options_from_transport_options_line(const char *line,
                                                     const char *transport) {
  config_words_t items(line);
  if (items.size() < 2) {
    log_warn(LD_CONFIG, "Too few arguments on ServerTransportOptions line.");
    return nullptr;
  }
  if (transport && strcmp(transport, items[0]))
    return nullptr;
  smartlist_t *options = smartlist_new();
  // Item 0 is the transport name, so the options start at 1: "t a=1 b=2" yields "a=1" and "b=2".
  // One bad item frees the whole list, so a caller never sees part of a line's options.
  for (int i = 1; i < items.size(); ++i) {
    if (!string_is_key_value(LOG_WARN, items[i])) {
      log_warn(LD_CONFIG, "%s is not a k=v value.", escaped(items[i]));
      smartlist_free_all(options);
      return nullptr;
    }
    smartlist_add_strdup(options, items[i]);
    log_debug(LD_CONFIG, "Added %s to the list of options", escaped(items[i]));
  }
  return options;
}

char *pt_get_bindaddr_from_config(const char *transport) {
  return first_for_transport(get_options()->ServerTransportListenAddr,
                             transport,
                             get_bindaddr_from_transport_listen_line);
}

smartlist_t *pt_get_options_for_server_transport(const char *transport) {
  return first_for_transport(get_options()->ServerTransportOptions, transport,
                             get_options_from_transport_options_line);
}

int options_validate_server_transport(const or_options_t *old_options,
                                      const or_options_t *options, char **msg) {
  (void)old_options;
  if (BUG(!options) || BUG(!msg))
    return -1;
  *msg = nullptr;
  if (options->ServerTransportPlugin && !server_mode(options)) {
    log_notice(LD_GENERAL,
               "Vek is not configured as a relay but you specified a "
               "ServerTransportPlugin line (%s). The ServerTransportPlugin "
               "line will be ignored.",
               escaped(options->ServerTransportPlugin->value));
  }
  if (options->ServerTransportListenAddr && !options->ServerTransportPlugin) {
    log_notice(LD_GENERAL,
               "You need at least a single managed-proxy to specify a "
               "transport listen address. The ServerTransportListenAddr line "
               "will be ignored.");
  }
  // Plugin lines are checked even when the notice above said they will be ignored, so a malformed
  // one still rejects the options on a non-relay.
  for (const config_line_t *l = options->ServerTransportPlugin; l;
       l = l->next) {
    if (pt_parse_transport_line(options, l->value, 1, 1) < 0)
      return set_msg(msg,
                     "Invalid server transport line. See logs for details.");
  }
  if (!all_parse(options->ServerTransportListenAddr,
                 get_bindaddr_from_transport_listen_line, drop_string))
    return set_msg(msg,
                   "ServerTransportListenAddr did not parse. See logs for "
                   "details.");
  if (!all_parse(options->ServerTransportOptions,
                 get_options_from_transport_options_line, drop_list))
    return set_msg(msg,
                   "ServerTransportOptions did not parse. See logs for "
                   "details.");
  return 0;
}

int options_act_server_transport(const or_options_t *old_options) {
  (void)old_options;
  const or_options_t *options = get_options();
  if (options->ServerTransportPlugin && !options->ExtORPort_lines) {
    log_notice(LD_CONFIG,
               "We use pluggable transports but the Extended ORPort is "
               "disabled. Vek and your pluggable transports proxy "
               "communicate with each other via the Extended ORPort so it is "
               "suggested you enable it: it will also allow your Bridge to "
               "collect statistics about its clients that use pluggable "
               "transports. Please enable it using the ExtORPort vekrc "
               "option (e.g. set 'ExtORPort auto').");
  }
  // This comes before the DisableNetwork test, so the cookie is dealt with even while the network
  // is off; only the proxies below wait. Without ExtORPort lines the call is still made, with
  // false.
  if (options->command == CMD_RUN &&
      init_ext_or_cookie_authentication(options->ExtORPort_lines != nullptr) <
          0) {
    log_warn(LD_CONFIG, "Error creating Extended ORPort cookie file.");
    return -1;
  }
  if (options->DisableNetwork)
    return 0;
  for (const config_line_t *l = options->ServerTransportPlugin; l;
       l = l->next) {
    if (pt_parse_transport_line(options, l->value, 0, 1) < 0) {
      log_warn(LD_BUG, "Previously validated ServerTransportPlugin line "
               "could not be added!");
      return -1;
    }
  }
  return 0;
}
