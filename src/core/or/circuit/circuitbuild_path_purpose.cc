// Purpose classes of circuits: one row per purpose names every class it
// belongs to, so the code that treats purposes alike asks here instead of
// keeping lists of its own.
#include "core/or/circuit/circuitbuild.h"

#include <cstdint>
#include <iterator>

#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/origin_circuit_st.h"

namespace {

enum purpose_class : uint32_t {
  kHsClient = 1u << 0,
  kHsService = 1u << 1,
  kHsVanguards = 1u << 2,
  kVanguardsEndAtOwnPick = 1u << 3,
  kVanguardsEndAtForeignPick = 1u << 4,
  kAddsHopForExit = 1u << 5,
  kExitInDefaultLen = 1u << 6,
  kBuildsFresh = 1u << 7,
  kPicksInternalEnd = 1u << 8,
  kPicksExitEnd = 1u << 9,
  kExits = 1u << 10,
  kEndsAtRendPoint = 1u << 11,
  kSkipsExcludeWarning = 1u << 12,
  kExpiresByDirtiness = 1u << 13,
  kGeneralUse = 1u << 14,
  kReachedInStages = 1u << 15,
  kRetriesStreams = 1u << 16,
};

struct purpose_classes {
  uint8_t purpose;
  uint32_t classes;
};

// Indexed by purpose; OR-side purposes belong to no class.
constexpr purpose_classes kPurposeClasses[] = {
    {0, 0},
    {CIRCUIT_PURPOSE_OR_RELAY, 0},
    {CIRCUIT_PURPOSE_INTRO_POINT, 0},
    {CIRCUIT_PURPOSE_REND_POINT_WAITING, 0},
    {CIRCUIT_PURPOSE_REND_POINT_JOINED, 0},
    {CIRCUIT_PURPOSE_C_GENERAL, kAddsHopForExit | kPicksExitEnd | kExits |
                                    kExpiresByDirtiness | kGeneralUse |
                                    kRetriesStreams},
    {CIRCUIT_PURPOSE_C_INTRODUCING, kHsClient | kVanguardsEndAtForeignPick |
                                        kAddsHopForExit |
                                        kSkipsExcludeWarning},
    {CIRCUIT_PURPOSE_C_INTRODUCE_ACK_WAIT,
     kHsClient | kSkipsExcludeWarning | kReachedInStages},
    {CIRCUIT_PURPOSE_C_INTRODUCE_ACKED, kHsClient | kSkipsExcludeWarning},
    {CIRCUIT_PURPOSE_C_ESTABLISH_REND, kHsClient | kVanguardsEndAtOwnPick |
                                           kPicksInternalEnd |
                                           kEndsAtRendPoint},
    {CIRCUIT_PURPOSE_C_REND_READY, kHsClient | kEndsAtRendPoint},
    {CIRCUIT_PURPOSE_C_REND_READY_INTRO_ACKED, kHsClient | kEndsAtRendPoint},
    {CIRCUIT_PURPOSE_C_REND_ACTIVE, kHsClient | kEndsAtRendPoint |
                                        kExpiresByDirtiness |
                                        kReachedInStages},
    {CIRCUIT_PURPOSE_C_HSDIR_FETCH,
     kHsClient | kVanguardsEndAtForeignPick | kAddsHopForExit |
         kPicksInternalEnd | kExits | kExpiresByDirtiness | kGeneralUse |
         kRetriesStreams},
    {CIRCUIT_PURPOSE_C_MEASURE_TIMEOUT, kRetriesStreams},
    {CIRCUIT_PURPOSE_C_CIRCUIT_PADDING, 0},
    {CIRCUIT_PURPOSE_S_ESTABLISH_INTRO, kHsService | kVanguardsEndAtOwnPick |
                                            kAddsHopForExit | kBuildsFresh |
                                            kSkipsExcludeWarning},
    {CIRCUIT_PURPOSE_S_INTRO_OPEN, kHsService},
    {CIRCUIT_PURPOSE_S_CONNECT_REND_POINT,
     kHsService | kVanguardsEndAtForeignPick | kAddsHopForExit |
         kSkipsExcludeWarning},
    {CIRCUIT_PURPOSE_S_REND_ACTIVE, kHsService | kSkipsExcludeWarning},
    {CIRCUIT_PURPOSE_S_HSDIR_UPLOAD,
     kHsService | kVanguardsEndAtOwnPick | kAddsHopForExit |
         kPicksInternalEnd | kExits | kExpiresByDirtiness | kGeneralUse |
         kRetriesStreams},
    {CIRCUIT_PURPOSE_TESTING,
     kExitInDefaultLen | kBuildsFresh | kSkipsExcludeWarning},
    {CIRCUIT_PURPOSE_CONTROLLER, kRetriesStreams},
    {CIRCUIT_PURPOSE_PATH_BIAS_TESTING, kRetriesStreams},
    {CIRCUIT_PURPOSE_HS_VANGUARDS, kHsVanguards | kVanguardsEndAtOwnPick |
                                       kBuildsFresh | kPicksInternalEnd |
                                       kExpiresByDirtiness},
    {CIRCUIT_PURPOSE_CONFLUX_UNLINKED,
     kExitInDefaultLen | kBuildsFresh | kPicksExitEnd | kExits},
    {CIRCUIT_PURPOSE_CONFLUX_LINKED,
     kExits | kExpiresByDirtiness | kRetriesStreams},
};

constexpr bool rows_follow_purposes() {
  for (size_t i = 0; i < std::size(kPurposeClasses); ++i) {
    if (kPurposeClasses[i].purpose != i)
      return false;
  }
  return std::size(kPurposeClasses) == CIRCUIT_PURPOSE_MAX_ + 1u;
}
static_assert(rows_follow_purposes(), "one row per purpose, in order");

// Unknown purposes belong to no class.
bool purpose_in(uint8_t purpose, purpose_class c) {
  if (purpose >= std::size(kPurposeClasses))
    return false;
  return (kPurposeClasses[purpose].classes & c) != 0;
}

}  // namespace

bool circuit_purpose_is_hs_client(uint8_t purpose) {
  return purpose_in(purpose, kHsClient);
}

bool circuit_purpose_is_hs_service(uint8_t purpose) {
  return purpose_in(purpose, kHsService);
}

bool circuit_purpose_is_hs_vanguards(uint8_t purpose) {
  return purpose_in(purpose, kHsVanguards);
}

bool circuit_purpose_is_hidden_service(uint8_t purpose) {
  return circuit_purpose_is_hs_client(purpose) ||
         circuit_purpose_is_hs_service(purpose) ||
         circuit_purpose_is_hs_vanguards(purpose);
}

bool circuit_should_use_vanguards(uint8_t purpose) {
  return circuit_purpose_is_hidden_service(purpose);
}

bool circuit_purpose_vanguards_end_at_own_pick(uint8_t purpose) {
  return purpose_in(purpose, kVanguardsEndAtOwnPick);
}

bool circuit_purpose_vanguards_end_at_foreign_pick(uint8_t purpose) {
  return purpose_in(purpose, kVanguardsEndAtForeignPick);
}

bool circuit_purpose_adds_hop_for_exit(uint8_t purpose) {
  return purpose_in(purpose, kAddsHopForExit);
}

bool circuit_purpose_exit_in_default_len(uint8_t purpose) {
  return purpose_in(purpose, kExitInDefaultLen);
}

bool circuit_purpose_builds_fresh(uint8_t purpose) {
  return purpose_in(purpose, kBuildsFresh);
}

bool circuit_purpose_picks_internal_end(uint8_t purpose) {
  return purpose_in(purpose, kPicksInternalEnd);
}

bool circuit_purpose_picks_exit_end(uint8_t purpose) {
  return purpose_in(purpose, kPicksExitEnd);
}

bool circuit_purpose_exits(uint8_t purpose) {
  return purpose_in(purpose, kExits);
}

bool circuit_purpose_ends_at_rend_point(uint8_t purpose) {
  return purpose_in(purpose, kEndsAtRendPoint);
}

bool circuit_purpose_skips_exclude_warning(uint8_t purpose) {
  return purpose_in(purpose, kSkipsExcludeWarning);
}

bool circuit_purpose_expires_by_dirtiness(uint8_t purpose) {
  return purpose_in(purpose, kExpiresByDirtiness);
}

bool circuit_purpose_is_general_use(uint8_t purpose) {
  return purpose_in(purpose, kGeneralUse);
}

bool circuit_purpose_reached_in_stages(uint8_t purpose) {
  return purpose_in(purpose, kReachedInStages);
}

bool circuit_purpose_retries_streams(uint8_t purpose) {
  return purpose_in(purpose, kRetriesStreams);
}

bool circuit_is_hs_v3(const circuit_t *circ) {
  return CIRCUIT_IS_ORIGIN(circ) && CONST_TO_ORIGIN_CIRCUIT(circ)->hs_ident;
}
