// What a relay can do, summarised from its protocol list and its platform
// line: one flag per capability that path selection, onion services and
// the link code ask about. Summaries are memoised per distinct protocol
// text, since thousands of descriptors share a few texts; the memo is
// emptied whenever it reaches 1024 texts. Main thread only.
#pragma once

#include <cstddef>

struct protover_summary_flags_t {
  // A protocol list was given, or assumed from the platform's version.
  unsigned protocols_known : 1;
  unsigned supports_extend2_cells : 1;              // Relay=2
  unsigned supports_accepting_ipv6_extends : 1;     // Relay=2 or Relay=3
  unsigned supports_initiating_ipv6_extends : 1;    // Relay=3
  unsigned supports_relay_v3 : 1;                   // Relay=3
  unsigned supports_ed25519_link_handshake_compat : 1;  // LinkAuth=3
  unsigned supports_ed25519_link_handshake_any : 1;     // LinkAuth>=3
  unsigned supports_ed25519_hs_intro : 1;           // HSIntro=4
  unsigned supports_establish_intro_dos_extension : 1;  // HSIntro=5
  unsigned supports_v3_hsdir : 1;                   // HSDir=2
  unsigned supports_v3_rendezvous_point : 1;        // HSRend=2
  unsigned supports_circuit_padding : 1;            // Padding=2
  unsigned supports_congestion_control : 1;         // FlowCtrl=2, Relay=4
  unsigned supports_conflux : 1;                    // FlowCtrl=2, Conflux=1
  unsigned supports_relay_v5_v6_flowctrl : 1;  // FlowCtrl=2, Relay=5, Relay=6
  unsigned supports_ntor_v3 : 1;                    // Relay=4
};

// Fills *OUT from PROTOCOLS (a protocol list) and VERSION (a platform
// line, "Vek 0.4.9.18 ..."); either may be NULL or empty. Without a list,
// a platform line of this program gives protocols_known, and EXTEND2 from
// version 0.2.4.8-alpha on; with a list, it withholds HSDir=2 below
// 0.3.0.8. A list text that is not a valid list still counts as known,
// with no capability.
void summarize_protover_flags(protover_summary_flags_t *out,
                              const char *protocols, const char *version);

// The number of texts memoised now (for tests and diagnostics).
size_t protover_summary_cache_size(void);

// Frees the memo (shutdown).
void protover_summary_cache_free_all(void);
