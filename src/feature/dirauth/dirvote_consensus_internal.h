// The pieces of the consensus computation, shared by its header half
// (dirvote_consensus_header.cc) and its relay half (dirvote_consensus.cc).
// Every function reads votes that the caller owns. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "feature/nodelist/consensus_flavor.h"

struct networkstatus_t;
struct smartlist_t;

// The consensus method of VOTES (networkstatus_t): the highest supported
// by more than two thirds of them, or our own highest when we do not
// support that one (warned).
int compute_consensus_method(const smartlist_t *votes);

// The versions listed by more than half of N_VERSIONING voters in POOL
// (each voter's list without duplicates), sorted as versions and joined
// by ","; POOL is sorted in place.
std::string compute_consensus_versions_list(std::vector<std::string> pool,
                                            int n_versioning);

// The "params" entries of VOTES for TOTAL_AUTHORITIES authorities, in key
// order: each key's low median when enough votes give it.
std::vector<std::string> dirvote_compute_params(const smartlist_t *votes,
                                                int total_authorities);
// The value of KEYWORD among PARAMS, or DEFAULT_VAL when it is absent or
// given more than once (a bug report).
int32_t dirvote_get_intermediate_param_value(
    const std::vector<std::string> &params, const char *keyword,
    int32_t default_val);

// Everything from "network-status-version" up to, not including, the
// first "dir-source" line, for VOTES sorted by voter; PARAMS as computed.
std::string consensus_header_text(const smartlist_t *votes, int method,
                                  consensus_flavor_t flavor,
                                  const std::vector<std::string> &flags,
                                  const std::vector<std::string> &params,
                                  int total_authorities);
// The "dir-source" sections of VOTES (sorted by voter), legacy entries
// included, in the order of the digests they stand for.
std::string consensus_dir_sources_text(const smartlist_t *votes);

// The low median of VALUES (element (n - 1) / 2 once sorted); VALUES must
// not be empty.
template <typename T>
T low_median(std::vector<T> values) {
  const size_t mid = (values.size() - 1) / 2;
  std::nth_element(values.begin(), values.begin() + long(mid), values.end());
  return values[mid];
}
