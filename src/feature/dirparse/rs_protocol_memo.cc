#include "feature/dirparse/rs_protocol_memo.h"

#include "core/or/versions/protover.h"

int rs_protocol_memo::summarize(const char *protocols, const char *version,
                                protover_summary_flags_t *out) {
  key_.assign(protocols);
  key_.push_back('\0');
  if (version) {
    key_.push_back('v');
    key_.append(version);
  } else {
    key_.push_back('-');
  }
  auto found = known_.find(key_);
  verdict v;
  if (found != known_.end()) {
    v = found->second;
  } else {
    v.invalid = protover_list_is_invalid(protocols);
    if (!v.invalid)
      summarize_protover_flags(&v.summary, protocols, version);
    if (known_.size() < kMaxTexts)
      known_.emplace(key_, v);
  }
  if (v.invalid)
    return -1;
  *out = v.summary;
  return 0;
}
