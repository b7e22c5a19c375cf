// A v3 directory authority's keyset: the medium-term signing key and the
// key certificate that binds it to the authority's v3 identity (and the
// legacy pair), read from the key directory where an outside tool wrote
// them; the authority's own entry in the trusted directory list; and the
// warnings before the certificate runs out.
#include <cstring>
#include <ctime>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/authmode.h"
#include "feature/dirauth/process_descs.h"
#include "feature/dirparse/authcert_parse.h"
#include "feature/dirparse/routerparse.h"
#include "feature/keymgt/keyfile_rsa.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/relay_ports.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/ctime/di_ops.h"
#include "lib/fs/files.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Keeps two pairs of signing key and certificate, the main and the legacy one, plus the digest of
// the main certificate's identity key. init_authority_keysets fills them through
// load_authority_keyset, and init_authority_listing then passes the digest and the main
// certificate on to the trusted directory list. The getters lend out the stored pointers, which a
// later load replaces, so a caller must not keep them across a reload. The expiry check looks at
// the main certificate only.
struct authority_keyset {
  crypto_pk_t *signing_key = nullptr;     // owned
  authority_cert_t *certificate = nullptr;  // owned
};
authority_keyset main_keyset;
authority_keyset legacy_keyset;
// Digest of the certificate's identity key, not of the signing key. It is all zero until
// init_authority_keysets computes it, which my_v3_identity_known records.
char my_v3_identity_digest[DIGEST_LEN];
bool my_v3_identity_known = false;
// 0 means no warning yet, so the first check inside the 30-day window logs at once.
time_t last_expiry_warning = 0;

void keyset_clear(authority_keyset *set) {
  crypto_pk_free(set->signing_key);
  authority_cert_free(set->certificate);
}

// Every directory-information kind an authority with these options serves.
dirinfo_type_t my_authority_type(const or_options_t *options) {
  // A bit set: with both options on, the v3 bits and BRIDGE_DIRINFO are carried together; with
  // neither, the result is 0.
  unsigned type = 0;
  if (options->V3AuthoritativeDirectory)
    type |= V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO;
  if (options->BridgeAuthoritativeDir)
    type |= BRIDGE_DIRINFO;
  return dirinfo_type_t(type);
}

// Makes sure the trusted directory list holds this authority with its
// current type and v3 identity. 0 or -1 (logged).
int list_myself_as_trusted(const or_options_t *options) {
  const dirinfo_type_t type = my_authority_type(options);
  char digest[DIGEST_LEN];
  if (crypto_pk_get_digest(get_server_identity_key(), digest) < 0)
    return -1;
  // The lookup uses the relay identity digest, not the v3 one, so an entry already listed for this
  // relay is reused instead of added twice.
  dir_server_t *ds = router_get_trusteddirserver_by_digest(digest);
  if (!ds) {
    ds = trusted_dir_server_new(
        options->Nickname, nullptr, routerconf_find_dir_port(options, 0),
        routerconf_find_or_port(options, AF_INET), nullptr, digest,
        my_v3_identity_digest, type, 0.0);
    if (!ds) {
      log_err(LD_GENERAL,
              "We want to be a directory authority, but we couldn't add "
              "ourselves to the authority list. Failing.");
      return -1;
    }
    dir_server_add(ds);
  }
  // Our own options win. The listed type is overwritten, not merged, so a bit that only the list
  // had is dropped.
  if (ds->type != type) {
    log_warn(LD_DIR,
             "Configured authority type does not match authority type in "
             "DirAuthority list.  Adjusting. (%d v %d)",
             int(type), int(ds->type));
    ds->type = type;
  }
  // Tests the type as adjusted just above, so the order of the two steps matters. Without the
  // my_v3_identity_known check, a digest that is still all zero would overwrite the entry's value.
  if (my_v3_identity_known && (ds->type & V3_DIRINFO) &&
      !vek_memeq(ds->v3_identity_digest, my_v3_identity_digest, DIGEST_LEN)) {
    log_warn(LD_DIR,
             "V3 identity key does not match identity declared in "
             "DirAuthority line.  Adjusting.");
    memcpy(ds->v3_identity_digest, my_v3_identity_digest, DIGEST_LEN);
  }
  return 0;
}

}  // namespace

// Each step of the else-if chain needs the one before it: key, certificate text, parsed
// certificate, then the match between the two. Only the last branch touches the outputs, so a
// failure leaves the old pair in use.
int load_authority_keyset(bool legacy, crypto_pk_t **key_out,
                          authority_cert_t **cert_out) {
  char *key_fname =
      get_keydir_fname(legacy ? "legacy_signing_key" : "authority_signing_key");
  char *cert_fname =
      get_keydir_fname(legacy ? "legacy_certificate" : "authority_certificate");
  crypto_pk_t *key = init_key_from_file(key_fname, 0, LOG_INFO, nullptr);
  char *text = nullptr;
  authority_cert_t *cert = nullptr;
  int r = -1;
  if (!key) {
    log_warn(LD_DIR, "No version 3 directory key found in %s", key_fname);
  } else if (!(text = read_file_to_str(cert_fname, 0, nullptr))) {
    log_warn(LD_DIR, "Signing key found, but no certificate found in %s",
             cert_fname);
  } else if (!(cert = authority_cert_parse_from_string(text, strlen(text),
                                                       nullptr))) {
    log_warn(LD_DIR, "Unable to parse certificate in %s", cert_fname);
  } else if (!crypto_pk_eq_keys(key, cert->signing_key)) {
    // Can happen when only one of the two files was replaced. Signatures made with such a key
    // would not verify under this certificate.
    log_warn(LD_DIR,
             "Stored signing key does not match signing key in certificate");
  } else {
    // Key and certificate are replaced together, so a stored pair always matches. Pointers
    // borrowed earlier through the getters must not be used after this.
    crypto_pk_free(*key_out);
    authority_cert_free(*cert_out);
    *key_out = key;
    *cert_out = cert;
    // The outputs own both objects now. Nulling the locals keeps the shared cleanup below from
    // freeing them.
    key = nullptr;
    cert = nullptr;
    r = 0;
  }
  crypto_pk_free(key);
  authority_cert_free(cert);
  vek_free(text);
  vek_free(key_fname);
  vek_free(cert_fname);
  return r;
}

int init_authority_keysets(const or_options_t *options) {
  // The legacy pair is tried only after the main pair has loaded. If it then fails, the call
  // returns -1 although main_keyset already holds its newly loaded pair.
  if (load_authority_keyset(false, &main_keyset.signing_key,
                            &main_keyset.certificate) < 0 ||
      (options->V3AuthUseLegacyKey &&
       load_authority_keyset(true, &legacy_keyset.signing_key,
                             &legacy_keyset.certificate) < 0)) {
    log_err(LD_GENERAL,
            "We're configured as a V3 authority, but we were unable to load "
            "our v3 authority keys and certificate! Use vek-gencert to "
            "generate them. Dying.");
    return -1;
  }
  if (crypto_pk_get_digest(main_keyset.certificate->identity_key,
                           my_v3_identity_digest) < 0) {
    log_err(LD_GENERAL, "Couldn't compute my v3 authority identity key "
                        "digest.");
    return -1;
  }
  // From here on list_myself_as_trusted compares the entry's v3 digest with ours.
  my_v3_identity_known = true;
  return 0;
}

int init_authority_own_descriptor(void) {
  if (dirserv_add_own_fingerprint(get_server_identity_key(),
                                  get_master_identity_key()) < 0) {
    log_err(LD_GENERAL, "Error adding own fingerprint to set of relays");
    return -1;
  }
  const routerinfo_t *mine = router_get_my_routerinfo();
  // Having no descriptor yet is no error; the authority can start without one.
  if (!mine || !mine->cache_info.signed_descriptor_body)
    return 0;
  const char *body = mine->cache_info.signed_descriptor_body;
  // Parses the text into a separate record, because mine is only borrowed while ri is handed to
  // the store and not freed here.
  routerinfo_t *ri = router_parse_entry_from_string(
      body, body + mine->cache_info.signed_descriptor_len, 1, 0, nullptr,
      nullptr);
  if (!ri) {
    log_err(LD_GENERAL, "Generated a routerinfo we couldn't parse.");
    return -1;
  }
  const char *msg = nullptr;
  const router_add_result_t r = dirserv_add_descriptor(ri, &msg, "self");
  if (r == ROUTER_ADDED)
    return 0;
  // Refusals that start-up can live with, so they count as success. Any result other than these
  // five and ROUTER_ADDED returns -1.
  if (r == ROUTER_NOT_NEW || r == ROUTER_NOT_IN_CONSENSUS ||
      r == ROUTER_NOT_LISTED || r == ROUTER_TOO_OLD ||
      r == ROUTER_CERTS_EXPIRED) {
    log_info(LD_GENERAL,
             "Couldn't add own descriptor to directory after key init: %s "
             "This is usually not a problem.",
             msg ? msg : "<unknown error>");
    return 0;
  }
  log_err(LD_GENERAL, "Unable to add own descriptor to directory: %s",
          msg ? msg : "<unknown error>");
  return -1;
}

int init_authority_listing(const or_options_t *options) {
  if (dirserv_load_fingerprint_file() < 0) {
    log_err(LD_GENERAL, "Error loading fingerprints");
    return -1;
  }
  if (list_myself_as_trusted(options) < 0)
    return -1;
  // Null when no v3 keyset was loaded; the entry in the trusted list is then enough.
  authority_cert_t *cert = main_keyset.certificate;
  if (!cert)
    return 0;
  log_info(LD_DIR, "adding my own v3 cert");
  if (trusted_dirs_load_certs_from_string(cert->cache_info.signed_descriptor_body,
                                          TRUSTED_DIRS_CERTS_SRC_SELF, 0,
                                          nullptr) < 0) {
    log_warn(LD_DIR, "Unable to parse my own v3 cert! Failing.");
    return -1;
  }
  return 0;
}

void v3_authority_check_key_expiry(void) {
  const or_options_t *options = get_options();
  const authority_cert_t *cert = main_keyset.certificate;
  if (!authdir_mode_v3(options) || !cert)
    return;
  const time_t now = approx_time();
  const time_t left = cert->expires - now;
  constexpr time_t kHour = 3600, kDay = 86400;
  time_t min_interval;
  // The interval shrinks as expiry nears: 20 days left gives 5 days, 3 days left gives one day,
  // and 10 hours left or an expired certificate gives one hour.
  if (left <= 30 * kDay)
    min_interval = left <= kDay ? kHour : left <= 7 * kDay ? kDay : 5 * kDay;
  else
    return;
  // After a warning at T with a one-day interval, calls before T + 86400 stop here. The interval
  // is worked out anew on each call, so entering a shorter band can bring the next warning
  // forward.
  if (last_expiry_warning && last_expiry_warning + min_interval > now)
    return;
  if (left <= 0) {
    log_err(LD_DIR, "Your v3 authority certificate has expired. Generate a "
                    "new one NOW.");
  } else if (left <= kDay) {
    // Division rounds down: 5400 seconds left prints 1 hour, and less than an hour prints 0.
    log_warn(LD_DIR, "Your v3 authority certificate expires in %d hours; "
                     "Generate a new one NOW.", int(left / kHour));
  } else {
    log_warn(LD_DIR, "Your v3 authority certificate expires in %d days; "
                     "Generate a new one soon.", int(left / kDay));
  }
  last_expiry_warning = now;
}

authority_cert_t *get_my_v3_authority_cert(void) {
  return main_keyset.certificate;
}

crypto_pk_t *get_my_v3_authority_signing_key(void) {
  return main_keyset.signing_key;
}

// Filled only when V3AuthUseLegacyKey was set at a load, so callers must expect null.
authority_cert_t *get_my_v3_legacy_cert(void) {
  return legacy_keyset.certificate;
}

crypto_pk_t *get_my_v3_legacy_signing_key(void) {
  return legacy_keyset.signing_key;
}

void router_authority_keys_free_all(void) {
  keyset_clear(&main_keyset);
  keyset_clear(&legacy_keyset);
  memwipe(my_v3_identity_digest, 0, sizeof(my_v3_identity_digest));
  // Cleared along with the digest, so that the wiped bytes are not taken for a real identity.
  my_v3_identity_known = false;
  last_expiry_warning = 0;
}
