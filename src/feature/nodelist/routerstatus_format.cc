// Writing one consensus entry in each of its forms.
#include "feature/nodelist/routerstatus_format.h"

#include <cstring>
#include <string>
#include <utility>

#include "core/or/policy/exit_policy.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/string/printf.h"

namespace {

// Longer version texts are left out rather than cut.
constexpr size_t kMaxVersionLen = 120;

// Zero counts as a declared time; only negative values fall through to the vote entry's time. The
// final -1 tells append_r_line that no time is known.
time_t publication_time(const vote_routerstatus_t *vrs, time_t declared) {
  if (declared >= 0)
    return declared;
  if (vrs)
    return vrs->published_on;
  return -1;
}

// Writes the "r" line and, for a relay with an IPv6 address, the "a" line after it. The order of
// the fields is fixed, since readers tell them apart by position.
void append_r_line(std::string *out, const routerstatus_t *rs,
                   routerstatus_format_type_t format, time_t published) {
  char identity[BASE64_DIGEST_LEN + 1];
  digest_to_base64(identity, rs->identity_digest);
  std::string digest;
  // The digest carries its own trailing space, so leaving it out for the microdescriptor form does
  // not leave two spaces in the line. Otherwise only the first 20 bytes of descriptor_digest, the
  // SHA-1, are encoded.
  if (format != RS_FORMAT_CONSENSUS_MICRODESC) {
    char d64[BASE64_DIGEST_LEN + 1];
    digest_to_base64(d64, rs->descriptor_digest);
    digest = std::string(d64) + " ";
  }
  // The preset text stands when the time is negative, so the date and time fields are present in
  // every "r" line.
  char when[ISO_TIME_LEN + 1] = "2038-01-01 00:00:00";
  if (published >= 0)
    format_iso_time(when, published);
  char *line = nullptr;
  vek_asprintf(&line, "r %s %s %s%s %s %u %u\n", rs->nickname, identity,
               digest.c_str(), when, fmt_addr_impl(&rs->ipv4_addr, 0),
               unsigned(rs->ipv4_orport), unsigned(rs->ipv4_dirport));
  *out += line;
  vek_free(line);
  if (!vek_addr_is_null(&rs->ipv6_addr))
    *out += std::string("a ") + fmt_addrport(&rs->ipv6_addr, rs->ipv6_orport) +
            "\n";
}

// The "s" line is written even when no flag is set, as a bare "s". The "v" and "pr" lines depend
// on their texts being given.
void append_s_v_pr_lines(std::string *out, const routerstatus_t *rs,
                         const char *version, const char *protocols) {
  // In alphabetical order, as parsers expect.
  const std::pair<const char *, bool> flags[] = {
      {"Authority", rs->is_authority},   {"BadExit", rs->is_bad_exit},
      {"Exit", rs->is_exit},             {"Fast", rs->is_fast},
      {"Guard", rs->is_possible_guard},  {"HSDir", rs->is_hs_dir},
      {"MiddleOnly", rs->is_middle_only}, {"Running", rs->is_flagged_running},
      {"Stable", rs->is_stable},         {"StaleDesc", rs->is_staledesc},
      {"Sybil", rs->is_sybil},           {"V2Dir", rs->is_v2_dir},
      {"Valid", rs->is_valid},
  };
  *out += "s";
  for (const auto &[name, set] : flags) {
    if (set)
      *out += std::string(" ") + name;
  }
  *out += "\n";
  // A version of exactly 120 characters is still written; one of 121 drops the whole "v" line.
  if (version && strlen(version) <= kMaxVersionLen)
    *out += std::string("v ") + version + "\n";
  if (protocols)
    *out += std::string("pr ") + protocols + "\n";
}

// The descriptor a vote or controller entry is written from; null when
// unknown (a vote then cannot be written: logged).
const routerinfo_t *entry_descriptor(const routerstatus_t *rs,
                                     routerstatus_format_type_t format) {
  // The lookup is by relay identity, so it may find a different descriptor from the one the entry
  // names. The controller form accepts that, and accepts null; a vote goes on to compare digests.
  const routerinfo_t *desc = router_get_by_id_digest(rs->identity_digest);
  if (format == RS_FORMAT_CONTROL)
    return desc;
  if (!desc) {
    log_warn(LD_BUG, "Cannot get any descriptor for %s (wanted descriptor %s).",
             base16_string(rs->identity_digest, DIGEST_LEN).c_str(),
             base16_string(rs->descriptor_digest, DIGEST_LEN).c_str());
    return nullptr;
  }
  // A vote must describe the very descriptor it names. Only 20 bytes are compared because both
  // digests are SHA-1 here. The mismatch is logged with both digests before the assertion stops
  // the process.
  if (memcmp(desc->cache_info.signed_descriptor_digest, rs->descriptor_digest,
             DIGEST_LEN)) {
    log_err(LD_BUG, "descriptor digest in routerlist does not match the one "
                    "in routerstatus: %s vs %s (router %s)\n",
            base16_string(desc->cache_info.signed_descriptor_digest,
                          DIGEST_LEN)
                .c_str(),
            base16_string(rs->descriptor_digest, DIGEST_LEN).c_str(),
            base16_string(rs->identity_digest, DIGEST_LEN).c_str());
    vek_assert_unreached();
  }
  return desc;
}

// Only the controller form uses the entry's own bandwidth, and only if it has one. Otherwise the
// descriptor's capped figure is divided by 1000, rounding down: 2500999 gives 2500.
void append_w_line(std::string *out, const routerstatus_t *rs,
                   routerstatus_format_type_t format,
                   const vote_routerstatus_t *vrs, const routerinfo_t *desc) {
  // A controller entry with neither source has no known bandwidth.
  uint32_t kb = 0;
  if (format == RS_FORMAT_CONTROL && rs->has_bandwidth)
    kb = rs->bandwidth_kb;
  else if (desc)
    kb = router_get_advertised_bandwidth_capped(desc) / 1000;
  *out += "w Bandwidth=" + std::to_string(int(kb));
  // The measured value is added beside the advertised one and does not replace it. A vote for an
  // ordinary relay may read "w Bandwidth=2500 Measured=740 GuardFraction=60"; for an authority the
  // middle key is "MeasuredButAuthority".
  if (format == RS_FORMAT_VOTE && vrs && vrs->has_measured_bw) {
    *out += rs->is_authority ? " MeasuredButAuthority=" : " Measured=";
    *out += std::to_string(vrs->measured_bw_kb);
  }
  if (format == RS_FORMAT_VOTE && rs->has_guardfraction)
    *out += " GuardFraction=" + std::to_string(int(rs->guardfraction_percentage));
  *out += "\n";
}

void append_p_line(std::string *out, const routerinfo_t *desc) {
  // A descriptor without a policy line accepts nothing.
  smartlist_t *none = smartlist_new();
  // The summary covers IPv4 only. It is a new string, released below together with the stand-by
  // empty list.
  char *summary =
      policy_summarize(desc->exit_policy ? desc->exit_policy : none, AF_INET);
  *out += std::string("p ") + summary + "\n";
  vek_free(summary);
  smartlist_free(none);
}

// The "id" line is written even for a relay without an Ed25519 identity, with "none" in place of
// the key.
void append_vote_lines(std::string *out, const vote_routerstatus_t *vrs) {
  static const uint8_t zero[sizeof(vrs->ed25519_id)] = {};
  if (!memcmp(vrs->ed25519_id, zero, sizeof(zero))) {
    *out += "id ed25519 none\n";
  } else {
    char ed64[BASE64_DIGEST256_LEN + 1];
    digest256_to_base64(ed64, reinterpret_cast<const char *>(vrs->ed25519_id));
    *out += std::string("id ed25519 ") + ed64 + "\n";
  }
  const char *id = vrs->status.identity_digest;
  // One reading of the clock serves all three figures, so they describe the same moment.
  const time_t now = time(nullptr);
  char *line = nullptr;
  // Uptime is written with six decimals and mtbf with none: 0.9875 becomes "0.987500".
  vek_asprintf(&line, "stats wfu=%.6f tk=%lu mtbf=%.0f\n",
               rep_hist_get_weighted_fractional_uptime(id, now),
               static_cast<unsigned long>(rep_hist_get_weighted_time_known(id, now)),
               rep_hist_get_stability(id, now));
  *out += line;
  vek_free(line);
}

}  // namespace

// Builds the entry line by line in the order "r", "a", "s", "v", "pr", "w", "p", "id", "stats";
// each form stops or skips according to FORMAT. The caller owns the returned string.
char *routerstatus_format_entry(const routerstatus_t *rs, const char *version,
                                const char *protocols,
                                routerstatus_format_type_t format,
                                const vote_routerstatus_t *vrs,
                                time_t declared_publish_time) {
  std::string out;
  append_r_line(&out, rs, format,
                publication_time(vrs, declared_publish_time));
  // Both consensus forms end here, so VERSION and PROTOCOLS have no effect on them.
  if (format == RS_FORMAT_CONSENSUS || format == RS_FORMAT_CONSENSUS_MICRODESC)
    return vek_strdup(out.c_str());
  append_s_v_pr_lines(&out, rs, version, protocols);
  const routerinfo_t *desc = entry_descriptor(rs, format);
  // Only a vote can return here. The lines built so far are dropped, so the caller gets a full
  // entry or null.
  if (!desc && format != RS_FORMAT_CONTROL)
    return nullptr;
  append_w_line(&out, rs, format, vrs, desc);
  // A controller entry without a descriptor still has its "w" line but no "p" line.
  if (desc)
    append_p_line(&out, desc);
  if (format == RS_FORMAT_VOTE && vrs)
    append_vote_lines(&out, vrs);
  return vek_strdup(out.c_str());
}
