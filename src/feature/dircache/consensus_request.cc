/*
 * Turns a consensus URL and its request head into a consensus_request_t, and tests a list of
 * wanted signers against a list of signatories. The URL is eaten from the front through one
 * shrinking view: the fixed prefix, an optional flavour, an optional required diff digest, and
 * whatever is left becomes the wanted signer list. The header's digests are read only when the URL
 * named no diff base. Nothing is kept between calls, but want_fps points into the URL text, so
 * that text must outlive the parsed request.
 */
#include "feature/dircache/consensus_request.h"

#include <strings.h>

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "core/proto/http_parse.h"
#include "feature/nodelist/consensus_flavor.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

constexpr std::string_view consensus_prefix =
    "/vek/status-vote/current/consensus";

// Decodes a 64-character hexadecimal digest; false otherwise.
bool decode_consensus_digest(std::string_view hex, consensus_digest_t *out) {
  return hex.size() == 2 * DIGEST256_LEN &&
         base16_decode(out->data(), out->size(), hex.data(), hex.size()) ==
             int(DIGEST256_LEN);
}

// The text of S up to the first "/" (all of it without one); S moves past
// the "/".
std::string_view take_path_item(std::string_view &s) {
  size_t slash = s.find('/');
  std::string_view item = s.substr(0, slash);
  s = slash == std::string_view::npos ? std::string_view{}
                                      : s.substr(slash + 1);
  return item;
}

// The digests of the "X-Or-Diff-From-Consensus" value, in order; the ones
// that do not decode are counted and dropped.
void parse_diff_from_header(const char *headers,
                            std::vector<consensus_digest_t> *out) {
  char *value = http_get_header(headers, "X-Or-Diff-From-Consensus: ");
  if (!value)
    return;
  int n_bad = 0;
  std::string_view rest(value);
  // Each round strips leading blanks, cuts one item and leaves its separator for the next round,
  // so runs of blanks and trailing blanks never count as invalid digests.
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos)
      break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t");
    std::string_view item = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{}
                                         : rest.substr(end);
    consensus_digest_t d;
    if (decode_consensus_digest(item, &d))
      out->push_back(d);
    else
      ++n_bad;
  }
  if (n_bad) {
    log_fn(get_protocol_warning_severity_level(), LD_DIR,
           "X-Or-Diff-From-Consensus header contained %d invalid digests; "
           "ignoring them.",
           n_bad);
  }
  // The items are views into this string, so it is freed only after the loop; the decoded digests
  // in OUT are copies.
  vek_free(value);
}

}  // namespace

int parse_consensus_request(const char *url, const char *headers,
                            consensus_request_t *out) {
  *out = consensus_request_t{};
  std::string_view rest(url);
  if (!rest.starts_with(consensus_prefix))
    return -1;
  rest.remove_prefix(consensus_prefix.size());
  // With "-F/A+B" the flavour name is "F" and "A+B" stays in the view. A name whose lookup is
  // negative falls back to FLAV_NS instead of failing the request.
  if (rest.starts_with("-")) {
    rest.remove_prefix(1);
    std::string flavor_name(take_path_item(rest));
    int flavor = networkstatus_parse_flavor_name(flavor_name.c_str());
    out->flavor = flavor < 0 ? FLAV_NS : flavor;
  } else if (rest.starts_with("/")) {
    rest.remove_prefix(1);
  }
  if (rest.starts_with("diff/")) {
    rest.remove_prefix(5);
    consensus_digest_t d;
    if (!decode_consensus_digest(take_path_item(rest), &d)) {
      log_fn(get_protocol_warning_severity_level(), LD_DIR,
             "URL contained an invalid consensus diff digest; rejecting.");
      return -1;
    }
    out->diff_required = true;
    out->diff_from.push_back(d);
  }
  out->want_fps = rest;
  // A base named in the URL stands alone: adding the header's digests would let a diff from some
  // other base satisfy the request.
  if (!out->diff_required && headers)
    parse_diff_from_header(headers, &out->diff_from);
  return 0;
}

bool client_likes_consensus_signers(std::string_view want_fps,
                                    const smartlist_t *signatories) {
  int n_wanted = 0;
  int n_found = 0;
  while (!want_fps.empty()) {
    size_t plus = want_fps.find('+');
    std::string_view prefix = want_fps.substr(0, plus);
    want_fps = plus == std::string_view::npos ? std::string_view{}
                                              : want_fps.substr(plus + 1);
    if (prefix.empty())
      continue;
    ++n_wanted;
    for (const char *signer : smartlist_items<const char>(signatories)) {
      // The prefix is a slice without a terminator of its own, so its size bounds the comparison;
      // a signer shorter than the prefix cannot match.
      if (strlen(signer) >= prefix.size() &&
          !strncasecmp(signer, prefix.data(), prefix.size())) {
        ++n_found;
        break;
      }
    }
  }
  // A strict majority: 5 wanted need 3 found, 4 also need 3, and 1 needs 1. Empty items are not
  // counted, so a list of bare "+" passes like an empty one, while a repeated prefix counts each
  // time.
  return n_wanted == 0 || n_found >= n_wanted / 2 + 1;
}
