// Test helper: votes and consensuses of both flavours as models rendered
// to text and signed with the project's signature writer. A builder gives
// a good document; a test changes one field of the model, or edits the
// signed text through `edit` (before the signatures are made, so they
// still verify), or edits the rendered text afterwards. The same model,
// seed and time give the same text for the same keys. Links
// vek_test_dirdocs.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "support/dirdocs/dirdocs_authority.h"
#include "support/dirdocs/dirdocs_relay.h"
#include "support/dirdocs/dirdocs_weights.h"

struct crypto_pk_t;

enum class dirdocs_kind { vote, consensus_ns, consensus_md };

// One "directory-signature" item.
struct dirdocs_signer {
  const dirdocs_authority *auth = nullptr;  // borrowed
  // "" writes the two-argument (SHA-1) form; else the algorithm word, whose
  // digest is signed when it is "sha256" (SHA-1 otherwise).
  std::string algorithm;
  crypto_pk_t *key = nullptr;  // borrowed; null: the authority's signing key
};

struct dirdocs_netstatus {
  dirdocs_kind kind = dirdocs_kind::consensus_ns;
  time_t valid_after = 0;
  int fresh_seconds = 3600;  // fresh-until - valid-after
  int valid_seconds = 3 * 3600;
  int vote_seconds = 300, dist_seconds = 300;
  std::string consensus_method = "32";                 // consensus
  std::string consensus_methods = "28 29 30 31 32 33";  // vote
  time_t published = 0;  // vote; 0: valid-after - 5 minutes
  std::vector<std::string> known_flags;
  std::string client_versions = "0.1.0,0.1.1";
  std::string server_versions = "0.1.0,0.1.1";
  std::string params = "CircuitPriorityHalflifeMsec=30000 bwweightscale=" +
                       std::to_string(kDirdocsWeightScale);
  std::string recommended_client_protocols, recommended_relay_protocols;
  std::string required_client_protocols, required_relay_protocols;
  // "shared-rand-previous-value" and "shared-rand-current-value"
  // arguments (reveals, base64 value); "" writes no line.
  std::string srv_previous, srv_current;
  std::string header_extra;  // whole lines before the first "dir-source"
  // Voters: a consensus lists each one's "dir-source", "contact" and
  // "vote-digest"; a vote has one, whose certificate it carries.
  std::vector<const dirdocs_authority *> voters;  // borrowed
  std::vector<dirdocs_relay> relays;  // in the order written
  bool directory_footer = true;
  std::string bandwidth_weights;  // "" writes no "bandwidth-weights" line
  std::vector<dirdocs_signer> signers;
  // Applied to the text from "network-status-version" up to the first
  // "directory-signature" line, before signing.
  std::function<void(std::string *)> edit;
};

// A good consensus of KIND (consensus_ns or consensus_md) valid from
// VALID_AFTER, listing RELAYS, with every authority as a voter and signer
// and the bandwidth weights of dirdocs_weights.h. The model borrows the
// authorities: AUTHS (or AUTH below) must outlive it.
dirdocs_netstatus dirdocs_consensus(
    dirdocs_kind kind, const std::vector<dirdocs_authority> &auths,
    std::vector<dirdocs_relay> relays, time_t valid_after);
// A good vote of AUTH.
dirdocs_netstatus dirdocs_vote(const dirdocs_authority &auth,
                               std::vector<dirdocs_relay> relays,
                               time_t valid_after);

// The text before the signatures, and the whole signed document.
std::string dirdocs_unsigned(const dirdocs_netstatus &doc);
std::string dirdocs_render(const dirdocs_netstatus &doc);
