// Test helper: the "bandwidth-weights" of a consensus that balances its
// relays when exits and guards are both plentiful (each class alone, not
// counting relays that are both, carries at least a third of the
// bandwidth): guards, middles and exits then each get a third of the
// total. Links vek_test_dirdocs.
#pragma once

#include <string>
#include <vector>

#include "support/dirdocs/dirdocs_relay.h"

// The weight scale the weights are written for (the "bwweightscale"
// parameter of a generated consensus).
inline constexpr long kDirdocsWeightScale = 10000;

// The elements of a "bandwidth-weights" line for RELAYS (sorted by name).
// A class without bandwidth gets the full scale for its own weight.
std::string dirdocs_bandwidth_weights(const std::vector<dirdocs_relay> &relays);
