/*
 * Builds the extra-info text as a list of chunks, joins and signs them, and hands the result out
 * only once it has parsed back. The header chunk comes first, then the transport lines, then the
 * statistics, and this order matters because an oversized document is cut from the back and signed
 * again. Statistics files pass through a loader that rejects those whose own end time is too old
 * or too far ahead. A document with statistics that fails its parse is rebuilt without them, and a
 * process-wide flag keeps later documents from trying again.
 */
#include "feature/relay/router_extrainfo.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "feature/client/transports.h"
#include "feature/dirparse/routerparse.h"
#include "feature/dirparse/sigcommon.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/relay/router_sign_internal.h"
#include "feature/relay/routermode.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/geoip_stats.h"
#include "feature/stats/rephist.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/fs/files.h"
#include "lib/geoip/geoip.h"
#include "lib/log/log.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/string/util_string.h"

namespace {

// The upload limit less room for the RSA signature block.
constexpr size_t kMaxExtrainfoBeforeRsaSig = 50000 - 256;
// Statistics ending more than this long ago, or this far ahead, are old
// or bogus.
constexpr time_t kStatsMaxAge = 25 * 3600;
constexpr time_t kStatsMaxAhead = 3600;

// Set once a document with statistics failed its own parse.
bool statistics_disabled = false;

struct stats_file_row {
  // A pointer to member, so the constant table names the switch and add_statistics reads it from
  // whatever options are current.
  int or_options_t::*option;
  const char *file;
  // The line in the file that starts with this word carries the time by which the file's age is
  // judged.
  const char *token;
};

// Row order is document order, and so also the order of survival: when the document is too long,
// later rows are dropped before earlier ones. Both hidserv files hang on one option but are loaded
// and dropped separately.
constexpr stats_file_row kStatsFiles[] = {
    {&or_options_t::DirReqStatistics_, "stats/dirreq-stats",
     "dirreq-stats-end"},
    {&or_options_t::HiddenServiceStatistics_, "stats/hidserv-stats",
     "hidserv-stats-end"},
    {&or_options_t::HiddenServiceStatistics_, "stats/hidserv-v3-stats",
     "hidserv-v3-stats-end"},
    {&or_options_t::EntryStatistics, "stats/entry-stats", "entry-stats-end"},
    {&or_options_t::CellStatistics, "stats/buffer-stats", "cell-stats-end"},
    {&or_options_t::ExitPortStatistics, "stats/exit-stats",
     "exit-stats-end"},
    {&or_options_t::ConnDirectionStatistics, "stats/conn-stats",
     "conn-bi-direct"},
};

// Takes over OWNED and frees it in every case. Null and empty text add no chunk, so each chunk the
// size loop removes really shortens the document.
void add_if_any(std::vector<std::string> *chunks, char *owned) {
  string_ptr text(owned);
  if (text && text.get()[0])
    chunks->push_back(text.get());
}

// The statistics chunks, in their order in the document.
void add_statistics(std::vector<std::string> *chunks,
                    const or_options_t *options, time_t now) {
  log_info(LD_GENERAL, "Adding stats to extra-info descriptor.");
  add_if_any(chunks, bwhist_get_bandwidth_lines());
  // Each digest line is a chunk of its own, so the size loop can drop the IPv6 line and still keep
  // the IPv4 one.
  if (geoip_is_loaded(AF_INET))
    chunks->push_back(std::string("geoip-db-digest ") +
                      geoip_db_digest(AF_INET) + "\n");
  if (geoip_is_loaded(AF_INET6))
    chunks->push_back(std::string("geoip6-db-digest ") +
                      geoip_db_digest(AF_INET6) + "\n");
  for (const stats_file_row &row : kStatsFiles) {
    char *contents = nullptr;
    // The option is tested first, so a file that is switched off is not even opened. On 0 or -1
    // the loader leaves contents null and there is nothing to free; a bad file costs only its own
    // chunk.
    if (options->*row.option &&
        load_stats_file(row.file, row.token, now, &contents) > 0)
      add_if_any(chunks, contents);
  }
  if (options->PaddingStatistics)
    add_if_any(chunks, rep_hist_get_padding_count_lines());
  if (options->OverloadStatistics)
    add_if_any(chunks, rep_hist_get_overload_stats_lines());
  // Bridge statistics come last and are therefore the first to go when the document is too long.
  if (should_record_bridge_info(options))
    add_if_any(chunks, geoip_get_bridge_stats_extrainfo(now));
}

// The header chunk, or "" when the certificate cannot be encoded.
std::string header_chunk(const extrainfo_t *ei, const vek_cert_t *cert) {
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), ei->cache_info.identity_digest,
                DIGEST_LEN);
  std::string h = "extra-info " + std::string(ei->nickname) + " " + hex +
                  "\n";
  if (cert) {
    h += "identity-ed25519\n";
    // The armoured certificate is appended to h and must directly follow its keyword line. A
    // finished header is never empty, so "" can serve as the failure value that dump_extrainfo
    // tests for.
    if (!relay_doc_armour_cert(&h, "ED25519 CERT", cert)) {
      log_err(LD_BUG, "Couldn't base64-encode signing key certificate!");
      return "";
    }
  }
  char published[ISO_TIME_LEN + 1];
  format_iso_time(published, ei->cache_info.published_on);
  return h + "published " + published + "\n";
}

// CHUNKS joined, then the Ed25519 signature line (with a certificate) and
// "router-signature\n".
std::string signed_part(const std::vector<std::string> &chunks,
                        const ed25519_keypair_t *signing) {
  std::string doc;
  for (const std::string &c : chunks)
    doc += c;
  if (signing) {
    // The keyword and its trailing space go in before signing, because the signature is made over
    // all the text so far, including them.
    doc += "router-sig-ed25519 ";
    doc += relay_doc_ed_signature(doc, signing) + "\n";
  }
  return doc + "router-signature\n";
}

int dump_extrainfo(char **s_out, extrainfo_t *ei, crypto_pk_t *ident_key,
                   const ed25519_keypair_t *signing_keypair,
                   bool with_statistics) {
  const or_options_t *options = get_options();
  const vek_cert_t *cert =
      signing_keypair ? ei->cache_info.signing_key_cert : nullptr;
  if (cert &&
      !relay_doc_ed_chain_ok(cert, signing_keypair, "extrainfo descriptor"))
    return -1;
  // A keypair without a certificate counts as no keypair: the document then has neither the
  // identity-ed25519 part nor the Ed25519 signature line, only the RSA signature.
  const ed25519_keypair_t *signing = cert ? signing_keypair : nullptr;

  std::vector<std::string> chunks;
  chunks.push_back(header_chunk(ei, cert));
  if (chunks.back().empty())
    return -1;
  if (options->ServerTransportPlugin)
    add_if_any(&chunks, pt_get_extra_info_descriptor_string());
  // The publication time serves as "now", so the age of the statistics is measured against the
  // date the document itself states.
  if (with_statistics)
    add_statistics(&chunks, options, ei->cache_info.published_on);

  std::string doc = signed_part(chunks, signing);
  // Dropping a chunk changes the signed text, so the document is joined and signed anew on each
  // pass. With a limit of 49744 bytes, a text of 52000 whose last chunk has 3000 comes to 49000
  // and passes after one round. The transport lines are a chunk as well and go once no statistics
  // are left; the header alone is never dropped.
  while (doc.size() > kMaxExtrainfoBeforeRsaSig) {
    if (chunks.size() < 2) {
      log_warn(LD_BUG,
               "We just generated an extra-info descriptors that exceeds "
               "the 50 KB upload limit.");
      return -1;
    }
    chunks.pop_back();
    log_warn(LD_GENERAL,
             "We just generated an extra-info descriptor with statistics "
             "that exceeds the 50 KB upload limit. Removing last added "
             "statistics.");
    doc = signed_part(chunks, signing);
  }

  char digest[DIGEST_LEN];
  // The hash is taken before the RSA signature is appended, over text that ends in
  // "router-signature\n". A failed hash yields an empty signature too, so one check covers both
  // failures.
  const std::string sig =
      router_get_extrainfo_hash(doc.c_str(), doc.size(), digest) < 0
          ? std::string()
          : relay_doc_rsa_signature(digest, ident_key);
  if (sig.empty()) {
    log_warn(LD_BUG, "Could not append signature to extra-info descriptor.");
    return -1;
  }
  doc += sig;

  // The parsed copy is only a test and is freed at once. *s_out is set on success alone, so a
  // caller finds it unchanged after -1.
  extrainfo_t *back = extrainfo_parse_entry_from_string(
      doc.c_str(), nullptr, 1, nullptr, nullptr);
  if (back) {
    extrainfo_free(back);
    *s_out = vek_strdup(doc.c_str());
    return 0;
  }
  if (!with_statistics) {
    log_warn(LD_BUG, "We just generated an extrainfo descriptor we can't "
                     "parse.");
    return -1;
  }
  log_warn(LD_GENERAL,
           "We just generated an extra-info descriptor with statistics that "
           "we can't parse. Not adding statistics to this or any future "
           "extra-info descriptors.");
  // Nothing here clears the flag again. The call below passes false for with_statistics, so a
  // second parse failure ends in the branch above and the recursion goes one level deep at most.
  statistics_disabled = true;
  return dump_extrainfo(s_out, ei, ident_key, signing_keypair, false);
}

}  // namespace

int extrainfo_dump_to_string(char **s_out, extrainfo_t *extrainfo,
                             crypto_pk_t *ident_key,
                             const ed25519_keypair_t *signing_keypair) {
  const bool with_statistics =
      get_options()->ExtraInfoStatistics && !statistics_disabled;
  return dump_extrainfo(s_out, extrainfo, ident_key, signing_keypair,
                        with_statistics);
}

int load_stats_file(const char *filename, const char *token, time_t now,
                    char **out) {
  string_ptr path(get_datadir_fname(filename));
  switch (file_status(path.get())) {
    case FILE_STATUS_MISSING:
    case FILE_STATUS_EMPTY:
      return 0;
    case FILE_STATUS_FILE:
      break;
    default:
      return -1;
  }
  string_ptr contents(read_file_to_str(path.get(), 0, nullptr));
  if (!contents) {
    log_debug(LD_BUG, "Unable to read content of %s", filename);
    return -1;
  }
  const char *line = find_str_at_start_of_line(contents.get(), token);
  if (!line) {
    log_warn(LD_BUG, "Token %s not found in file %s", token, filename);
    return -1;
  }
  const size_t token_len = strlen(token);
  // Room is needed for the token, a separator, the time and at least one character after it; for
  // "dirreq-stats-end" that is 16 + 1 + ISO_TIME_LEN + 1. The length runs to the end of the file,
  // not of the line, and keeps the memcpy below inside the buffer.
  if (strlen(line) < token_len + 1 + ISO_TIME_LEN + 1) {
    log_warn(LD_BUG, "Token %s malformed in file %s", token, filename);
    return -1;
  }
  char when_text[ISO_TIME_LEN + 1];
  memcpy(when_text, line + token_len + 1, ISO_TIME_LEN);
  when_text[ISO_TIME_LEN] = '\0';
  time_t written = 0;
  if (parse_iso_time(when_text, &written) < 0) {
    log_warn(LD_BUG, "Token %s has a malformed timestamp in file %s", token,
             filename);
    return -1;
  }
  // Both bounds are inclusive: with now at 200000, times from 110000 to 203600 pass. A stale file
  // is refused without a log line, and the contents are freed on return since they were not
  // released to the caller.
  if (written < now - kStatsMaxAge || written > now + kStatsMaxAhead)
    return -1;
  *out = contents.release();
  return 1;
}
