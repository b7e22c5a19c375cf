// ClientTransportPlugin, ServerTransportPlugin and TCPProxy values.
#include <cstring>
#include <strings.h>

#include "app/config/config_bridge.h"
#include "app/config/config_words.h"
#include "app/config/or_options_st.h"
#include "feature/client/transports.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/resolve.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// These kinds are handed to transport_add_from_config for client lines; 0 is kept for a server's
// external proxy and -1 for an error.
constexpr int PROXY_SOCKS4 = 2;
constexpr int PROXY_SOCKS5 = 3;

// "exec COMMAND ...": a managed proxy. 0 or -1.
int parse_managed_proxy(const or_options_t *options, const char *line,
                        const config_words_t &items,
                        const config_words_t &transports, bool useless,
                        int validate_only, int server) {
  const char *prefix = server ? "Server" : "Client";
  // Sandbox makes the line an error, while NoExec below only drops it with a warning. Sandbox is
  // tested first, so with both set the line fails. Both tests come before the validate_only exit,
  // so a validation pass reports them too.
  if (options->Sandbox) {
    log_warn(LD_CONFIG,
             "Managed proxies are not compatible with Sandbox mode."
             "(%sTransportPlugin line was %s)",
             prefix, escaped(line));
    return -1;
  }
  if (options->NoExec) {
    log_warn(LD_CONFIG,
             "Managed proxies are not compatible with NoExec mode; ignoring."
             "(%sTransportPlugin line was %s)",
             prefix, escaped(line));
    return 0;
  }
  // Validation ends here, before anything is allocated or any proxy is handed over for launch.
  if (validate_only)
    return 0;
  // An unneeded proxy is no configuration error, so the line is accepted and just not launched.
  if (useless) {
    log_info(LD_GENERAL,
             "Pluggable transport proxy (%s) does not provide any needed "
             "transports and will not be launched.",
             line);
    return 0;
  }
  // Drops the transport list and the word "exec". The line "a,b exec /bin/p -v" has 4 items, so
  // argc is 2 and argv becomes "/bin/p", "-v", null. The caller has ensured at least 3 items, so
  // argc is at least 1.
  const int argc = items.size() - 2;
  // The extra slot stays zeroed by the calloc and ends the array with a null pointer, since no
  // count is passed along with argv.
  auto **argv = static_cast<char **>(vek_calloc(size_t(argc) + 1,
                                                sizeof(char *)));
  for (int i = 0; i < argc; ++i)
    argv[i] = vek_strdup(items[i + 2]);
  pt_kickstart_proxy(transports.list(), argv, server);
  return 0;
}

// The proxy kind of an external proxy line: 0 for a server's "proxy",
// a SOCKS kind for clients; -1 (warned) when wrong.
int external_proxy_kind(const or_options_t *options, const char *type,
                        int server) {
  const char *prefix = server ? "Server" : "Client";
  // Stays -1 unless the type fits the side: "socks5" on a server line or "proxy" on a client line
  // is refused just like an unknown word. The match is case-sensitive.
  int kind = -1;
  if (server && !strcmp(type, "proxy"))
    kind = 0;
  else if (!server && !strcmp(type, "socks4"))
    kind = PROXY_SOCKS4;
  else if (!server && !strcmp(type, "socks5"))
    kind = PROXY_SOCKS5;
  if (kind < 0) {
    log_warn(LD_CONFIG, "Strange %sTransportPlugin type '%s'", prefix, type);
    return -1;
  }
  // Applies to clients only: a transport reached through its own SOCKS proxy cannot be combined
  // with one of the general outgoing proxy options.
  if (!server && (options->Socks4Proxy || options->Socks5Proxy ||
                  options->HTTPSProxy || options->TCPProxy)) {
    log_warn(LD_CONFIG,
             "You have configured an external proxy with another proxy "
             "type. (Socks4Proxy|Socks5Proxy|HTTPSProxy|TCPProxy)");
    return -1;
  }
  return kind;
}

// "socks4|socks5|proxy ADDRESS:PORT": an external proxy. 0 or -1.
int parse_external_proxy(const or_options_t *options,
                         const config_words_t &items,
                         const config_words_t &transports, int validate_only,
                         int server) {
  const int kind = external_proxy_kind(options, items[1], server);
  if (kind < 0)
    return -1;
  // One address serves one transport here, so "a,b socks5 ..." is refused, whereas a managed proxy
  // may list several names.
  if (transports.size() != 1) {
    log_warn(LD_CONFIG,
             "You can't have an external proxy with more than one "
             "transport.");
    return -1;
  }
  // The address is parsed even when only validating, so a bad address or absent port is reported
  // before the options take effect.
  vek_addr_t addr;
  uint16_t port = 0;
  if (vek_addr_port_lookup(items[2], &addr, &port) < 0) {
    log_warn(LD_CONFIG, "Error parsing transport address '%s'", items[2]);
    return -1;
  }
  if (!port) {
    log_warn(LD_CONFIG, "Transport address '%s' has no port.", items[2]);
    return -1;
  }
  if (validate_only)
    return 0;
  log_info(LD_PT, "%s '%s' at %s.", server ? "Server transport" : "Transport",
           items[0], fmt_addrport(&addr, port));
  // Only client transports are registered. For a server the line is checked and logged, and kind 0
  // goes no further.
  if (!server)
    transport_add_from_config(&addr, port, transports[0], kind);
  return 0;
}

}  // namespace

// Splits the line into words, checks every transport name, then lets the second word choose
// between a managed and an external proxy. With validate_only set, nothing is launched or
// registered.
int pt_parse_transport_line(const or_options_t *options, const char *line,
                            int validate_only, int server) {
  const char *prefix = server ? "Server" : "Client";
  config_words_t items(line);
  // Three words are the minimum for both forms: names, type, and a command or address. The helpers
  // index items[1] and items[2] relying on this.
  if (items.size() < 3) {
    log_warn(LD_CONFIG, "Too few arguments on %sTransportPlugin line.",
             prefix);
    return -1;
  }
  config_words_t transports(items[0], ",");
  bool needed = false;
  for (int i = 0; i < transports.size(); ++i) {
    if (!string_is_C_identifier(transports[i])) {
      log_warn(LD_CONFIG, "Transport name is not a C identifier (%s).",
               transports[i]);
      return -1;
    }
    // One needed transport is enough to make the whole line worth launching.
    if (!validate_only && transport_is_needed(transports[i]))
      needed = true;
  }
  // During validation needed is never computed, so it must not count as useless then. Server lines
  // are never useless. Only the managed form uses this flag.
  const bool useless = !server && !validate_only && !needed;
  if (!strcmp(items[1], "exec"))
    return parse_managed_proxy(options, line, items, transports, useless,
                               validate_only, server);
  return parse_external_proxy(options, items, transports, validate_only,
                              server);
}

int parse_tcp_proxy_line(const char *line, or_options_t *options,
                         char **msg) {
  vek_assert(options);
  // Splits into at most two pieces, the protocol and the address.
  config_words_t items(line, " ", 2);
  if (items.size() < 2) {
    *msg = vek_strdup("TCPProxy has no address/port. Please fix.");
    return -1;
  }
  if (strcasecmp(items[0], "haproxy")) {
    *msg = vek_strdup(
        "TCPProxy protocol is not supported. Currently the only supported "
        "protocol is 'haproxy'. Please fix.");
    return -1;
  }
  // Written before the address is looked up, so after a failure the object may already be partly
  // changed.
  options->TCPProxyProtocol = 0;
  if (vek_addr_port_lookup(items[1], &options->TCPProxyAddr_,
                           &options->TCPProxyPort_) < 0) {
    *msg = vek_strdup("TCPProxy address/port failed to parse or resolve. "
                      "Please fix.");
    return -1;
  }
  return 0;
}
