// What role the options give this process as a relay: a server at all,
// a public relay (not a bridge), and whether it records which countries
// its bridge users come from. Pure functions of the options; main thread
// only, like the options.
#pragma once

struct or_options_t;

// True when an ORPort is configured, unless ClientOnly is set.
bool server_mode(const or_options_t *options);
// True in server mode when not running as a bridge.
bool public_server_mode(const or_options_t *options);
// True when the process serves directory documents: DirCache on, and a
// DirPort or enough bandwidth as a relay.
bool dir_server_mode(const or_options_t *options);
// Whether an exit refuses to connect for peers that are not known relays:
// RefuseUnknownExits, or with "auto" the consensus parameter
// "refuseunknownexits" (default 1).
bool should_refuse_unknown_exits(const or_options_t *options);
// True when BridgeRelay and BridgeRecordUsageByCountry are both set.
bool should_record_bridge_info(const or_options_t *options);
// True when a relay with these OPTIONS can extend circuits over IPv6: it
// is a relay with an advertised IPv6 ORPort (routerconf_has_ipv6_orport).
bool router_can_extend_over_ipv6(const or_options_t *options);
