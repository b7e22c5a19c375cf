/*
 * Converts protocol lists between text and 64-bit version masks. Parsing goes down in levels, from
 * list to entry to range to number; the lower levels share a view of the remaining text and cut
 * off what they have read. A failure at any level rejects the whole list, so callers never see a
 * partial result. Encoding walks the mask bits upwards and joins neighbours into runs, which means
 * overlapping or unordered ranges come back in canonical form. No state is kept between calls.
 */
#include "core/or/versions/protocol_list.h"

#include <algorithm>

#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/string/compat_ctype.h"

namespace {

// Reads the version number at the start of *IN (one digit or more, value
// at most 63) and advances past it.
bool take_version(std::string_view *in, uint32_t *out) {
  size_t n = 0;
  uint32_t value = 0;
  while (n < in->size() && vek_isdigit((*in)[n])) {
    value = value * 10 + static_cast<uint32_t>((*in)[n] - '0');
    // Checking after each digit keeps the value from overflowing however long the number is:
    // before a step it is at most 63, after it at most 639. Leading zeros are accepted, so "007"
    // reads as 7.
    if (value > MAX_PROTOCOL_VERSION)
      return false;
    ++n;
  }
  if (n == 0)
    return false;
  *out = value;
  in->remove_prefix(n);
  return true;
}

// The versions LOW..HIGH (both at most 63, LOW <= HIGH) as a mask.
uint64_t version_range_mask(uint32_t low, uint32_t high) {
  // For 3..5 the first term keeps bits 0 to 5 and the second bits 3 and up, leaving 0x38. Both
  // shift counts stay within 0..63 thanks to the precondition; a larger one would be undefined.
  return (~uint64_t{0} >> (MAX_PROTOCOL_VERSION - high)) &
         (~uint64_t{0} << low);
}

// Reads one range (N or N-M) and the ',' after it, if any, from *IN.
bool take_range(std::string_view *in, uint64_t *mask) {
  uint32_t low = 0;
  uint32_t high = 0;
  if (!take_version(in, &low))
    return false;
  high = low;
  // The dash is taken only when a digit follows. In "3-" it stays in the text and fails the comma
  // test below.
  if (in->size() >= 2 && (*in)[0] == '-' && vek_isdigit((*in)[1])) {
    in->remove_prefix(1);
    if (!take_version(in, &high) || high < low)
      return false;
  }
  if (!in->empty()) {
    if ((*in)[0] != ',')
      return false;
    in->remove_prefix(1);
    // A ',' promises another range.
    if (in->empty())
      return false;
  }
  *mask |= version_range_mask(low, high);
  return true;
}

bool is_protocol_name_char(char c) { return vek_isalnum(c) || c == '-'; }

bool name_is_valid(std::string_view name) {
  // The length is tested before the characters, so the logged name may contain anything and has to
  // be escaped.
  if (name.size() > MAX_PROTOCOL_NAME_LENGTH) {
    log_warn(LD_NET,
             "Received a very large protocol name: names longer than %zu "
             "characters are refused. The offending name was: %s",
             MAX_PROTOCOL_NAME_LENGTH, escaped(std::string(name).c_str()));
    return false;
  }
  for (char c : name) {
    if (!is_protocol_name_char(c))
      return false;
  }
  return true;
}

// Parses one entry NAME=RANGES (no spaces inside).
std::optional<protocol_entry_t> parse_single_entry(std::string_view entry) {
  // The split is at the first '='; a second one lands in the ranges and is refused there as no
  // digit.
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos || equals == 0)
    return std::nullopt;
  const std::string_view name = entry.substr(0, equals);
  if (!name_is_valid(name))
    return std::nullopt;
  protocol_entry_t out;
  out.name.assign(name);
  std::string_view ranges = entry.substr(equals + 1);
  // An entry with nothing after '=' passes with an empty mask. Ranges are merged by OR, so
  // "1-3,2-5" gives 1 to 5.
  while (!ranges.empty()) {
    if (!take_range(&ranges, &out.bitmask))
      return std::nullopt;
  }
  return out;
}

// Appends the runs of MASK: "1-3,5,7-9".
void encode_versions(uint64_t mask, std::string *out) {
  bool first = true;
  for (uint32_t v = 0; v <= MAX_PROTOCOL_VERSION; ++v) {
    if (!(mask & protocol_version_bit(v)))
      continue;
    const uint32_t low = v;
    // Moves the loop variable itself to the end of the run, so the outer loop resumes after it.
    // For versions 1, 2, 3 and 5 this writes "1-3" and then "5".
    while (v < MAX_PROTOCOL_VERSION && (mask & protocol_version_bit(v + 1)))
      ++v;
    if (!first)
      out->push_back(',');
    first = false;
    out->append(std::to_string(low));
    if (v != low) {
      out->push_back('-');
      out->append(std::to_string(v));
    }
  }
}

}  // namespace

std::optional<protocol_list_t> parse_protocol_entries(std::string_view text) {
  protocol_list_t list;
  while (!text.empty()) {
    // Without a space, find gives npos and the minimum turns that into the rest of the text.
    const size_t end = std::min(text.find(' '), text.size());
    std::optional<protocol_entry_t> entry =
        parse_single_entry(text.substr(0, end));
    if (!entry)
      return std::nullopt;
    list.push_back(std::move(*entry));
    text.remove_prefix(end);
    // Several spaces between entries and spaces at the end are accepted. A leading space is not,
    // as it yields an empty entry.
    while (!text.empty() && text[0] == ' ')
      text.remove_prefix(1);
  }
  return list;
}

std::string encode_protocol_entries(const protocol_list_t &list) {
  std::string out;
  for (const protocol_entry_t &entry : list) {
    if (!out.empty())
      out.push_back(' ');
    out.append(entry.name);
    out.push_back('=');
    encode_versions(entry.bitmask, &out);
  }
  return out;
}

const protocol_entry_t *protocol_list_find(const protocol_list_t &list,
                                           std::string_view name) {
  // The result points into the list and is valid only while the list is unchanged.
  for (const protocol_entry_t &entry : list) {
    if (entry.name == name)
      return &entry;
  }
  return nullptr;
}
