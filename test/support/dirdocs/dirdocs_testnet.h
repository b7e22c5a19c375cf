// Test helper: a private network on loopback that needs no directory
// traffic to start, or (voted mode) whose authorities run and vote. Every relay gets fresh keys written with the daemon's
// own key-file writers, and every data directory (relays and client) the
// same live microdescriptor consensus, certificate and microdescriptors,
// so each process starts with enough directory information at once. The
// authority named in each configuration never runs: its ports are free
// ones nobody serves. Links vek_test_dirdocs.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/held_port.h"

struct dirdocs_testnet_request {
  std::filesystem::path dir;  // created when missing; must hold no network
  int relays = 3;             // at least 3: a circuit has three hops
  int exits = 1;              // 1 .. relays; the last relays are the exits
  // Relays just before the exits that are neither exits nor guards (no
  // Guard flag); at least one guard must stay.
  int middles = 0;
  // 0 .. relays: the first relays also get the HSDir flag and DirCache 1
  // (onion-service directories).
  int hsdirs = 0;
  time_t now = 0;             // 0: the current time
  // Also gives the client an HTTPTunnelPort and a DNSPort.
  bool client_tunnel_and_dns = false;
  // Extra consensus parameters, each "NAME=VALUE"; a name the consensus
  // already sets takes the value given here.
  std::vector<std::string> params;
  // Also makes a bridge relay ("bridge", BridgeRelay 1) that the consensus
  // leaves out; clients reach it only through a Bridge line.
  bool bridge = false;
  // Voted mode: this many directory authorities (1 to 9) that run as
  // daemons and vote the consensus, instead of generated documents. The
  // relays publish to them and no process has any cached document.
  int authorities = 0;
  // Voted mode: the daemon whose --list-fingerprint makes each process's
  // keys.
  std::filesystem::path vek;
  // When not 0: also an onion service ("service", no SocksPort) whose
  // virtual port 80 leads to 127.0.0.1:ONION_PORT, its keys and hostname
  // made by the daemon in DIR/service/hs; the client's SocksPort reports
  // ExtendedErrors.
  uint16_t onion_port = 0;
  // Voted mode, which is shaped like a real network: every authority and
  // relay has an address of its own, 127.K.0.1 with K distinct (at most
  // 254 of them in all), every tenth relay also an ORPort on [::1], the
  // bandwidth file spreads measured bandwidths 1:100, and every daemon
  // enforces distinct subnets. CLIENTS clients ("client", "client2", ...;
  // every second one prefers IPv6 ORPorts) and, with ONION_PORT, SERVICES
  // onion services ("service1", ...). The first SHARED_SUBNET relays (0 or
  // 2 and more) share one /16 on purpose; FAMILIES declared families of
  // three relays each (two guards or middles and an exit).
  int clients = 1;
  int services = 1;
  int shared_subnet = 0;
  int families = 0;
};

// What was made. Each process's port stays held (bound by this process)
// until the caller releases it, just before starting that process.
struct dirdocs_testnet {
  struct process {
    std::string name;  // "relay1" .. "relayN", "client", "bridge"
    std::filesystem::path data_dir;  // DIR/<name>: vekrc, logs, caches
    uint16_t port = 0;  // ORPort of a relay or bridge, SocksPort of the client
    std::shared_ptr<held_port> hold;  // holds PORT until released
    std::string fingerprint;          // relays: upper-case hex identity
    bool exit = false;
    bool middle = false;  // a non-exit without the Guard flag
    bool hsdir = false;  // listed with the HSDir flag
    // The client's HTTPTunnelPort and DNSPort when asked for, else 0;
    // EXTRA_HOLDS holds them (TCP) until released.
    uint16_t http_tunnel_port = 0;
    uint16_t dns_port = 0;
    std::vector<std::shared_ptr<held_port>> extra_holds;
    // An authority's DirPort (held in EXTRA_HOLDS) and v3 identity
    // fingerprint (upper-case hex).
    uint16_t dir_port = 0;
    std::string v3ident;
    // Where a relay, authority or bridge listens (ORPort and DirPort).
    std::string address = "127.0.0.1";
    // Voted mode: a relay's ORPort on [::1] (held in EXTRA_HOLDS), else 0;
    // its declared family (1 ..), else 0; what the bandwidth file says it
    // measures (kilobytes per second).
    uint16_t ipv6_port = 0;
    int family = 0;
    int measured_kb = 0;
    // Voted mode: a client's ControlPort on 127.0.0.1 (held in
    // EXTRA_HOLDS); with PREFER_IPV6 it prefers the relays' IPv6 ORPorts.
    uint16_t control_port = 0;
    bool prefer_ipv6 = false;
  };
  // Voted mode: "auth1".."authN", each with its keys, vekrc and logs.
  std::vector<process> authorities;
  std::vector<process> relays;
  process client;
  process bridge;  // when asked for; else its name is empty
  process service;  // when asked for; else its name is empty; no port
  // Voted mode: every client (the first is CLIENT) and onion service (the
  // first is SERVICE).
  std::vector<process> clients;
  std::vector<process> services;
  // Also in DIR/dirauthority; one line per authority in voted mode.
  std::string dir_authority_line;
};

// Makes the network described by REQ into *OUT. Returns "" on success,
// else what went wrong (nothing is cleaned up). Before it returns it parses
// every document back with the daemon's parsers and checks the consensus
// signature. In voted mode it writes every authority's certificate and
// signing key, runs REQ.vek --list-fingerprint in every relay's and
// authority's directory under a placeholder authority (the daemon makes
// its own keys), and then writes the real configurations and
// DIR/bandwidth, a bandwidth file measuring each authority at 1000 and
// each relay at its MEASURED_KB.
std::string dirdocs_make_testnet(const dirdocs_testnet_request &req,
                                 dirdocs_testnet *out);
