// The stages of options_validate_cb, one file each, and what they share.
// Each stage runs its rules in order and returns 0, or -1 with *msg set
// (or left as a callee set it). Main thread only.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "app/config/config_validate.h"

struct or_options_t;


// Per-call facts that later rules need from earlier ones.
struct validation_state_t {
  int n_ports;                        // listener ports configured
  int world_writable_control_socket;  // 0 or 1
};

// Ports, entry-guard copy, relay OS and bind addresses, data directories,
// relative paths, relay info, network, Log lines, "no ports" warning.
int validate_stage_setup(const or_options_t *old_options, or_options_t *options,
                         validation_state_t *state, char **msg);
// Data directories and the relative-path rule.
int validate_data_directories(or_options_t *options, char **msg);
int validate_relative_paths(const or_options_t *options, char **msg);
// TransProxyType through UseBridges, queue memory, SafeLogging, conflux.
int validate_stage_client(const or_options_t *old_options,
                          or_options_t *options, char **msg);
// Onion-service mode, guards, circuits, timeouts, bandwidth.
int validate_stage_circuits(const or_options_t *old_options,
                            or_options_t *options, char **msg);
// Proxies and control-port authentication.
int validate_stage_proxies(or_options_t *options,
                           const validation_state_t *state, char **msg);
// Families, policies, directory servers, bridges, transports, sockets,
// onion services, virtual networks.
int validate_stage_lines(const or_options_t *old_options, or_options_t *options,
                         char **msg);
// Testing-network rules.
int validate_stage_testing(const or_options_t *old_options,
                           or_options_t *options, char **msg);

// The changes an active sandbox refuses, old O to new N (the transition
// callback's body once a sandbox is active).
int check_sandboxed_transition(const or_options_t *o, const or_options_t *n,
                               char **msg);

// The automatic queue-memory limit for MEM bytes of system memory: three
// quarters below 8 GB, else two fifths, kept within 256 MB .. 8 GB.
uint64_t max_mem_in_queues_for_memory(uint64_t mem);
