// Test helper: relays as a vote or a consensus lists them, and their
// microdescriptors. A relay is a plain model: a test changes one field (or
// adds lines through the extra fields) and renders the entry or
// microdescriptor again. Links vek_test_dirdocs.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

// How an entry is written: which lines it carries and which "r" form.
enum class dirdocs_form {
  vote,          // every line: "m" with consensus methods, "id", "stats"
  consensus_ns,  // "r" with descriptor digest, "p"
  consensus_md,  // "r" without descriptor digest, one "m" digest line
};

struct dirdocs_relay {
  std::string nickname;
  std::string identity;           // 20 raw bytes
  std::string descriptor_digest;  // 20 raw bytes
  time_t published = 0;
  std::string ipv4 = "127.0.0.1";
  uint16_t or_port = 0, dir_port = 0;
  std::string ipv6_orport;  // "[::1]:9001"; "" writes no "a" line
  // Flags in the order written on the "s" line.
  std::vector<std::string> flags;
  std::string version = "Vek 0.1.0";  // "" writes no "v" line
  std::string protocols;              // the "pr" text
  uint32_t bandwidth_kb = 0;
  bool has_bandwidth = true;  // false writes no "w" line
  int64_t measured_kb = -1;   // >= 0: " Measured=" on a vote entry
  bool unmeasured = false;    // " Unmeasured=1" on a consensus entry
  std::string exit_summary = "reject 1-65535";  // "" writes no "p" line
  std::string ed25519_id;  // 32 raw bytes; "" writes "id ed25519 none"
  // The "stats" arguments of a vote entry; "" writes no line.
  std::string stats = "wfu=1.000000 tk=86400 mtbf=86400";
  std::string entry_extra;  // whole lines appended to each entry

  // Microdescriptor.
  std::string ntor_key;  // 32 raw bytes
  std::string onion_key_pem;  // "" for an "onion-key" line without a key
  std::string family;         // "" writes no "family" line
  std::string md_policy = "reject 1-65535";  // "p" line; "" for none
  std::string md_extra;  // whole lines appended to the microdescriptor
  // The digest the microdescriptor consensus lists; "" for the SHA-256 of
  // the microdescriptor as rendered.
  std::string md_digest_override;
  // The consensus methods of a vote entry's "m" line.
  std::string md_methods = "28,29,30,31,32,33";
};

// COUNT relays "relay0".., sorted by identity, each field following from
// SEED and published about an hour before NOW. Of every ten, four are
// exits only, four guards only, one both and one neither (so that from ten
// relays on, exits and guards each carry over a third of the bandwidth);
// all are running, valid, fast, stable and V2Dir, with 1000 to 1099
// kilobytes per second.
std::vector<dirdocs_relay> dirdocs_make_relays(size_t count, uint64_t seed,
                                               time_t now);

// The microdescriptor text of RELAY and its raw SHA-256 (the override
// when given).
std::string dirdocs_microdesc(const dirdocs_relay &relay);
std::string dirdocs_microdesc_digest(const dirdocs_relay &relay);
// Several microdescriptors one after the other.
std::string dirdocs_microdescs(const std::vector<dirdocs_relay> &relays);

// RELAY's entry in FORM.
std::string dirdocs_entry(const dirdocs_relay &relay, dirdocs_form form);
