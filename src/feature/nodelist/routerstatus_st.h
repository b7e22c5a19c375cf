// One consensus entry as parsed; also the first member of a vote entry.
// routerstatus_free_ releases exitsummary. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "core/or/versions/protover_summary.h"
#include "feature/dirclient/download_status_st.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/net/address.h"

struct routerstatus_t {
  char nickname[20];  // 1 to 19 characters and a NUL
  char identity_digest[DIGEST_LEN];
  // "ns" consensus and votes: the descriptor's SHA-1 in the first 20
  // bytes; microdescriptor consensus: the microdescriptor's SHA-256.
  char descriptor_digest[DIGEST256_LEN];
  vek_addr_t ipv4_addr;
  uint16_t ipv4_orport;
  uint16_t ipv4_dirport;
  vek_addr_t ipv6_addr;  // the first usable IPv6 "a" line
  uint16_t ipv6_orport;
  unsigned is_authority : 1;
  unsigned is_exit : 1;
  unsigned is_stable : 1;
  unsigned is_fast : 1;
  unsigned is_flagged_running : 1;
  unsigned is_named : 1;
  unsigned is_unnamed : 1;
  unsigned is_valid : 1;
  unsigned is_possible_guard : 1;
  unsigned is_bad_exit : 1;
  unsigned is_middle_only : 1;
  unsigned is_hs_dir : 1;
  unsigned is_v2_dir : 1;
  unsigned is_staledesc : 1;
  unsigned is_sybil : 1;
  unsigned has_bandwidth : 1;
  unsigned has_exitsummary : 1;
  unsigned bw_is_unmeasured : 1;
  protover_summary_flags_t pv;
  uint32_t bandwidth_kb;  // "Bandwidth="
  unsigned has_guardfraction : 1;
  uint32_t guardfraction_percentage;  // 0 to 100
  char *exitsummary;  // owned "accept ..."/"reject ..." summary, or NULL
  // Kept by the entry's users, never set by the parser.
  download_status_t dl_status;  // of the descriptor it names
  time_t last_dir_503_at;       // last 503 from this directory server
};
