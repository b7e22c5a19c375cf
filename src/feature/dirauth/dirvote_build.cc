// Our own vote: the entries of the relays in the router list, the header
// the round needs, the certificate, and a signature over all of it. The
// text is parsed back with the parser every other authority uses before
// it leaves this module.
#include "feature/dirauth/dirvote_build.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "core/or/versions/protover.h"
#include "feature/dirauth/bwauth.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/dirvote.h"
#include "feature/dirauth/dirvote_sybil.h"
#include "feature/dirauth/guardfraction.h"
#include "feature/dirauth/shared_random.h"
#include "feature/dirauth/shared_random_state.h"
#include "feature/dirauth/voteflag.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/signing.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/routerstatus_format.h"
#include "feature/nodelist/vekcert.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/router.h"
#include "lib/container/map.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/util_string.h"

// One relay of the vote, with what its entry is written from.
struct own_vote_entry_t {
  // The microdesc list hanging off vrs belongs to the entry, but no destructor frees it;
  // own_vote_free_ calls free_entry_lines for that. Copying an entry shares the list, so two
  // copies must not both be freed. The empty braces zero the record, so fields that build_entries
  // leaves alone read as 0.
  vote_routerstatus_t vrs{};
  std::string version;    // "" for none
  std::string protocols;  // "" for none
};

namespace {

// In seconds, measured from published_on. build_entries keeps a descriptor that is exactly 86400
// seconds old and drops it one second later.
constexpr time_t kMaxDescriptorAge = 86400;
// The longest "bandwidth-file-headers" argument a vote carries.
constexpr size_t kMaxBwFileHeadersLen = 1024;

// The next pointer is read before its node is freed. Resetting the list head to null makes a
// second call on the same entry find an empty list.
void free_entry_lines(own_vote_entry_t &e) {
  vote_microdesc_hash_t *h = e.vrs.microdesc;
  while (h) {
    vote_microdesc_hash_t *next = h->next;
    vek_free(h->microdesc_hash_line);
    vek_free(h);
    h = next;
  }
  e.vrs.microdesc = nullptr;
}

// "Vek <version>" and an optional " (r...)" of the platform line, or "".
std::string version_of_platform(const char *platform) {
  // A null platform, or one that does not start with "Vek ", gives the empty string, which later
  // reaches the entry formatter as a null version.
  if (!platform || strncmp(platform, "Vek ", 4))
    return "";
  // With "Vek 1.2.3 (r0a1b) on Linux", the first strcspn stops at the space after 1.2.3. The text
  // there starts with " (r", so the end moves on to the next space and the result is "Vek 1.2.3
  // (r0a1b)". Without the bracketed part, "Vek 1.2.3 on Linux" gives "Vek 1.2.3".
  const char *end = platform + 4 + strcspn(platform + 4, " \t\n");
  if (!strncmp(end, " (r", 3))
    end += 1 + strcspn(end + 1, " \t\n");
  return std::string(platform, size_t(end - platform));
}

// The descriptors to vote on: one per Ed25519 identity (the latest, then
// the smallest digest), in RSA-identity order. Descriptors sharing a key
// are found by sorting, not through a tree of copied keys, which cost a
// cache miss per level for every relay.
std::vector<routerinfo_t *> descriptors_to_vote_on() {
  // The pointers are borrowed from the router list and kept in its order; positions in this vector
  // are the indexes used by keyed and keep.
  std::vector<routerinfo_t *> all;
  for (routerinfo_t *ri :
       smartlist_items<routerinfo_t>(router_get_routerlist()->routers))
    all.push_back(ri);
  struct keyed {
    std::array<uint8_t, ED25519_PUBKEY_LEN> key;
    size_t at;  // in ALL
  };
  std::vector<keyed> with_key;
  for (size_t i = 0; i < all.size(); ++i) {
    // A descriptor without a signing-key certificate has no Ed25519 identity to share, so it stays
    // out of with_key and its keep flag stays true.
    if (const vek_cert_t *cert = all[i]->cache_info.signing_key_cert) {
      keyed k;
      memcpy(k.key.data(), cert->signing_key.pubkey, k.key.size());
      k.at = i;
      with_key.push_back(k);
    }
  }
  // Equal keys end up side by side, and the position as second criterion keeps each group in list
  // order, so the result does not depend on how std::sort places equal elements.
  std::sort(with_key.begin(), with_key.end(),
            [](const keyed &a, const keyed &b) {
              return a.key != b.key ? a.key < b.key : a.at < b.at;
            });
  // Strictly better means published later, or at the same second with the smaller digest. Two
  // descriptors equal in both do not beat each other, so the one earlier in the list stays.
  auto better = [](const routerinfo_t *a, const routerinfo_t *b) {
    if (a->cache_info.published_on != b->cache_info.published_on)
      return a->cache_info.published_on > b->cache_info.published_on;
    return memcmp(a->cache_info.signed_descriptor_digest,
                  b->cache_info.signed_descriptor_digest, DIGEST_LEN) < 0;
  };
  // Within a key, in list order, the first descriptor no later one beats.
  std::vector<bool> keep(all.size(), true);
  // Each pass handles one key, from first up to end, and leaves one keep flag of the group true.
  // Say a key is at positions 0, 3 and 5, published at 100, 200 and 150: 3 beats 0, so keep[0] is
  // cleared and best becomes 3; 5 does not beat 3, so keep[5] is cleared.
  for (size_t first = 0; first < with_key.size();) {
    size_t end = first + 1;
    while (end < with_key.size() && with_key[end].key == with_key[first].key)
      ++end;
    size_t best = with_key[first].at;
    for (size_t i = first + 1; i < end; ++i) {
      const size_t at = with_key[i].at;
      if (better(all[at], all[best])) {
        keep[best] = false;
        best = at;
      } else {
        keep[at] = false;
      }
    }
    first = end;
  }
  std::vector<routerinfo_t *> out;
  for (size_t i = 0; i < all.size(); ++i) {
    if (keep[i])
      out.push_back(all[i]);
  }
  // build_entries follows this order, so the relays of the vote ascend by RSA identity digest
  // whatever order the router list had.
  std::sort(out.begin(), out.end(), [](const routerinfo_t *a,
                                       const routerinfo_t *b) {
    return memcmp(a->cache_info.identity_digest, b->cache_info.identity_digest,
                  DIGEST_LEN) < 0;
  });
  return out;
}

// A relay set apart as a sybil keeps only the flags that warn about it.
void mark_sybil(routerstatus_t *rs) {
  // Without Running and Valid the entry gives no support to listing the relay, since relay_text
  // writes only relays that win both flags. Fields not named here keep their values.
  rs->is_authority = rs->is_exit = rs->is_stable = rs->is_fast = 0;
  rs->is_flagged_running = rs->is_named = rs->is_valid = 0;
  rs->is_possible_guard = rs->is_hs_dir = rs->is_v2_dir = 0;
  rs->is_sybil = 1;
}

// Refreshes the measured-bandwidth cache from the bandwidth file, or
// forgets it when no file is configured.
void refresh_measured_bandwidths(const or_options_t *options) {
  // The null arguments are there because no entries exist yet: this pass is for the cache, ahead
  // of the flag thresholds. apply_scanner_files reads the file again to fill the entries.
  if (options->V3BandwidthsFile)
    dirserv_read_measured_bandwidths(options->V3BandwidthsFile, nullptr,
                                     nullptr, nullptr);
  else if (dirserv_get_measured_bw_cache_size() > 0)
    dirserv_clear_measured_bw_cache();
}

// Fills the entries of the vote and the microdescriptors they name.
std::vector<own_vote_entry_t> build_entries(const or_options_t *options,
                                            time_t now,
                                            smartlist_t *microdescs) {
  // The steps before the loop build on each other: measured bandwidths and running states first,
  // then duplicates are dropped, sybils are looked for in what remains, measured relays are
  // counted, and the thresholds are computed with the sybils known. The flags set in the loop come
  // after all of these.
  const dirauth_options_t *d_options = dirauth_get_options();
  refresh_measured_bandwidths(options);
  for (routerinfo_t *ri :
       smartlist_items<routerinfo_t>(router_get_routerlist()->routers))
    dirserv_set_router_is_running(ri, now);
  std::vector<routerinfo_t *> ris = descriptors_to_vote_on();
  smartlist_t *ri_list = smartlist_new();
  for (routerinfo_t *ri : ris)
    smartlist_add(ri_list, ri);
  // This works on the list before the loop filters it, so a descriptor that is later skipped for
  // its age or its protocol list has still been part of the sybil search and the count of measured
  // relays.
  digestmap_t *sybils = dirvote_find_sybils(ri_list);
  dirserv_count_measured_bws(ri_list);
  dirserv_compute_performance_thresholds(sybils);
  smartlist_free(ri_list);
  const bool running_known = running_long_enough_to_decide_unreachable();
  std::vector<own_vote_entry_t> entries;
  for (routerinfo_t *ri : ris) {
    // A missing protocol list is accepted here and filled in below. One that is present but
    // invalid drops the relay from the vote, as does a descriptor that is too old.
    if ((ri->protocol_list && protover_list_is_invalid(ri->protocol_list)) ||
        ri->cache_info.published_on + kMaxDescriptorAge < now)
      continue;
    const node_t *node = node_get_by_id(ri->cache_info.identity_digest);
    if (!node)
      continue;
    own_vote_entry_t e;
    dirauth_set_routerstatus_from_routerinfo(
        &e.vrs.status, node, ri, now, d_options->AuthDirListBadExits,
        d_options->AuthDirListMiddleOnly);
    e.vrs.published_on = ri->cache_info.published_on;
    if (const vek_cert_t *cert = ri->cache_info.signing_key_cert) {
      // A relay without the certificate keeps a zeroed ed25519_id and has_ed25519_listing at 0.
      memcpy(e.vrs.ed25519_id, cert->signing_key.pubkey,
             sizeof(e.vrs.ed25519_id));
      e.vrs.has_ed25519_listing = 1;
    }
    // This has to follow the call that fills in the status, which could otherwise set the cleared
    // flags again.
    if (digestmap_get(sybils, ri->cache_info.identity_digest))
      mark_sybil(&e.vrs.status);
    // Clears what the status call may have set while this authority has not been up long enough to
    // judge. known_flags_line leaves Running out under the same test.
    if (!running_known)
      e.vrs.status.is_flagged_running = 0;
    e.version = version_of_platform(ri->platform);
    // A relay's own protocol list is quoted as it stands. Otherwise the list is derived from the
    // version, and it stays empty when that yields nothing.
    if (ri->protocol_list) {
      e.protocols = ri->protocol_list;
    } else {
      const char *computed = protover_compute_for_old_vek(
          e.version.empty() ? nullptr : e.version.c_str());
      e.protocols = computed ? computed : "";
    }
    // Besides returning the entry's own "m" lines, this call appends the microdescriptors they
    // name to the shared list that the caller hands to the cache.
    e.vrs.microdesc =
        dirvote_format_all_microdesc_vote_lines(ri, now, microdescs);
    entries.push_back(std::move(e));
  }
  digestmap_free(sybils, nullptr);
  return entries;
}

// What the scanner files give the vote: the bandwidth-file lines of the
// header ("" without a file).
std::string apply_scanner_files(const or_options_t *options,
                                std::vector<own_vote_entry_t> *entries) {
  // The list holds addresses inside the entries vector, so no entry may be added or removed until
  // the list is freed. It is freed without its elements, which the vector owns.
  smartlist_t *list = smartlist_new();
  for (own_vote_entry_t &e : *entries)
    smartlist_add(list, &e.vrs);
  if (options->GuardfractionFile)
    dirserv_read_guardfraction_file(options->GuardfractionFile, list);
  std::string lines;
  if (options->V3BandwidthsFile) {
    smartlist_t *headers = smartlist_new();
    // Starts as zeros so that an unfilled digest can be recognised: if it is still all zero after
    // the read, the digest line is left out.
    uint8_t digest[DIGEST256_LEN] = {};
    dirserv_read_measured_bandwidths(options->V3BandwidthsFile, list, headers,
                                     digest);
    char *joined = smartlist_join_strings(headers, " ", 0, nullptr);
    lines = "bandwidth-file-headers ";
    // Headers over either limit are dropped as a whole, not cut, and the line then has the keyword
    // and no argument. Exactly 1024 characters still fit.
    if (smartlist_len(headers) > MAX_BW_FILE_HEADER_COUNT_IN_VOTE ||
        strlen(joined) > kMaxBwFileHeadersLen)
      log_warn(LD_BUG, "The bandwidth file's headers do not fit the vote.");
    else
      lines += joined;
    lines += "\n";
    vek_free(joined);
    smartlist_free_all(headers);
    if (!fast_mem_is_zero(reinterpret_cast<const char *>(digest),
                          sizeof(digest))) {
      char b64[BASE64_DIGEST256_LEN + 1];
      digest256_to_base64(b64, reinterpret_cast<const char *>(digest));
      lines += std::string("bandwidth-file-digest sha256=") + b64 + "\n";
    }
  } else if (dirserv_get_measured_bw_cache_size() > 0) {
    dirserv_clear_measured_bw_cache();
  }
  smartlist_free(list);
  return lines;
}

// Naming a flag here makes this vote one of the voters on it, because collect_flags takes the base
// for the majority from known-flags. Running, BadExit and MiddleOnly are therefore named only
// while this authority judges them; otherwise its silence would count as a no.
std::string known_flags_line(const dirauth_options_t *d_options) {
  std::vector<std::string> flags = {"Authority", "Exit",   "Fast",
                                    "Guard",     "HSDir",  "Stable",
                                    "StaleDesc", "Sybil",  "V2Dir",
                                    "Valid"};
  if (running_long_enough_to_decide_unreachable())
    flags.push_back("Running");
  if (d_options->AuthDirListBadExits)
    flags.push_back("BadExit");
  if (d_options->AuthDirListMiddleOnly)
    flags.push_back("MiddleOnly");
  // The conditional flags were appended at the end and have to be moved into place: BadExit, for
  // one, belongs between Authority and Exit.
  std::sort(flags.begin(), flags.end());
  std::string out;
  for (const std::string &f : flags)
    out += (out.empty() ? "" : " ") + f;
  return out;
}

// The words of ConsensusParams and our AuthDirMaxServersPerAddr, sorted;
// "" without ConsensusParams.
std::string params_line(const dirauth_options_t *d_options) {
  // The server limit is not published on its own: without ConsensusParams it is left out too.
  if (!d_options->ConsensusParams)
    return "";
  smartlist_t *words = smartlist_new();
  // Several ConsensusParams lines merge into one list of words. Lines "b=2" and "a=1" with a
  // server limit of 2 give "AuthDirMaxServersPerAddr=2 a=1 b=2", as upper case sorts before lower
  // case.
  for (const config_line_t *ln = d_options->ConsensusParams; ln; ln = ln->next)
    smartlist_split_string(words, ln->value, nullptr, SPLIT_DROP_EMPTY, 0);
  smartlist_add_asprintf(words, "AuthDirMaxServersPerAddr=%d",
                         d_options->AuthDirMaxServersPerAddr);
  smartlist_sort_strings(words);
  char *joined = smartlist_join_strings(words, " ", 0, nullptr);
  std::string out = joined;
  vek_free(joined);
  smartlist_free_all(words);
  return out;
}

std::string versions_line(const char *keyword, const config_line_t *lines) {
  char *list = format_recommended_version_list(lines, 0);
  std::string out = std::string(keyword) + " " + list + "\n";
  vek_free(list);
  return out;
}

// The vote's voting interval start, as every authority derives it.
time_t vote_valid_after(const or_options_t *options, time_t now) {
  // With a live consensus the interval is that document's freshness span: valid-after 12:00 and
  // fresh-until 13:00 give 3600 seconds, so at 12:50 with an offset of 0 the next start is 13:00.
  // Without one, the configured initial interval is used.
  const networkstatus_t *consensus = networkstatus_get_live_consensus(now);
  const int interval =
      consensus ? int(consensus->fresh_until - consensus->valid_after)
                : options->TestingV3AuthInitialVotingInterval;
  const time_t va = voting_sched_get_start_of_interval_after(
      now, interval, options->TestingV3AuthVotingStartOffset);
  log_notice(LD_DIR,
             "Choosing valid-after time in vote as %s: consensus_set=%d, "
             "last_interval=%d",
             iso_time_string(va).c_str(), consensus ? 1 : 0, interval);
  return va;
}

// Everything from "network-status-version" to "dir-source", exclusive;
// BWFILE_LINES follow "params".
std::string header_text(const or_options_t *options, time_t now,
                        const std::string &bwfile_lines) {
  const dirauth_options_t *d_options = dirauth_get_options();
  // Delays and interval counts of zero or below stop the program here; the times written below
  // rely on positive values.
  vek_assert(options->V3AuthVoteDelay > 0 && options->V3AuthDistDelay > 0);
  vek_assert(options->V3AuthNIntervalsValid > 0);
  const time_t va = vote_valid_after(options, now);
  std::string t = "network-status-version 3\nvote-status vote\n";
  t += "consensus-methods " +
       make_consensus_method_list(kMinSupportedMethod, kMaxSupportedMethod,
                                  " ") +
       "\n";
  t += "published " + iso_time_string(now) + "\n";
  t += "valid-after " + iso_time_string(va) + "\n";
  t += "fresh-until " + iso_time_string(va + options->V3AuthVotingInterval) +
       "\n";
  // With valid-after at 13:00, an interval of 3600 and three valid intervals, fresh-until is 14:00
  // and valid-until is 16:00. The cast makes the multiplication use the width of time_t.
  t += "valid-until " +
       iso_time_string(va + options->V3AuthNIntervalsValid *
                                time_t(options->V3AuthVotingInterval)) +
       "\n";
  t += "voting-delay " + std::to_string(options->V3AuthVoteDelay) + " " +
       std::to_string(options->V3AuthDistDelay) + "\n";
  if (d_options->VersioningAuthoritativeDirectory) {
    t += versions_line("client-versions", d_options->RecommendedClientVersions);
    t += versions_line("server-versions", d_options->RecommendedServerVersions);
  }
  // An authority must not demand protocols that its own build lacks, so both required lists are
  // checked against what this program supports before they are written.
  vek_assert(protover_all_supported(protover_get_required_relay_protocols(),
                                    nullptr));
  vek_assert(protover_all_supported(protover_get_required_client_protocols(),
                                    nullptr));
  t += std::string("recommended-relay-protocols ") +
       protover_get_recommended_relay_protocols() + "\n";
  t += std::string("recommended-client-protocols ") +
       protover_get_recommended_client_protocols() + "\n";
  t += std::string("required-relay-protocols ") +
       protover_get_required_relay_protocols() + "\n";
  t += std::string("required-client-protocols ") +
       protover_get_required_client_protocols() + "\n";
  t += "known-flags " + known_flags_line(d_options) + "\n";
  // build_entries runs the threshold computation, so it has to be called before this header is
  // written.
  char *thresholds = dirserv_get_flag_thresholds_line();
  t += std::string("flag-thresholds ") + thresholds + "\n";
  vek_free(thresholds);
  t += "params " + params_line(d_options) + "\n";
  t += bwfile_lines;
  return t;
}

// The "dir-source" and "contact" lines, or "" when our address is unknown.
std::string voter_text(const or_options_t *options,
                       const authority_cert_t *cert) {
  vek_addr_t addr;
  char *hostname = nullptr;
  // A failed lookup gives the empty string, which makes dirserv_generate_networkstatus_vote_obj
  // give up before it builds anything.
  if (!find_my_address(options, AF_INET, LOG_WARN, &addr, nullptr,
                       &hostname)) {
    log_warn(LD_NET, "Couldn't resolve my hostname");
    return "";
  }
  char addrbuf[VEK_ADDR_BUF_LEN];
  vek_addr_to_str(addrbuf, &addr, sizeof(addrbuf), 0);
  const std::string address = addrbuf;
  // A resolved name without a dot, such as "localhost", is of no use to other hosts, so the
  // address takes its place. The name is copied before its buffer is freed.
  const std::string host =
      hostname && strchr(hostname, '.') ? hostname : address;
  vek_free(hostname);
  if (address.empty())
    return "";
  std::string t =
      "dir-source " + std::string(options->Nickname) + " " +
      hex_str(cert->cache_info.identity_digest, DIGEST_LEN) + " " + host + " " +
      address + " " + std::to_string(routerconf_find_dir_port(options, 0)) +
      " " + std::to_string(routerconf_find_or_port(options, AF_INET)) + "\n";
  t += std::string("contact ") +
       (options->ContactInfo ? options->ContactInfo : "(none)") + "\n";
  if (sr_state_is_initialized()) {
    char *sr_lines = sr_get_string_for_vote();
    t += sr_lines;
    vek_str_wipe_and_free(sr_lines);
  }
  // The legacy line needs both the option and a loaded legacy certificate. If the key's digest
  // cannot be computed, the line is dropped and the vote goes on without it.
  if (options->V3AuthUseLegacyKey && get_my_v3_legacy_cert()) {
    char legacy[DIGEST_LEN];
    if (crypto_pk_get_digest(get_my_v3_legacy_cert()->identity_key, legacy) <
        0)
      log_warn(LD_BUG, "Unable to compute digest of legacy v3 identity key");
    else
      t += "legacy-dir-key " + std::string(hex_str(legacy, DIGEST_LEN)) + "\n";
  }
  return t;
}

// Appends the signature section to TEXT; false (logged) on failure.
bool sign_vote(std::string *text, crypto_pk_t *key,
               const authority_cert_t *cert) {
  // On failure TEXT may already hold part of the signature section, so the caller has to discard
  // it, as format_networkstatus_vote does.
  char sk_digest[DIGEST_LEN];
  if (crypto_pk_get_digest(key, sk_digest) < 0) {
    log_warn(LD_BUG, "Unable to get fingerprint for signing key");
    return false;
  }
  *text += "directory-footer\ndirectory-signature ";
  // The digest is taken at exactly this point: it covers everything up to and including
  // "directory-signature " with its trailing space, and none of the fingerprints or signature that
  // follow. A verifier has to hash the same range, so moving either append would break the
  // signature.
  char digest[DIGEST_LEN];
  crypto_digest(digest, text->data(), text->size());
  // hex_str's buffer is shared: one call per statement.
  *text += hex_str(cert->cache_info.identity_digest, DIGEST_LEN);
  *text += ' ';
  *text += hex_str(sk_digest, DIGEST_LEN);
  *text += '\n';
  char *sig = router_get_dirobj_signature(digest, DIGEST_LEN, key);
  if (!sig) {
    log_warn(LD_BUG, "Unable to sign networkstatus vote.");
    return false;
  }
  *text += sig;
  vek_free(sig);
  return true;
}

}  // namespace

// What the vote says, gathered before it is written: the header (with the
// scanner's file lines), the voter's lines, the certificate and one entry
// per relay.
struct own_vote_t {
  // Filled last, because it carries the bandwidth-file lines that are known only once the entries
  // exist.
  std::string header;
  std::string voter;
  const authority_cert_t *cert;  // borrowed; outlives the object
  std::vector<own_vote_entry_t> entries;
};

own_vote_t *dirserv_generate_networkstatus_vote_obj(
    const or_options_t *options, crypto_pk_t *key,
    const authority_cert_t *cert, time_t now) {
  vek_assert(key && cert);
  // Checked first, since an unknown address ends the attempt while there is nothing to free yet.
  std::string voter = voter_text(options, cert);
  if (voter.empty())
    return nullptr;
  auto *vote = new own_vote_t{"", std::move(voter), cert, {}};
  smartlist_t *microdescs = smartlist_new();
  vote->entries = build_entries(options, now, microdescs);
  // The microdescriptors named by the "m" lines go into the cache. Both lists are then freed
  // without their elements.
  smartlist_t *added = microdescs_add_list_to_cache(
      get_microdesc_cache(), microdescs, SAVED_NOWHERE, 1);
  smartlist_free(added);
  smartlist_free(microdescs);
  // This runs after the entries exist, because it fills them from the scanner files, and before
  // the header, which embeds the lines it returns.
  const std::string bwfile_lines =
      apply_scanner_files(options, &vote->entries);
  vote->header = header_text(options, now, bwfile_lines);
  return vote;
}

void own_vote_free_(own_vote_t *vote) {
  if (!vote)
    return;
  // The "m" lines are freed before the vector that leads to them. The certificate is borrowed and
  // is left alone.
  for (own_vote_entry_t &e : vote->entries)
    free_entry_lines(e);
  delete vote;
}

char *format_networkstatus_vote(crypto_pk_t *key, own_vote_t *vote) {
  vek_assert(key && vote);
  // The parts are joined in the order header, voter, certificate, relays. The signature is added
  // last, since it covers them all.
  std::string text = vote->header + vote->voter;
  text += vote->cert->cache_info.signed_descriptor_body;
  for (own_vote_entry_t &e : vote->entries) {
    // Empty strings become null, so a missing version or protocol list is passed on as absent and
    // not as an empty value.
    char *lines = routerstatus_format_entry(
        &e.vrs.status, e.version.empty() ? nullptr : e.version.c_str(),
        e.protocols.empty() ? nullptr : e.protocols.c_str(), RS_FORMAT_VOTE,
        &e.vrs, -1);
    // If the entry could not be formatted, its "m" lines are skipped too; otherwise they would
    // follow the previous relay's entry and be read as part of it.
    if (lines) {
      text += lines;
      for (const vote_microdesc_hash_t *h = e.vrs.microdesc; h; h = h->next)
        text += h->microdesc_hash_line;
    }
    vek_free(lines);
  }
  if (!sign_vote(&text, key, vote->cert))
    return nullptr;
  // The complete text, signature included, has to get through the parser. The parsed object serves
  // as a check and is freed; the caller gets its own copy of the text.
  networkstatus_t *back = networkstatus_parse_vote_from_string(
      text.data(), text.size(), nullptr, NS_TYPE_VOTE);
  if (!back) {
    log_err(LD_BUG, "Generated a networkstatus %s we couldn't parse: <<%s>>",
            "vote", text.c_str());
    return nullptr;
  }
  networkstatus_vote_free(back);
  return vek_strdup(text.c_str());
}
