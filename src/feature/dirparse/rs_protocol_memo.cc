/*
 * Answers repeated protocol and platform pairs from a map whose string keys are packed by join and
 * unpacked by split. A lookup tries the last pair, then the map, and only then checks and
 * summarises the list. Invalid lists are remembered too, so repeating one costs no second check.
 */
#include "feature/dirparse/rs_protocol_memo.h"

#include "core/or/versions/protover.h"

rs_protocol_memo::texts rs_protocol_memo::split(const std::string &kept) {
  const size_t nul = kept.find('\0');
  const std::string_view rest = std::string_view(kept).substr(nul + 1);
  return {std::string_view(kept).substr(0, nul), rest[0] == 'v',
          rest.substr(1)};
}

std::string rs_protocol_memo::join(const texts &t) {
  std::string kept(t.protocols);
  kept.push_back('\0');
  kept.push_back(t.has_version ? 'v' : '-');
  kept.append(t.version);
  return kept;
}

// Kept keys are hashed by splitting them and calling this, so a borrowed pair and its stored form
// hash alike, as find needs.
size_t rs_protocol_memo::hash::operator()(const texts &t) const {
  const size_t h = std::hash<std::string_view>{}(t.protocols);
  if (!t.has_version)
    return h;
  // The platform mixed in, so that pairs sharing one list spread out.
  return h ^ (std::hash<std::string_view>{}(t.version) * 0x9e3779b97f4a7c15u +
              1);
}

int rs_protocol_memo::summarize(const char *protocols, const char *version,
                                protover_summary_flags_t *out) {
  const texts key{protocols, version != nullptr,
                  version ? std::string_view(version) : std::string_view()};
  verdict v;
  if (last_ && equal{}(key, last_->first)) {
    v = last_->second;
  } else if (auto found = known_.find(key); found != known_.end()) {
    v = found->second;
    last_ = &*found;
  } else {
    v.invalid = protover_list_is_invalid(protocols);
    if (!v.invalid)
      summarize_protover_flags(&v.summary, protocols, version);
    // Rehashing an unordered_map does not move its elements, so last_ stays valid as pairs are
    // added.
    if (known_.size() < kMaxTexts)
      last_ = &*known_.emplace(join(key), v).first;
  }
  if (v.invalid)
    return -1;
  *out = v.summary;
  return 0;
}
