// The authorities' vote over protocol lists (protover_compute_vote).
#include <array>
#include <cstdint>
#include <map>
#include <string>

#include "core/or/versions/protocol_list.h"
#include "core/or/versions/protover.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

// Votes per version of one name. Fewer than 256 lists take part, so a
// counter never wraps.
using version_votes_t = std::array<uint8_t, MAX_PROTOCOL_VERSION + 1>;

// The lists of LISTS that parse, in order; the others are logged.
std::vector<protocol_list_t> parse_voted_lists(const smartlist_t *lists) {
  std::vector<protocol_list_t> parsed;
  for (int i = 0; i < smartlist_len(lists); ++i) {
    const char *text = static_cast<const char *>(smartlist_get(lists, i));
    std::optional<protocol_list_t> list = parse_protocol_entries(text);
    if (!list) {
      log_warn(LD_NET, "I failed with parsing a protocol list from an "
               "authority. The offending string was: %s", escaped(text));
      continue;
    }
    parsed.push_back(std::move(*list));
  }
  return parsed;
}

}  // namespace

char *protover_compute_vote(const smartlist_t *lists, int threshold) {
  vek_assert(smartlist_len(lists) < 256);
  // std::map keeps the names in byte order, the order of the result.
  std::map<std::string, version_votes_t> votes;
  const std::vector<protocol_list_t> parsed = parse_voted_lists(lists);
  for (const protocol_list_t &list : parsed) {
    for (const protocol_entry_t &entry : list)
      votes.try_emplace(entry.name);
  }
  protocol_list_t result;
  for (auto &[name, counts] : votes) {
    for (const protocol_list_t &list : parsed) {
      const protocol_entry_t *entry = protocol_list_find(list, name);
      for (uint32_t v = 0; entry && v <= MAX_PROTOCOL_VERSION; ++v)
        counts[v] += (entry->bitmask & protocol_version_bit(v)) != 0;
    }
    uint64_t agreed = 0;
    for (uint32_t v = 0; v <= MAX_PROTOCOL_VERSION; ++v) {
      if (counts[v] >= threshold)
        agreed |= protocol_version_bit(v);
    }
    if (agreed)
      result.push_back({name, agreed});
  }
  return vek_strdup(encode_protocol_entries(result).c_str());
}
