/*
 * Makes seeded relay models and writes them as microdescriptors and as vote or consensus entries.
 * dirdocs_make_relays draws its random fields from one generator and sorts the result. The
 * renderers keep no state and read only the model they are given, so a changed field shows at the
 * next call. The "m" line of an entry hashes the same text that dirdocs_microdesc returns, which
 * keeps entry and microdescriptor in step unless a digest override is set.
 */
#include "support/dirdocs/dirdocs_relay.h"

#include <algorithm>

#include "support/dirdocs/dirdocs_text.h"

namespace {

constexpr const char *kRelayProtocols =
    "Cons=1-2 Desc=1-2 DirCache=2 HSDir=2 HSIntro=4-5 HSRend=1-2 Link=1-5 "
    "LinkAuth=1,3 Microdesc=1-2 Relay=1-3";

// The publication time fills two words, so the line has nine words with the descriptor digest and
// eight without it.
std::string r_line(const dirdocs_relay &r, dirdocs_form form) {
  std::string line = "r " + r.nickname + " " + dirdocs_b64(r.identity) + " ";
  if (form != dirdocs_form::consensus_md)
    line += dirdocs_b64(r.descriptor_digest) + " ";
  return line + dirdocs_iso(r.published) + " " + r.ipv4 + " " +
         std::to_string(r.or_port) + " " + std::to_string(r.dir_port) + "\n";
}

std::string w_line(const dirdocs_relay &r, dirdocs_form form) {
  std::string line = "w Bandwidth=" + std::to_string(r.bandwidth_kb);
  // A negative value means no measurement; 0 is a measurement and is written.
  if (form == dirdocs_form::vote && r.measured_kb >= 0)
    line += " Measured=" + std::to_string(r.measured_kb);
  if (form != dirdocs_form::vote && r.unmeasured)
    line += " Unmeasured=1";
  return line + "\n";
}

std::string s_line(const dirdocs_relay &r) {
  std::string line = "s";
  for (const std::string &f : r.flags)
    line += " " + f;
  return line + "\n";
}

}  // namespace

std::vector<dirdocs_relay> dirdocs_make_relays(size_t count, uint64_t seed,
                                               time_t now) {
  // Each relay takes its draws from this one stream in a fixed order, so adding, dropping or
  // moving a draw changes what the same seed gives for the relays after it too.
  dirdocs_rng rng(seed);
  std::vector<dirdocs_relay> relays(count);
  for (size_t i = 0; i < count; ++i) {
    dirdocs_relay &r = relays[i];
    r.nickname = "relay" + std::to_string(i);
    r.identity = rng.bytes(20);
    r.descriptor_digest = rng.bytes(20);
    r.published = now - 3600 - time_t(rng.below(600));
    r.ipv4 = "127.0." + std::to_string(1 + i / 250) + "." +
             std::to_string(1 + i % 250);
    r.or_port = uint16_t(9000 + i % 1000);
    r.dir_port = i % 2 ? 0 : uint16_t(9500 + i % 400);
    // Relay 5 gets "[fd00::6]:9005". The modulus keeps the last group to four digits, the most an
    // IPv6 group can hold.
    if (i % 5 == 0)
      r.ipv6_orport = "[fd00::" + std::to_string(i % 9000 + 1) + "]:" +
                      std::to_string(r.or_port);
    // Four in ten exits only, four guards only, one both, one neither:
    // exits and guards each carry at least a third of the bandwidth.
    const size_t kind = i % 10;
    const bool exit = kind < 4 || kind == 8, guard = (kind >= 4 && kind < 9);
    // The flags are pushed in alphabetical order because the "s" line keeps the order of the
    // vector.
    if (exit)
      r.flags.push_back("Exit");
    r.flags.push_back("Fast");
    if (guard)
      r.flags.push_back("Guard");
    r.flags.insert(r.flags.end(), {"Running", "Stable", "V2Dir", "Valid"});
    r.protocols = kRelayProtocols;
    r.bandwidth_kb = uint32_t(1000 + rng.below(100));
    if (exit)
      r.exit_summary = "accept 80,443";
    r.ed25519_id = rng.bytes(32);
    r.ntor_key = rng.bytes(32);
    if (exit)
      r.md_policy = "accept 80,443";
  }
  // std::string compares bytes as unsigned values, so this is the order of the raw identities; the
  // numbers in the nicknames end up out of order.
  std::sort(relays.begin(), relays.end(),
            [](const dirdocs_relay &a, const dirdocs_relay &b) {
              return a.identity < b.identity;
            });
  return relays;
}

std::string dirdocs_microdesc(const dirdocs_relay &r) {
  std::string text = "onion-key\n" + r.onion_key_pem;
  text += "ntor-onion-key " + dirdocs_b64(r.ntor_key) + "\n";
  if (!r.ipv6_orport.empty())
    text += "a " + r.ipv6_orport + "\n";
  if (!r.family.empty())
    text += "family " + r.family + "\n";
  if (!r.md_policy.empty())
    text += "p " + r.md_policy + "\n";
  if (!r.ed25519_id.empty())
    text += "id ed25519 " + dirdocs_b64(r.ed25519_id) + "\n";
  return text + r.md_extra;
}

std::string dirdocs_microdesc_digest(const dirdocs_relay &r) {
  if (!r.md_digest_override.empty())
    return r.md_digest_override;
  return dirdocs_sha256(dirdocs_microdesc(r));
}

std::string dirdocs_microdescs(const std::vector<dirdocs_relay> &relays) {
  std::string text;
  for (const dirdocs_relay &r : relays)
    text += dirdocs_microdesc(r);
  return text;
}

std::string dirdocs_entry(const dirdocs_relay &r, dirdocs_form form) {
  std::string text = r_line(r, form);
  if (!r.ipv6_orport.empty())
    text += "a " + r.ipv6_orport + "\n";
  if (form == dirdocs_form::consensus_md)
    text += "m " + dirdocs_b64(dirdocs_microdesc_digest(r)) + "\n";
  text += s_line(r);
  if (!r.version.empty())
    text += "v " + r.version + "\n";
  text += "pr " + r.protocols + "\n";
  if (r.has_bandwidth)
    text += w_line(r, form);
  // In the microdescriptor flavour the policy stands in the microdescriptor's own "p" line
  // instead.
  if (form != dirdocs_form::consensus_md && !r.exit_summary.empty())
    text += "p " + r.exit_summary + "\n";
  if (form == dirdocs_form::vote) {
    text += "id ed25519 " +
            (r.ed25519_id.empty() ? "none" : dirdocs_b64(r.ed25519_id)) + "\n";
    if (!r.stats.empty())
      text += "stats " + r.stats + "\n";
    text += "m " + r.md_methods + " sha256=" +
            dirdocs_b64(dirdocs_microdesc_digest(r)) + "\n";
  }
  return text + r.entry_extra;
}
