// Port lines: the grammar shared by every listener option (SocksPort,
// DNSPort, TransPort, NATDPort, HTTPTunnelPort, ControlPort, ControlSocket,
// ORPort, DirPort, ExtORPort) and the questions asked of a parsed port.
//
//   [unix:]ADDRESS | unix:"QUOTED PATH" | PORT | ADDRESS:PORT | auto |
//   ADDRESS:auto   followed by flag words (NoAdvertise, IPv6Traffic,
//   IsolateDestAddr, SessionGroup=N, GroupWritable, ...)
//
// Every problem of a line is a warning in LD_CONFIG and a -1 result; the
// callers add their summary message. Main thread only (names may be
// resolved, blocking).
#pragma once

#include <cstddef>

#include "core/or/policy/port_cfg_st.h"

struct config_line_t;
struct smartlist_t;

// Flags of port_parse_config.
inline constexpr unsigned PORTCFG_NO_STREAM_WORDS = 1u << 0;
inline constexpr unsigned PORTCFG_WARN_EXPOSED = 1u << 1;
inline constexpr unsigned PORTCFG_RELAY_WORDS = 1u << 3;
inline constexpr unsigned PORTCFG_DROP_EXPOSED_CONTROL = 1u << 4;
inline constexpr unsigned PORTCFG_TRAFFIC_WORDS = 1u << 5;
inline constexpr unsigned PORTCFG_UNIX_PATHS = 1u << 6;
inline constexpr unsigned PORTCFG_GROUP_WRITABLE_DEFAULT = 1u << 7;

// A new record with room for a NAMELEN-byte Unix path (and its NUL), with
// the defaults of a client listener: IPv4, IPv6, DNS and onion traffic,
// IPv6 automapping, isolation ISO_DEFAULT, no session group.
port_cfg_t *port_cfg_new(size_t namelen);
void port_cfg_free_(port_cfg_t *port);  // accepts null
inline void port_cfg_free(port_cfg_t *&port) {
  port_cfg_free_(port);
  port = nullptr;
}

// Frees every record of PORTS (of port_cfg_t) and the list; accepts null.
void port_cfg_list_free_(smartlist_t *ports);
inline void port_cfg_list_free(smartlist_t *&ports) {
  port_cfg_list_free_(ports);
  ports = nullptr;
}

// Splits LINE into its address part (*ADDRPORT_OUT, new; a "unix:" prefix
// removed and a quoted path unescaped) and the rest (*REST_OUT, pointing
// into LINE). *IS_UNIX_OUT tells whether "unix:" was given. Returns 0, or
// -1 for a bad quoted path (nothing allocated).
int port_cfg_line_extract_addrport(const char *line, char **addrport_out,
                                   int *is_unix_out, const char **rest_out);

// Parses PORTS (the lines of one option) as listeners of TYPE named
// PORTNAME in messages ("Socks" for "SocksPort"). Without lines, one
// listener at DEFAULTADDR:DEFAULTPORT is added when both are given (and
// DEFAULTPORT is not 0). OUT may be null: the lines are then only checked.
// Records of lines before a failing one stay in OUT. Returns 0 or -1.
//
// PORTCFG_WARN_EXPOSED does not cover extended OR listeners: their warning
// belongs to the relay module, which gives it after parsing them.
int port_parse_config(smartlist_t *out, const config_line_t *ports,
                      const char *portname, int listener_type,
                      const char *defaultaddr, int defaultport,
                      unsigned flags);

// The records of TYPE in PORTS (of port_cfg_t) that listen; Unix sockets
// are counted only with COUNT_SOCKETS.
int port_count_real_listeners(const smartlist_t *ports, int listener_type,
                              int count_sockets);
// Whether PORT binds IPv4 (IPv4, or unspecified without IPv6Only) / IPv6.
bool port_binds_ipv4(const port_cfg_t *port);
bool port_binds_ipv6(const port_cfg_t *port);
