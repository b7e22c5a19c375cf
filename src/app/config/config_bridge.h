// The small line languages of Bridge, ClientTransportPlugin,
// ServerTransportPlugin and TCPProxy values. Validation runs the parsers
// to check every line; the acts run them again to register bridges and
// transports. Every problem is a warning in LD_CONFIG. Main thread only.
#pragma once

#include "feature/client/bridge_line.h"

struct or_options_t;
struct smartlist_t;

//   [transport] ADDRESS[:PORT] [fingerprint] [k=v ...]
// (port 443 by default; the 40 hex digits may be split in groups when no
// transport is given). A new record, or null after warnings.
bridge_line_t *parse_bridge_line(const char *line);
// Every SOCKS argument is "k=v" and their joined form fits the 510 bytes a
// SOCKS handshake has room for. 0 or -1 (warned).
int validate_transport_socks_arguments(const smartlist_t *args);

//   NAME[,NAME...] exec COMMAND [ARGS...]
//   NAME socks4|socks5 ADDRESS:PORT   (client lines, SERVER 0)
//   NAME proxy ADDRESS:PORT           (server lines, SERVER 1)
// Unless VALIDATE_ONLY, the managed proxy or external transport is
// registered. 0 or -1.
int pt_parse_transport_line(const or_options_t *options, const char *line,
                            int validate_only, int server);

//   haproxy ADDRESS[:PORT]
// Fills TCPProxyProtocol, TCPProxyAddr_ and TCPProxyPort_ of OPTIONS.
// 0, or -1 with a new message in *MSG.
int parse_tcp_proxy_line(const char *line, or_options_t *options, char **msg);
