// A vote, consensus or opinion as parsed. The receiving store owns it;
// networkstatus_vote_free_ releases every owned field (entries as
// vote_routerstatus_t unless the type is a consensus). Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/nodelist/consensus_flavor.h"
#include "lib/crypt_ops/crypto_digest.h"

struct authority_cert_t;
struct digestmap_t;
struct smartlist_t;
struct sr_srv_t;

enum networkstatus_type_t {
  NS_TYPE_VOTE = 0,
  NS_TYPE_CONSENSUS = 1,
  NS_TYPE_OPINION = 2,
};

struct networkstatus_t {
  networkstatus_type_t type;
  consensus_flavor_t flavor;  // votes: always FLAV_NS
  unsigned has_measured_bws : 1;  // some vote entry had "Measured="
  time_t published;               // votes and opinions
  time_t valid_after;
  time_t fresh_until;
  time_t valid_until;
  int consensus_method;           // consensus only; 1 when unnamed
  smartlist_t *supported_methods;  // votes, opinions; owned strings
  smartlist_t *package_lines;      // owned strings
  int32_t vote_seconds;
  int32_t dist_seconds;
  char *client_versions;  // owned, or NULL
  char *server_versions;  // owned, or NULL
  char *recommended_relay_protocols;   // owned, or NULL
  char *recommended_client_protocols;  // owned, or NULL
  char *required_relay_protocols;      // owned, or NULL
  char *required_client_protocols;     // owned, or NULL
  // Votes: one flag per element, strictly ascending; consensus: the whole
  // "known-flags" line as one element. Owned strings.
  smartlist_t *known_flags;
  smartlist_t *net_params;     // owned "name=value" strings
  smartlist_t *weight_params;  // owned "name=value" strings
  smartlist_t *voters;         // owned networkstatus_voter_info_t
  authority_cert_t *cert;      // votes and opinions: owned; else NULL
  common_digests_t digests;    // of the signed part
  // Set when installed as a current consensus, the one diffs are asked
  // from; the parser leaves it zero (votes and rejected documents never
  // need it, and it costs more than the rest of a parse's digests).
  uint8_t digest_sha3_as_signed[DIGEST256_LEN];
  // Entries by identity digest, strictly ascending: routerstatus_t in a
  // consensus, vote_routerstatus_t otherwise. Owned.
  smartlist_t *routerstatus_list;
  digestmap_t *desc_digest_map;  // descriptor digest to entry (borrowed)
  // Shared-random data.
  unsigned sr_info_participate : 1;
  smartlist_t *sr_commits;  // released by the authority's code
  sr_srv_t *previous_srv;   // owned, or NULL
  sr_srv_t *current_srv;    // owned, or NULL
  smartlist_t *bw_file_headers;  // an authority's own vote: owned strings
  uint8_t bw_file_digest256[DIGEST256_LEN];  // an authority's own vote
};
