// The text form of a protocol list, such as "Link=3-5 Relay=2-6": entries
// NAME=RANGES separated by spaces, each range a version N or N-M with
// versions 0..63. Relays announce such lists in their descriptors and
// consensuses require and recommend them, so the parser takes hostile input.
//
// The parsed form is a plain value (the entries own their names). Pure
// code: reentrant, any thread (only the warning about an oversized name is
// logged).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Longest protocol name accepted.
inline constexpr size_t MAX_PROTOCOL_NAME_LENGTH = 100;
// Versions are bit numbers of a 64-bit mask.
inline constexpr uint32_t MAX_PROTOCOL_VERSION = 63;

// One entry of a list: its name (1..100 letters, digits and '-') and the
// set of versions it lists (bit v for version v).
struct protocol_entry_t {
  std::string name;
  uint64_t bitmask = 0;
};

// Entries in text order; a repeated name stays repeated.
using protocol_list_t = std::vector<protocol_entry_t>;

// Parses TEXT; "" is the empty list. Nothing (std::nullopt) when the text
// is malformed anywhere: a leading space, an entry without "=" or without a
// name, a name too long (logged at warn, domain NET) or with another
// character, a range that is not N or N-M with N <= M <= 63, an empty range
// between or after commas.
std::optional<protocol_list_t> parse_protocol_entries(std::string_view text);

// The canonical text of LIST: entries in order, separated by one space,
// each NAME "=" and the maximal runs of its versions in increasing order,
// joined by ",", a run of one as N and a longer run as N-M.
std::string encode_protocol_entries(const protocol_list_t &list);

// The first entry named NAME exactly (case counts), or nullptr.
const protocol_entry_t *protocol_list_find(const protocol_list_t &list,
                                           std::string_view name);

// The bit of VERSION in a mask; 0 for versions above 63.
constexpr uint64_t protocol_version_bit(uint32_t version) {
  return version > MAX_PROTOCOL_VERSION ? 0 : uint64_t{1} << version;
}
