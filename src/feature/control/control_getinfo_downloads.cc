// GETINFO downloads/...: the retry schedules of directory downloads.
#include <cstring>
#include <ctime>
#include <string>

#include "feature/client/bridges.h"
#include "feature/control/control_getinfo.h"
#include "feature/dirclient/download_status_st.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"

namespace {

const char *schedule_name(download_schedule_t schedule) {
  switch (schedule) {
    case DL_SCHED_GENERIC:
      return "DL_SCHED_GENERIC";
    case DL_SCHED_CONSENSUS:
      return "DL_SCHED_CONSENSUS";
    case DL_SCHED_BRIDGE:
      return "DL_SCHED_BRIDGE";
  }
  // Reached only for a value outside the three named schedules, so the caller gets a printable
  // string in every case.
  return "unknown";
}

// The nine lines of DL.
char *download_status_to_string(const download_status_t *dl) {
  // The extra byte holds the terminating NUL.
  char when[ISO_TIME_LEN + 1];
  format_iso_time(when, dl->next_attempt_at);
  std::string s = std::string("next-attempt-at ") + when + "\n";
  s += "n-download-failures " + std::to_string(dl->n_failures) + "\n";
  s += "n-download-attempts " + std::to_string(dl->n_attempts) + "\n";
  s += std::string("schedule ") + schedule_name(dl->schedule) + "\n";
  // A two-way choice: any value other than DL_WANT_AUTHORITY is printed as DL_WANT_ANY_DIRSERVER.
  // The increment-on line below works the same way.
  s += std::string("want-authority ") +
       (dl->want_authority == DL_WANT_AUTHORITY ? "DL_WANT_AUTHORITY"
                                                : "DL_WANT_ANY_DIRSERVER") +
       "\n";
  s += std::string("increment-on ") +
       (dl->increment_on == DL_SCHED_INCREMENT_ATTEMPT
            ? "DL_SCHED_INCREMENT_ATTEMPT"
            : "DL_SCHED_INCREMENT_FAILURE") +
       "\n";
  // A fixed text, not read from DL, unlike the other eight lines.
  s += "backoff DL_SCHED_RANDOM_EXPONENTIAL\n";
  s += "last-backoff-position " + std::to_string(dl->last_backoff_position) +
       "\n";
  s += "last-delay-used " + std::to_string(dl->last_delay_used) + "\n";
  return vek_strdup(s.c_str());
}

// DIGESTS (new 20-byte copies, freed here with the list) as one line of
// 40 uppercase hexadecimal digits each.
char *digest_list_to_string(smartlist_t *digests) {
  // DIGESTS must not be null, so callers test for that first, and they must not touch the list
  // afterwards. An empty list gives an empty string, which is still an answer.
  std::string s;
  for (char *digest : smartlist_items<char>(digests)) {
    char hex[HEX_DIGEST_LEN + 1];
    // Encoding has to come before the free below, as it reads the 20 raw bytes. The buffer has
    // room for 40 digits and the NUL.
    base16_encode(hex, sizeof(hex), digest, DIGEST_LEN);
    s += hex;
    s += "\n";
    vek_free(digest);
  }
  smartlist_free(digests);
  return vek_strdup(s.c_str());
}

// HEX (exactly 40 digits) as a 20-byte digest.
bool decode_digest(const char *hex, size_t len, char *out) {
  // LEN is passed separately so that a slice of a longer key can be decoded in place. The length
  // test runs first; 39 or 41 digits never reach the decoder.
  return len == HEX_DIGEST_LEN &&
         base16_decode(out, DIGEST_LEN, hex, len) == DIGEST_LEN;
}

// Either a status answer, or ERR_MISSING when there is none.
int status_answer(const download_status_t *dl, const char *err_missing,
                  char **answer, const char **errmsg) {
  // DL is only read here, so it stays with the module that keeps it. Null becomes the caller's
  // message and a negative return.
  if (!dl) {
    *errmsg = err_missing;
    return -1;
  }
  *answer = download_status_to_string(dl);
  return 0;
}

int networkstatus_status(const char *which, char **answer,
                         const char **errmsg) {
  std::string flavor = which;
  std::string when;
  // The split is at the first slash: "ns/bootstrap" gives "ns" and "bootstrap". "ns/" leaves WHEN
  // empty and so behaves like plain "ns", while "ns/running/x" gives "running/x", which matches
  // nothing.
  if (const char *slash = strchr(which, '/')) {
    flavor.assign(which, size_t(slash - which));
    when = slash + 1;
  }
  const int flav = flavor == "ns"          ? FLAV_NS
                   : flavor == "microdesc" ? FLAV_MICRODESC
                                           : -1;
  // DL stays null for an unknown flavour and for an unknown suffix alike, so "ns/other" also ends
  // in "Unknown flavor".
  const download_status_t *dl = nullptr;
  if (flav >= 0 && when.empty())
    dl = networkstatus_get_dl_status_by_flavor(consensus_flavor_t(flav));
  else if (flav >= 0 && when == "bootstrap")
    dl = networkstatus_get_dl_status_by_flavor_bootstrap(
        consensus_flavor_t(flav));
  else if (flav >= 0 && when == "running")
    dl =
        networkstatus_get_dl_status_by_flavor_running(consensus_flavor_t(flav));
  if (!dl) {
    *errmsg = "Unknown flavor";
    return -1;
  }
  *answer = download_status_to_string(dl);
  return 0;
}

// downloads/cert/fp/ID[/sks|/SK].
int cert_fp_status(const char *rest, char **answer, const char **errmsg) {
  const char *slash = strchr(rest, '/');
  char id[DIGEST_LEN];
  // No slash means the whole remainder is the identity digest, and the question is about the
  // download made by identity alone.
  if (!slash) {
    if (!decode_digest(rest, strlen(rest), id)) {
      *errmsg = "That didn't look like a digest";
      return -1;
    }
    return status_answer(
        id_only_download_status_for_authority_id(id),
        "Failed to get download status for this authority identity digest",
        answer, errmsg);
  }
  // Only the characters before the slash are decoded, so they must number exactly 40.
  if (!decode_digest(rest, size_t(slash - rest), id)) {
    *errmsg = "That didn't look like an identity digest";
    return -1;
  }
  const char *what = slash + 1;
  // The list word is tested before decoding, since it would otherwise be refused as a malformed
  // signing key digest.
  if (!strcmp(what, "sks")) {
    // The list and its digests are handed to digest_list_to_string, which frees them; a null list
    // has nothing to free.
    smartlist_t *sks = list_sk_digests_for_authority_id(id);
    if (!sks) {
      *errmsg =
          "Failed to get list of signing key digests for this "
          "authority identity digest";
      return -1;
    }
    *answer = digest_list_to_string(sks);
    return 0;
  }
  char sk[DIGEST_LEN];
  if (!decode_digest(what, strlen(what), sk)) {
    *errmsg = "That didn't look like a signing key digest";
    return -1;
  }
  // Both digests are well formed by now, so a failure here means that no status is kept for the
  // pair.
  return status_answer(
      download_status_for_authority_id_and_sk(id, sk),
      "Failed to get download status for this identity/signing key digest "
      "pair",
      answer, errmsg);
}

int cert_status(const char *which, char **answer, const char **errmsg) {
  // "fps" cannot be confused with the "fp/" prefix below, as they differ in the third character.
  // The + 3 further down skips that prefix.
  if (!strcmp(which, "fps")) {
    smartlist_t *ids = list_authority_ids_with_downloads();
    if (!ids) {
      *errmsg = "Failed to get list of authority identity digests (!)";
      return -1;
    }
    *answer = digest_list_to_string(ids);
    return 0;
  }
  if (!strcmpstart(which, "fp/"))
    return cert_fp_status(which + 3, answer, errmsg);
  *errmsg = "Unknown certificate download status query";
  return -1;
}

// A digest-keyed family of download statuses: a list key, or one digest.
struct digest_statuses_t {
  // Compared with the whole remainder of the key, so "descs" asks for the list but "descs/" does
  // not.
  const char *list_key;
  // The list it returns must hold separately allocated 20-byte digests, because
  // digest_list_to_string frees every element. Null selects NO_LIST.
  smartlist_t *(*list)(void);
  const char *no_list;
  // Returns null for a digest it has no status for, which selects NOT_FOUND.
  download_status_t *(*status)(const char *digest);
  // Used when the remainder is neither the list key nor 40 characters long.
  const char *unknown_query;
  const char *not_found;
};

// The values are matched to the fields by position, so a change to the field order must be
// repeated in both tables.
constexpr digest_statuses_t descriptor_statuses = {
    "descs",
    router_get_descriptor_digests,
    "We don't seem to have a networkstatus-flavored consensus",
    router_get_dl_status_by_descriptor_digest,
    "Unknown router descriptor download status query",
    "No such descriptor digest found"};
constexpr digest_statuses_t bridge_statuses = {
    "bridges",
    list_bridge_identities,
    "We don't seem to be using bridges",
    get_bridge_dl_status_by_id,
    "Unknown bridge descriptor download status query",
    "No such bridge identity digest found"};

int digest_status(const digest_statuses_t &kind, const char *which,
                  char **answer, const char **errmsg) {
  if (!strcmp(which, kind.list_key)) {
    smartlist_t *digests = kind.list();
    if (!digests) {
      *errmsg = kind.no_list;
      return -1;
    }
    *answer = digest_list_to_string(digests);
    return 0;
  }
  // Length decides which error is given: 39 characters are an unknown query, while 40 characters
  // with a non-hexadecimal one among them get the digest message below.
  if (strlen(which) != HEX_DIGEST_LEN) {
    *errmsg = kind.unknown_query;
    return -1;
  }
  char digest[DIGEST_LEN];
  if (!decode_digest(which, HEX_DIGEST_LEN, digest)) {
    *errmsg = "That didn't look like a digest";
    return -1;
  }
  return status_answer(kind.status(digest), kind.not_found, answer, errmsg);
}

}  // namespace

int getinfo_helper_downloads(control_connection_t *, const char *question,
                             char **answer, const char **errmsg) {
  // The offsets below are the prefix lengths: 24 for "downloads/networkstatus/", 15 for
  // "downloads/cert/" and "downloads/desc/", 17 for "downloads/bridge/". A changed prefix needs
  // its offset changed too. With no match R stays 0 and *ANSWER is untouched, meaning not
  // recognized.
  int r = 0;
  if (!strcmpstart(question, "downloads/networkstatus/"))
    r = networkstatus_status(question + 24, answer, errmsg);
  else if (!strcmpstart(question, "downloads/cert/"))
    r = cert_status(question + 15, answer, errmsg);
  else if (!strcmpstart(question, "downloads/desc/"))
    r = digest_status(descriptor_statuses, question + 15, answer, errmsg);
  else if (!strcmpstart(question, "downloads/bridge/"))
    r = digest_status(bridge_statuses, question + 17, answer, errmsg);
  // Gives a failure some text even if a branch set none. It reads *ERRMSG, so the caller must have
  // initialized it.
  if (r < 0 && !*errmsg)
    *errmsg = "Unknown error";
  return r;
}
