// Fuzzes the vote and consensus parser over a text that may hold several
// documents, as downloads and cache files do. The first byte picks the
// kind expected (vote, consensus or opinion) and whether guard fractions
// are in use; the rest is the text. Every
// document that parses must end inside the text and after its start, keep
// its entries in strictly ascending identity order, hold consensus entries
// that are running and valid, and parse again alone to the same digests.
// Every piece of the text from an "r " line to the next is also tokenized
// both plainly and generally: whatever the plain tokenizer takes must read
// to the same tokens, and read as an entry (up to the next entry, footer or
// signatures) it must end where the entry does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "driver/fuzz_harness.h"
#include "driver/fuzz_util.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/ns_tokens.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "support/plain_tokens_check.h"
#include "support/process_options.h"

namespace {

void check_entries(const networkstatus_t *ns) {
  const smartlist_t *list = ns->routerstatus_list;
  for (int i = 0; i < smartlist_len(list); ++i) {
    const auto *rs = static_cast<const routerstatus_t *>(smartlist_get(list, i));
    if (ns->type == NS_TYPE_CONSENSUS)
      fuzz_require(rs->is_flagged_running && rs->is_valid,
                   "consensus entries are running and valid");
    if (i > 0) {
      const auto *prev =
          static_cast<const routerstatus_t *>(smartlist_get(list, i - 1));
      fuzz_require(memcmp(prev->identity_digest, rs->identity_digest,
                          DIGEST_LEN) < 0,
                   "entries strictly ascending");
    }
  }
  fuzz_require(smartlist_len(ns->voters) > 0, "a document has voters");
}

void check_reparse(const networkstatus_t *ns, const char *start,
                   const char *end, networkstatus_type_t type) {
  const char *again_end = nullptr;
  networkstatus_t *again = networkstatus_parse_vote_from_string(
      start, size_t(end - start), &again_end, type);
  fuzz_require(again != nullptr, "a document parses again alone");
  fuzz_require(again_end == end, "alone it ends at the same place");
  fuzz_require(!memcmp(&again->digests, &ns->digests, sizeof(ns->digests)),
               "same digests");
  fuzz_require(smartlist_len(again->routerstatus_list) ==
                   smartlist_len(ns->routerstatus_list),
               "same entries");
  networkstatus_vote_free(again);
}

void check_plain_entries(const std::string &text) {
  size_t at = text.rfind("r ", 0) == 0 ? 0 : text.find("\nr ");
  while (at != std::string::npos) {
    const size_t start = text[at] == '\n' ? at + 1 : at;
    const size_t next = text.find("\nr ", start);
    const size_t stop = next == std::string::npos ? text.size() : next + 1;
    const std::string why = plain_tokens_disagreement(
        text.data() + start, text.data() + stop, rtrstatus_token_table);
    fuzz_require(why.empty(), "plain and general tokens agree");
    // As the entry parser reads it: up to where the entry ends.
    const std::string piece_why = plain_tokens_disagreement(
        text.data() + start, nullptr, rtrstatus_token_table, nullptr,
        routerstatus_starts_after_entry, text.data() + text.size());
    fuzz_require(piece_why.empty(), "plain entries end and read the same");
    at = next;
  }
}

}  // namespace

// The parser reads the options (test-network intervals, guard fractions).
extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_init_logging();
  install_process_options();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz_bug_guard guard;
  if (size < 1)
    return 0;
  const auto type = networkstatus_type_t(data[0] % 3);
  // Guard fractions of a consensus are read only when they are in use.
  get_options_mutable()->UseGuardFraction = (data[0] / 3) % 2 ? 1 : -1;
  const std::string input(reinterpret_cast<const char *>(data + 1), size - 1);
  check_plain_entries(input);
  const char *s = input.data();
  const char *const eos = s + input.size();
  while (s < eos) {
    const char *end = nullptr;
    networkstatus_t *ns =
        networkstatus_parse_vote_from_string(s, size_t(eos - s), &end, type);
    if (!ns)
      break;
    fuzz_require(end > s && end <= eos, "the walk moves forward");
    check_entries(ns);
    check_reparse(ns, s, end, type);
    networkstatus_vote_free(ns);
    s = end;
  }
  return 0;
}
