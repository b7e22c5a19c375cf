/*
 * Writes votes and both consensus flavours from one description structure. dirdocs_consensus and
 * dirdocs_vote fill it with defaults that a test may change. dirdocs_unsigned joins the header,
 * relay entries and footer and runs the edit hook, and dirdocs_render then adds the signatures, so
 * they cover the edited text. The structure only points at the authorities, which must stay alive
 * and in place until rendering is done.
 */
#include "support/dirdocs/dirdocs_netstatus.h"

#include "support/dirdocs/dirdocs_text.h"

namespace {

constexpr const char *kClientProtocols =
    "Cons=1-2 Desc=1-2 DirCache=2 HSDir=2 HSIntro=4-5 HSRend=1-2 Link=4-5 "
    "Microdesc=1-2 Relay=2";
constexpr const char *kRequiredProtocols =
    "Cons=2 Desc=2 Link=4 Microdesc=2 Relay=2";

bool is_vote(const dirdocs_netstatus &d) {
  return d.kind == dirdocs_kind::vote;
}

// The ns consensus leaves the switch by break and shares the final return, so the function returns
// a form on every path.
dirdocs_form form_of(dirdocs_kind kind) {
  switch (kind) {
    case dirdocs_kind::vote:
      return dirdocs_form::vote;
    case dirdocs_kind::consensus_md:
      return dirdocs_form::consensus_md;
    case dirdocs_kind::consensus_ns:
      break;
  }
  return dirdocs_form::consensus_ns;
}

std::string join(const std::vector<std::string> &words) {
  std::string out;
  for (const std::string &w : words)
    out += (out.empty() ? "" : " ") + w;
  return out;
}

// An empty value drops the whole line, so a test removes an optional line by clearing its field.
std::string line_if(const char *keyword, const std::string &value) {
  return value.empty() ? "" : std::string(keyword) + " " + value + "\n";
}

// The address is written twice because the line has one place for a host name and one for an IP
// address.
std::string dir_source(const dirdocs_authority &a) {
  return "dir-source " + a.nickname + " " + a.keys->id_hex() + " " +
         a.address + " " + a.address + " " + std::to_string(a.dir_port) +
         " " + std::to_string(a.or_port) + "\n";
}

// The voters' lines: a consensus names each vote by a digest of its own.
std::string voter_lines(const dirdocs_netstatus &d) {
  std::string text;
  for (const dirdocs_authority *a : d.voters) {
    text += dir_source(*a) + "contact " + a->contact + "\n";
    // A vote carries its authority's certificate. In a consensus the digest is a hash of the
    // authority's identity digest and the valid-after time, so it differs between authorities and
    // is not the digest of a rendered vote.
    if (is_vote(d))
      text += a->certificate(d.valid_after);
    else
      text += "vote-digest " +
              dirdocs_hex(dirdocs_sha1(a->keys->id_digest() +
                                       dirdocs_iso(d.valid_after))) +
              "\n";
  }
  return text;
}

std::string header(const dirdocs_netstatus &d) {
  std::string text = "network-status-version 3";
  if (d.kind == dirdocs_kind::consensus_md)
    text += " microdesc";
  text += "\nvote-status " + std::string(is_vote(d) ? "vote" : "consensus") +
          "\n";
  if (is_vote(d)) {
    text += "consensus-methods " + d.consensus_methods + "\n";
    // Without a set time, a vote is published 300 seconds before it becomes valid: 1699999700 for
    // a valid-after of 1700000000.
    text += "published " +
            dirdocs_iso(d.published ? d.published : d.valid_after - 300) +
            "\n";
  } else {
    text += line_if("consensus-method", d.consensus_method);
  }
  text += "valid-after " + dirdocs_iso(d.valid_after) + "\n";
  // Both periods count from valid_after, so valid_seconds has to be the larger one for the
  // document to outlast its fresh time.
  text += "fresh-until " + dirdocs_iso(d.valid_after + d.fresh_seconds) + "\n";
  text += "valid-until " + dirdocs_iso(d.valid_after + d.valid_seconds) + "\n";
  text += "voting-delay " + std::to_string(d.vote_seconds) + " " +
          std::to_string(d.dist_seconds) + "\n";
  text += line_if("client-versions", d.client_versions);
  text += line_if("server-versions", d.server_versions);
  // Unlike the optional lines around it, this one is written even when the list is empty.
  text += "known-flags " + join(d.known_flags) + "\n";
  text += line_if("recommended-client-protocols",
                  d.recommended_client_protocols);
  text += line_if("recommended-relay-protocols", d.recommended_relay_protocols);
  text += line_if("required-client-protocols", d.required_client_protocols);
  text += line_if("required-relay-protocols", d.required_relay_protocols);
  text += line_if("params", d.params);
  text += line_if("shared-rand-previous-value", d.srv_previous);
  text += line_if("shared-rand-current-value", d.srv_current);
  // The extra text goes in unchanged between the header lines and the first dir-source line, so it
  // must bring its own newlines.
  return text + d.header_extra + voter_lines(d);
}

std::string footer(const dirdocs_netstatus &d) {
  std::string text = d.directory_footer ? "directory-footer\n" : "";
  return text + line_if("bandwidth-weights", d.bandwidth_weights);
}

std::string signature(const dirdocs_signer &s, const std::string &signed_text) {
  // Only the exact name sha256 selects SHA-256; other names, and the empty one, get SHA-1. An
  // empty name is also left out of the line.
  const std::string digest = s.algorithm == "sha256"
                                  ? dirdocs_sha256(signed_text)
                                  : dirdocs_sha1(signed_text);
  std::string line = "directory-signature ";
  if (!s.algorithm.empty())
    line += s.algorithm + " ";
  line += s.auth->keys->id_hex() + " " + s.auth->keys->sk_hex() + "\n";
  // A signer's own key replaces only the key that signs. The line still names the authority's
  // keys, so a test can produce a signature that does not match them.
  return line + signature_block(digest, s.key ? s.key : s.auth->keys->signing());
}

}  // namespace

dirdocs_netstatus dirdocs_consensus(
    dirdocs_kind kind, const std::vector<dirdocs_authority> &auths,
    std::vector<dirdocs_relay> relays, time_t valid_after) {
  dirdocs_netstatus d;
  d.kind = kind;
  d.valid_after = valid_after;
  d.known_flags = {"Authority", "BadExit", "Exit",   "Fast",  "Guard",
                   "HSDir",     "Running", "Stable", "V2Dir", "Valid"};
  d.recommended_client_protocols = kClientProtocols;
  d.recommended_relay_protocols = kClientProtocols;
  d.required_client_protocols = kRequiredProtocols;
  d.required_relay_protocols = kRequiredProtocols;
  for (const dirdocs_authority &a : auths) {
    // These are addresses of elements in the caller's vector, so growing that vector before
    // rendering would leave them dangling.
    d.voters.push_back(&a);
    // The microdescriptor flavour names sha256 in its signatures, while the ns flavour uses SHA-1
    // and names no algorithm.
    d.signers.push_back(
        {&a, kind == dirdocs_kind::consensus_md ? "sha256" : "", nullptr});
  }
  // The weights must be computed before the next line moves the relays away.
  d.bandwidth_weights = dirdocs_bandwidth_weights(relays);
  d.relays = std::move(relays);
  return d;
}

dirdocs_netstatus dirdocs_vote(const dirdocs_authority &auth,
                               std::vector<dirdocs_relay> relays,
                               time_t valid_after) {
  // Starts from an empty consensus to share its times and protocol lists, then replaces what
  // differs. The weights are cleared so that the footer leaves their line out.
  dirdocs_netstatus d = dirdocs_consensus(dirdocs_kind::vote, {}, {},
                                          valid_after);
  d.known_flags = {"Authority", "BadExit", "Exit",   "Fast",      "Guard",
                   "HSDir",     "MiddleOnly", "Running", "Stable",
                   "StaleDesc", "V2Dir",      "Valid"};
  d.bandwidth_weights.clear();
  d.voters = {&auth};
  d.signers = {{&auth, "", nullptr}};
  d.relays = std::move(relays);
  return d;
}

std::string dirdocs_unsigned(const dirdocs_netstatus &d) {
  std::string text = header(d);
  for (const dirdocs_relay &r : d.relays)
    text += dirdocs_entry(r, form_of(d.kind));
  text += footer(d);
  // The hook sees the complete text, footer included, and runs before any signature is made.
  if (d.edit)
    d.edit(&text);
  return text;
}

std::string dirdocs_render(const dirdocs_netstatus &d) {
  const std::string body = dirdocs_unsigned(d);
  // Every signature covers the text through the space after the first
  // "directory-signature".
  const std::string signed_text = body + "directory-signature ";
  std::string text = body;
  // Each signer signs the same signed_text, not the growing output, so adding or reordering
  // signers leaves the other signatures valid. With no signers the result is the unsigned body.
  for (const dirdocs_signer &s : d.signers)
    text += signature(s, signed_text);
  return text;
}
