// The server-transport options of a bridge: ServerTransportPlugin,
// ServerTransportListenAddr and ServerTransportOptions checked in a new
// options object, acted on once installed (the Extended ORPort cookie,
// then the managed server proxies), and asked for one transport's listen
// address or options. Main thread only.
#pragma once

struct or_options_t;
struct smartlist_t;

// 0, or -1 with a new message in *MSG when one of the three kinds of
// lines does not parse. Notices for lines that will be ignored.
int options_validate_server_transport(const or_options_t *old_options,
                                      const or_options_t *options, char **msg);
// On the installed options: sets up the Extended ORPort cookie (a normal
// run only) and starts or keeps the managed server proxies unless the
// network is disabled. 0, or -1 after a warning.
int options_act_server_transport(const or_options_t *old_options);

// The "address:port" of the first ServerTransportListenAddr line for
// TRANSPORT (a new string), or null when none is configured.
char *pt_get_bindaddr_from_config(const char *transport);
// The "k=v" options of the first valid ServerTransportOptions line for
// TRANSPORT (a new list of new strings), or null.
smartlist_t *pt_get_options_for_server_transport(const char *transport);

// One ServerTransportListenAddr value: the address:port (new) when the
// line is for TRANSPORT (any transport when null) and parses; else null,
// with a warning when it does not parse.
char *get_bindaddr_from_transport_listen_line(const char *line,
                                              const char *transport);
// One ServerTransportOptions value: its "k=v" items (a new list of new
// strings) when the line is for TRANSPORT (any when null) and parses; else
// null, with a warning when it does not parse.
smartlist_t *get_options_from_transport_options_line(const char *line,
                                                     const char *transport);
