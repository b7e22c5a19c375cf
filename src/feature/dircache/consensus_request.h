// Parsing a consensus request: the flavour, a required diff base, the
// authorities that must have signed, and the diff bases the client
// offers in "X-Or-Diff-From-Consensus". Pure; any thread.
#pragma once

#include <array>
#include <string_view>
#include <cstdint>
#include <vector>

#include "lib/crypt_ops/crypto_digest.h"

struct smartlist_t;

using consensus_digest_t = std::array<uint8_t, DIGEST256_LEN>;

struct consensus_request_t {
  int flavor = 0;  // FLAV_NS unless a known flavour is named
  bool diff_required = false;  // the URL named "diff/<digest>"
  // Candidate diff bases, in the client's order.
  std::vector<consensus_digest_t> diff_from;
  // The wanted signer prefixes ("+"-separated), or empty.
  std::string_view want_fps;
};

// Parses URL (below "/vek/status-vote/current/consensus") and the request
// head HEADERS into *OUT, which borrows from URL. 0, or -1 when the URL's
// diff digest is not 64 hexadecimal characters (logged).
int parse_consensus_request(const char *url, const char *headers,
                            consensus_request_t *out);

// Whether at least N/2 + 1 of the N "+"-separated prefixes of WANT_FPS
// are, without regard to case, prefixes of some hexadecimal identity in
// SIGNATORIES.
bool client_likes_consensus_signers(std::string_view want_fps,
                                    const smartlist_t *signatories);
