// Node selection's inner steps, exposed for its own files and tests. Main
// thread only.
#pragma once

#include <vector>

#include "feature/nodelist/node_select.h"

// The weight of every node of LIST (of node_t) under RULE into *WEIGHTS
// and their sum into *TOTAL: bandwidth in bytes per second times the
// position weight of the node's flags. False for an empty list.
bool compute_weighted_bandwidths(const smartlist_t *list,
                                 bandwidth_weight_rule_t rule,
                                 std::vector<double> *weights, double *total);
// The index of an element of WEIGHTS (none negative) drawn at random in
// proportion to its weight, visiting every element whatever the draw;
// uniform when every weight is 0; -1 for no weights.
int choose_array_element_by_weight(const std::vector<double> &weights);
// Removes from LIST every node of EXCLUDED (both of node_t, listed
// nodes), by node-list position; after an inconsistent position, by
// comparing every pair instead.
void nodelist_subtract(smartlist_t *list, const smartlist_t *excluded);
