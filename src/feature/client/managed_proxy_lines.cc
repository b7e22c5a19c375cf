// The line protocol a managed proxy speaks on its standard output: version
// negotiation, one line per transport method, the end of the methods, the
// upstream-proxy answer, and LOG and STATUS lines at any time.
#include <strings.h>

#include <cstring>

#include "app/config/config_words.h"
#include "feature/client/managed_proxy.h"
#include "feature/client/transports.h"
#include "feature/control/control_events.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/kvline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/string/util_string.h"

namespace {

constexpr int PROXY_SOCKS4 = 2;
constexpr int PROXY_SOCKS5 = 3;

const char *program(const managed_proxy_t *mp) { return mp->command_line[0]; }

// Only the state changes here. MP stays valid while the current line is being handled, and
// handle_proxy_line acts on the broken state afterwards.
void mark_bad(managed_proxy_t *mp) {
  managed_proxy_set_state(mp, PT_PROTO_BROKEN);
  log_warn(LD_CONFIG,
           "Managed proxy at '%s' failed the configuration protocol and will "
           "be destroyed.",
           program(mp));
}

// A plain prefix test: "VERSION" also matches "VERSION-ERROR no-version", so callers must test the
// longer keyword first.
bool starts_with(const char *line, const char *prefix) {
  return !strncmp(line, prefix, strlen(prefix));
}

// The text after KEYWORD and one separating space, or "".
const char *message_after(const char *line, const char *keyword) {
  const size_t n = strlen(keyword);
  // The length check keeps the pointer inside the string. For "ENV-ERROR" (9 characters) the line
  // needs at least 11, so "ENV-ERROR x" yields "x" and "ENV-ERROR " yields "".
  return strlen(line) > n + 1 ? line + n + 1 : "";
}

// "ENV-ERROR", "PROXY-ERROR", "CMETHOD-ERROR" ...: a notice when the
// proxy gave no message after the keyword.
void note_missing_message(const char *line, const char *keyword, int severity) {
  // This is the same limit as in message_after, so the notice appears exactly when that function
  // would return "".
  if (strlen(line) < strlen(keyword) + 2)
    log_fn(severity, LD_CONFIG,
           "Managed proxy sent us an %s without an error message.", keyword);
}

void parse_version(const char *line, managed_proxy_t *mp) {
  // "VERSION 1" has 9 characters, the shortest line that can carry a version. Without this check a
  // bare "VERSION" would make the pointer below, at offset 8, skip past the terminator.
  if (strlen(line) < 9) {
    log_warn(LD_CONFIG, "Managed proxy sent us malformed %s line.", "VERSION");
    mark_bad(mp);
    return;
  }
  const char *version = line + strlen("VERSION") + 1;
  // The whole rest of the line is compared, so "10" or "1 " is refused as well.
  if (strcmp(version, "1")) {
    log_warn(LD_CONFIG,
             "Managed proxy tried to negotiate on version '%s'. We only "
             "support version '1'",
             version);
    mark_bad(mp);
    return;
  }
  mp->protocol_version = 1;
  managed_proxy_set_state(mp, PT_PROTO_ACCEPTING_METHODS);
}

// The transport's address from ADDRPORT: an IP address and a non-zero
// port. False after a warning.
bool parse_method_address(const char *addrport, vek_addr_t *addr,
                          uint16_t *port) {
  char *host = nullptr;
  // On success HOST is a new string that must be freed on every path below, which is why later
  // failures set a flag instead of returning.
  if (vek_addr_port_split(LOG_WARN, addrport, &host, port) < 0) {
    log_warn(LD_CONFIG, "Error parsing transport address '%s'", addrport);
    return false;
  }
  bool ok = true;
  if (!*port) {
    log_warn(LD_CONFIG, "Transport address '%s' has no port.", addrport);
    ok = false;
  } else if (vek_addr_parse(addr, host) < 0) {
    log_warn(LD_CONFIG, "Error parsing transport address '%s'", host);
    ok = false;
  }
  vek_free(host);
  return ok;
}

// A CMETHOD or SMETHOD line into a new transport of MP. False when bad.
bool parse_method_line(const char *line, bool is_smethod,
                       managed_proxy_t *mp) {
  const char *keyword = is_smethod ? "SMETHOD" : "CMETHOD";
  config_words_t items(line);
  // The keyword counts as a word: "SMETHOD name addr:port" has 3, and "CMETHOD name socks5
  // addr:port" has 4.
  if (items.size() < (is_smethod ? 3 : 4)) {
    log_warn(LD_CONFIG, "Managed proxy sent us a %s line with too few "
             "arguments.", keyword);
    return false;
  }
  const char *name = items[1];
  if (!string_is_C_identifier(name)) {
    log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).", name);
    return false;
  }
  // The kind stays 0 for a server transport, whose line names no SOCKS version.
  int kind = 0;
  if (!is_smethod) {
    if (!strcmp(items[2], "socks4")) {
      kind = PROXY_SOCKS4;
    } else if (!strcmp(items[2], "socks5")) {
      kind = PROXY_SOCKS5;
    } else {
      log_warn(LD_CONFIG, "Client managed proxy sent us a proxy protocol we "
               "don't recognize. (%s)", items[2]);
      return false;
    }
  }
  const char *args = nullptr;
  // Only the fourth word is examined for arguments; a different word there is ignored and the line
  // is still accepted.
  if (is_smethod && items.size() > 3 && starts_with(items[3], "ARGS:")) {
    args = items[3] + strlen("ARGS:");
    log_debug(LD_PT, "Got options_string: %s", items[3]);
    log_debug(LD_PT, "Got ARGS: %s", args);
  }
  vek_addr_t addr;
  uint16_t port = 0;
  // The address is word 2 of an SMETHOD line but word 3 of a CMETHOD line, where the SOCKS version
  // comes before it.
  if (!parse_method_address(items[is_smethod ? 2 : 3], &addr, &port))
    return false;
  // Reached only after all checks have passed, so a rejected line leaves the transport list as it
  // was.
  smartlist_add(mp->transports, transport_new(&addr, port, name, kind, args));
  if (is_smethod)
    log_info(LD_CONFIG, "Server transport %s at %s.", name,
             fmt_addrport(&addr, port));
  else
    log_info(LD_CONFIG, "Transport %s at %s with SOCKS %d. Attached to "
             "managed proxy.", name, fmt_addrport(&addr, port),
             kind == PROXY_SOCKS4 ? 4 : 5);
  return true;
}

void handle_methods_done(const managed_proxy_t *mp) {
  // An empty list is only warned about; the caller still moves the proxy to the configured state.
  if (smartlist_len(mp->transports) == 0)
    log_warn(LD_GENERAL, "Managed proxy '%s' was spawned successfully, but "
             "it didn't launch any pluggable transport listeners!",
             program(mp));
  log_info(LD_CONFIG, "%s managed proxy '%s' configuration completed!",
           mp->is_server ? "Server" : "Client", program(mp));
}

void unknown_line(const char *line) {
  log_notice(LD_GENERAL, "Unknown line received by managed proxy (%s).",
             line);
}

// PAIRS with PT=program in front, encoded back and handed to EVENT.
void raise_pt_event(const managed_proxy_t *mp, config_line_t *pairs,
                    void (*event)(const char *)) {
  // Takes over PAIRS, so callers must not use or free them afterwards. Prepending moves the local
  // head, and the free below therefore covers the added PT pair too.
  config_line_prepend(&pairs, "PT", program(mp));
  char *text = kvline_encode(pairs, KVLINE_QUOTED);
  if (text)
    event(text);
  vek_free(text);
  config_free_lines(pairs);
}

// "debug" .. "error" to the daemon's severity; -1 for anything else.
int pt_severity(const char *name) {
  static constexpr struct {
    const char *name;
    int severity;
  } table[] = {{"debug", LOG_DEBUG}, {"info", LOG_INFO},
               {"notice", LOG_NOTICE}, {"warning", LOG_WARN},
               {"error", LOG_ERR}};
  // Names must match exactly, including case: "warning" is accepted, while "warn" and "Warning"
  // give -1.
  for (const auto &row : table) {
    if (!strcmp(name, row.name))
      return row.severity;
  }
  return -1;
}

void parse_log_line(const char *line, const managed_proxy_t *mp) {
  const char *text = line + strlen("LOG ");
  config_line_t *pairs = kvline_parse(text, KVLINE_QUOTED);
  if (!pairs) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote an invalid LOG message: %s",
             program(mp), text);
    return;
  }
  const config_line_t *message = config_line_find(pairs, "MESSAGE");
  const config_line_t *severity = config_line_find(pairs, "SEVERITY");
  // The level stays -1 when a field is missing, so one cleanup path below serves all three kinds
  // of bad line, and none of them raises an event.
  int level = -1;
  if (!message) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote a LOG line without "
             "MESSAGE: %s", program(mp), escaped(text));
  } else if (!severity) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote a LOG line without "
             "SEVERITY: %s", program(mp), escaped(text));
  } else if ((level = pt_severity(severity->value)) < 0) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote a LOG line with an invalid "
             "severity level: %s", program(mp), severity->value);
  }
  if (level < 0) {
    config_free_lines(pairs);
    return;
  }
  // This must come before raise_pt_event, which frees the pairs that hold the message text.
  log_fn(level, LD_PT, "Managed proxy \"%s\": %s", program(mp),
         message->value);
  raise_pt_event(mp, pairs, control_event_pt_log);
}

void handle_status_message(const config_line_t *pairs, managed_proxy_t *mp) {
  if (config_count_key(pairs, "TYPE") > 1) {
    log_warn(LD_PT, "Managed proxy \"%s\" has multiple TYPE key which is "
             "not allowed.", program(mp));
    return;
  }
  const config_line_t *type = config_line_find(pairs, "TYPE");
  if (!type) {
    log_debug(LD_PT, "Managed proxy \"%s\" wrote a STATUS line without a "
              "defined message TYPE", program(mp));
    return;
  }
  // The type is compared without regard to case. Other types change nothing in MP and are not an
  // error.
  if (strcasecmp(type->value, "version"))
    return;
  const config_line_t *version = config_line_find(pairs, "VERSION");
  const config_line_t *impl = config_line_find(pairs, "IMPLEMENTATION");
  if (!impl) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote a STATUS TYPE=version line "
             "with a missing IMPLEMENTATION field", program(mp));
    return;
  }
  if (!version) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote a STATUS TYPE=version line "
             "with a missing VERSION field", program(mp));
    return;
  }
  // The old values are dropped only once both new ones are known to exist, so an incomplete line
  // keeps the earlier pair. Copies are needed because the caller's pairs are freed soon after.
  vek_free(mp->pt_version);
  vek_free(mp->pt_implementation);
  mp->pt_version = vek_strdup(version->value);
  mp->pt_implementation = vek_strdup(impl->value);
}

void parse_status_line(const char *line, managed_proxy_t *mp) {
  const char *text = line + strlen("STATUS ");
  config_line_t *pairs = kvline_parse(text, KVLINE_QUOTED);
  if (!pairs) {
    log_warn(LD_PT, "Managed proxy \"%s\" wrote an invalid STATUS message: "
             "%s", program(mp), escaped(text));
    return;
  }
  // This has no result to check: the event below is raised even when the message was ignored or
  // refused for its TYPE or a missing field.
  handle_status_message(pairs, mp);
  raise_pt_event(mp, pairs, control_event_pt_status);
}

// The error lines of the methods phase ("CMETHOD-ERROR"/"SMETHOD-ERROR").
void method_error(const char *line, const char *keyword,
                  const managed_proxy_t *mp) {
  // Both keywords have 13 characters, so a separator and at least one character of message make
  // 15.
  if (strlen(line) < 15)
    log_warn(LD_CONFIG, "Managed proxy sent us an %s without an error "
             "message.", keyword);
  log_warn(LD_CONFIG, "%s managed proxy encountered a method error. (%s)",
           mp->is_server ? "Server" : "Client", message_after(line, keyword));
}

// A line of the launch phase. False when LINE is not one of them.
bool launch_phase_line(const char *line, managed_proxy_t *mp) {
  // Here and in the next branch the state only decides whether the reason is logged; the proxy is
  // marked broken in any state.
  if (starts_with(line, "ENV-ERROR")) {
    if (mp->conf_state == PT_PROTO_LAUNCHED) {
      note_missing_message(line, "ENV-ERROR", LOG_NOTICE);
      log_warn(LD_CONFIG, "Managed proxy couldn't understand the pluggable "
               "transport environment variables. (%s)",
               message_after(line, "ENV-ERROR"));
    }
    mark_bad(mp);
  } else if (starts_with(line, "VERSION-ERROR no-version")) {
    if (mp->conf_state == PT_PROTO_LAUNCHED)
      log_warn(LD_CONFIG,
               "Managed proxy could not pick a configuration protocol "
               "version.");
    mark_bad(mp);
  } else if (starts_with(line, "VERSION")) {
    // A VERSION-ERROR with another reason also lands here: "VERSION-ERROR foo" reaches
    // parse_version, which reads the version as "ERROR foo" and refuses it.
    if (mp->conf_state == PT_PROTO_LAUNCHED)
      parse_version(line, mp);
    else
      mark_bad(mp);
  } else {
    return false;
  }
  return true;
}

// A line of the methods phase. False when LINE is not one of them.
bool methods_phase_line(const char *line, managed_proxy_t *mp) {
  const char *own = mp->is_server ? "SMETHOD" : "CMETHOD";
  const char *other = mp->is_server ? "CMETHOD" : "SMETHOD";
  if (starts_with(line, other))
    return false;  // the other side's methods are never registered
  const bool accepting = mp->conf_state == PT_PROTO_ACCEPTING_METHODS;
  // "CMETHODS DONE" also begins with "CMETHOD", so the end line has to be recognised before the
  // general method test, or it would be parsed as a transport.
  const bool done = starts_with(line, mp->is_server ? "SMETHODS DONE"
                                                    : "CMETHODS DONE");
  // Both keywords are 7 characters long, and the prefix test runs first, so line + 7 is at worst
  // the terminator.
  const bool method_error_line = !done && starts_with(line, own) &&
                                 starts_with(line + 7, "-ERROR");
  if (done || method_error_line || starts_with(line, own)) {
    // Method lines count only between version negotiation and the DONE line; one that arrives
    // earlier or later breaks the proxy.
    if (!accepting) {
      mark_bad(mp);
    } else if (done) {
      handle_methods_done(mp);
      managed_proxy_set_state(mp, PT_PROTO_CONFIGURED);
    } else if (method_error_line) {
      // A method error leaves the state alone, so the proxy can still report its other transports,
      // whereas a malformed method line breaks it.
      method_error(line, mp->is_server ? "SMETHOD-ERROR" : "CMETHOD-ERROR",
                   mp);
    } else if (!parse_method_line(line, mp->is_server, mp)) {
      mark_bad(mp);
    }
  } else if (starts_with(line, "PROXY DONE")) {
    // The answer sets the flag only if an upstream proxy was asked for; otherwise the line is
    // logged as unknown and the proxy carries on.
    if (!accepting)
      mark_bad(mp);
    else if (mp->outbound_proxy_uri)
      mp->outbound_proxy_ok = 1;
    else
      unknown_line(line);
  } else if (starts_with(line, "PROXY-ERROR")) {
    if (accepting) {
      note_missing_message(line, "PROXY-ERROR", LOG_NOTICE);
      log_warn(LD_CONFIG, "Managed proxy failed to configure the pluggable "
               "transport's outgoing proxy. (%s)",
               message_after(line, "PROXY-ERROR"));
    }
    mark_bad(mp);
  } else {
    return false;
  }
  return true;
}

}  // namespace

void handle_proxy_line(const char *line, managed_proxy_t *mp) {
  vek_assert(line && mp);
  log_info(LD_PT, "Got a line from managed proxy '%s': (%s)", program(mp),
           line);
  // The phase handlers run first and stop at the first match. LOG and STATUS lines are tried after
  // them without looking at the state, so they are accepted at any time.
  if (launch_phase_line(line, mp) || methods_phase_line(line, mp)) {
    // handled
  } else if (starts_with(line, "LOG ")) {
    parse_log_line(line, mp);
  } else if (starts_with(line, "STATUS ")) {
    parse_status_line(line, mp);
  } else {
    unknown_line(line);
  }
  // The state is checked once per line, after all parsing is finished, because
  // handle_finished_proxy may free MP. Callers must not assume MP still exists when this function
  // returns.
  switch (mp->conf_state) {
    case PT_PROTO_CONFIGURED:
    case PT_PROTO_BROKEN:
    case PT_PROTO_FAILED_LAUNCH:
      handle_finished_proxy(mp);
      break;
    default:
      break;
  }
}
