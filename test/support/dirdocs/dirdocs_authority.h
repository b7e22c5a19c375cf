// Test helper: directory-authority keysets as the generated documents and
// configurations name them. Each keyset owns its RSA keys (made fresh, so
// they are the one part of a generated document that a seed does not fix)
// and says how the authority appears in a "dir-source" line, a
// "DirAuthority" option and its key certificate. Links vek_test_dirdocs.
#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "support/authcert_maker.h"

struct dirdocs_authority {
  std::unique_ptr<test_authority> keys;  // owned; identity and signing key
  std::string nickname;
  std::string address = "127.0.0.1";
  uint16_t dir_port = 0, or_port = 0;
  std::string contact;
  // The authority's relay identity (20 bytes): the fingerprint of its
  // "DirAuthority" line.
  std::string relay_identity;
  // Bends of its certificate; a zero published time means a day before
  // the document time given to certificate().
  cert_fields cert;

  // Its key certificate as of NOW, with its own bends or with FIELDS (a
  // one-off variant that leaves the authority as it is).
  std::string certificate(time_t now) const { return certificate(now, cert); }
  std::string certificate(time_t now, cert_fields fields) const;
  // Its "DirAuthority" configuration line (with the newline).
  std::string dir_authority_line() const;
};

// N authorities "auth0".."auth<N-1>" on 127.0.0.1 whose ports count up
// from BASE_PORT (dirport) and BASE_PORT + 100 (orport); everything but
// their keys follows from SEED.
std::vector<dirdocs_authority> dirdocs_make_authorities(int n, uint64_t seed,
                                                        uint16_t base_port =
                                                            7100);

// A "cached-certs" file of every authority's certificate as of NOW.
std::string dirdocs_cached_certs(const std::vector<dirdocs_authority> &auths,
                                 time_t now);
// Adds the first COUNT of AUTHS to this process's configured v3 directory
// authorities, as their "DirAuthority" lines would (clear_dir_servers
// removes them).
void dirdocs_add_trusted_dir_servers(
    const std::vector<dirdocs_authority> &auths, size_t count);
// Their "DirAuthority" lines.
std::string dirdocs_dir_authority_lines(
    const std::vector<dirdocs_authority> &auths);
