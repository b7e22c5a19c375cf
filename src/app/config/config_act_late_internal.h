// What the two files of the irreversible acts share: options_act
// (config_act_late.cc) runs the acts every options change needs, then
// those of a running daemon (config_act_running.cc). Main thread only.
#pragma once

struct or_options_t;

// True when OLD_OPTIONS and OPTIONS differ in what decides the entry
// guards: UseEntryGuards_, UseBridges, ClientUseIPv4/IPv6,
// FascistFirewall, ExcludeNodes, EntryNodes, FirewallPorts, Bridge,
// ReachableORAddresses or ReachableDirAddresses.
bool options_transition_affects_guards(const or_options_t *old_options,
                                       const or_options_t *options);
// The acts of a running daemon, after those of every options change, on
// the installed options. TRANSITION_AFFECTS_GUARDS: what
// options_transition_affects_guards said before the acts changed
// anything. 0, or -1 for an irreversible failure.
int options_act_running(const or_options_t *old_options,
                        bool transition_affects_guards);
