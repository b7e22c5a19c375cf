// The connection type numbers, shared by the connection code and the port
// lines that configure the listeners. Constants and pure functions only;
// any thread.
#pragma once

#include <cstdint>

inline constexpr uint8_t CONN_TYPE_OR_LISTENER = 3;
inline constexpr uint8_t CONN_TYPE_AP_LISTENER = 6;  // SOCKS
inline constexpr uint8_t CONN_TYPE_DIR_LISTENER = 8;
inline constexpr uint8_t CONN_TYPE_CONTROL_LISTENER = 11;
inline constexpr uint8_t CONN_TYPE_AP_TRANS_LISTENER = 13;
inline constexpr uint8_t CONN_TYPE_AP_NATD_LISTENER = 14;
inline constexpr uint8_t CONN_TYPE_AP_DNS_LISTENER = 15;
inline constexpr uint8_t CONN_TYPE_EXT_OR_LISTENER = 17;
inline constexpr uint8_t CONN_TYPE_AP_HTTP_CONNECT_LISTENER = 18;
inline constexpr uint8_t CONN_TYPE_METRICS_LISTENER = 19;

// The connections that are not listeners.
inline constexpr uint8_t CONN_TYPE_OR = 4;
inline constexpr uint8_t CONN_TYPE_EXIT = 5;
inline constexpr uint8_t CONN_TYPE_AP = 7;  // SOCKS and other client streams
inline constexpr uint8_t CONN_TYPE_DIR = 9;
inline constexpr uint8_t CONN_TYPE_CONTROL = 12;
inline constexpr uint8_t CONN_TYPE_EXT_OR = 16;
inline constexpr uint8_t CONN_TYPE_METRICS = 20;

// The largest connection type number (tables indexed by type have one
// more row).
inline constexpr int CONN_TYPE_MAX_ = CONN_TYPE_METRICS;

// Streams: an exit's connection to its destination and a client's
// application connection.
constexpr bool conn_type_is_stream(int type) {
  return type == CONN_TYPE_EXIT || type == CONN_TYPE_AP;
}

// Only SOCKS and control listeners may be local (AF_UNIX) sockets.
constexpr bool conn_listener_type_supports_af_unix(int type) {
  return type == CONN_TYPE_AP_LISTENER || type == CONN_TYPE_CONTROL_LISTENER;
}

// The type of the connections a listener of LISTENER_TYPE accepts; 0 for
// the DNS listener (its datagrams go to the DNS server) and non-listeners.
constexpr int conn_type_accepted_by_listener(int listener_type) {
  switch (listener_type) {
    case CONN_TYPE_OR_LISTENER:
      return CONN_TYPE_OR;
    case CONN_TYPE_EXT_OR_LISTENER:
      return CONN_TYPE_EXT_OR;
    case CONN_TYPE_AP_LISTENER:
    case CONN_TYPE_AP_TRANS_LISTENER:
    case CONN_TYPE_AP_NATD_LISTENER:
    case CONN_TYPE_AP_HTTP_CONNECT_LISTENER:
      return CONN_TYPE_AP;
    case CONN_TYPE_DIR_LISTENER:
      return CONN_TYPE_DIR;
    case CONN_TYPE_CONTROL_LISTENER:
      return CONN_TYPE_CONTROL;
    case CONN_TYPE_METRICS_LISTENER:
      return CONN_TYPE_METRICS;
    default:
      return 0;
  }
}
