// The approved-routers list: the operator's verdicts on relays by RSA
// fingerprint and Ed25519 key, read from "approved-routers", and the
// verdict of a relay from it, its version and the address policies.
#include <array>
#include <cstring>
#include <map>
#include <string>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "core/or/policy/policies.h"
#include "core/or/versions/versions.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/process_descs_internal.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/compat_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The list of one reading of the file. Nicknames are never keyed.
struct authdir_config_t {
  // The keys are raw bytes held in arrays, since a map keyed by a char pointer would compare
  // addresses instead of contents. A relay may have a row in both maps; a lookup joins the marks
  // of the two.
  std::map<std::array<char, DIGEST_LEN>, rtr_flags_t> status_by_digest;
  std::map<std::array<uint8_t, ED25519_PUBKEY_LEN>, rtr_flags_t>
      status_by_ed25519;
};

// Owned here and null until first needed: adding our own fingerprint or asking for a verdict
// creates an empty list, and a successful load replaces the whole object.
authdir_config_t *fingerprint_list = nullptr;

constexpr struct {
  const char *keyword;
  rtr_flags_t bits;
} kKeywordBits[] = {
    {"!invalid", RTR_INVALID},       {"!reject", RTR_REJECT},
    {"!badexit", RTR_BADEXIT},       {"!middleonly", RTR_MIDDLEONLY},
    {"!stripguard", RTR_STRIPGUARD}, {"!striphsdir", RTR_STRIPHSDIR},
    {"!stripv2dir", RTR_STRIPV2DIR}, {"!pinhsdir", RTR_PINHSDIR},
};

// Case is ignored. A word that isn't in the table, such as a nickname, gives 0: the line still
// gets its row, but with no marks the relay is judged like one that isn't listed.
rtr_flags_t bits_of_keyword(const char *keyword) {
  for (const auto &kb : kKeywordBits)
    if (!strcasecmp(keyword, kb.keyword))
      return kb.bits;
  return 0;
}

// Fingerprints are often written in groups parted by spaces. Only the space character is dropped;
// a tab stays in and makes the length check or the decoding fail.
std::string without_spaces(const char *s) {
  std::string out;
  for (; *s; ++s)
    if (*s != ' ')
      out += *s;
  return out;
}

int add_rsa_fingerprint_to_dir(const char *fp, authdir_config_t *list,
                               rtr_flags_t bits) {
  const std::string hex = without_spaces(fp);
  std::array<char, DIGEST_LEN> digest;
  // The size is checked before decoding because the digest array has room for exactly DIGEST_LEN
  // bytes, at two hex digits each.
  if (hex.size() != 2 * DIGEST_LEN ||
      base16_decode(digest.data(), DIGEST_LEN, hex.data(), hex.size()) !=
          DIGEST_LEN) {
    log_warn(LD_DIRSERV, "Couldn't decode fingerprint %s", escaped(fp));
    return -1;
  }
  // A missing row starts at 0 and marks add up, so "!badexit" and "!middleonly" lines for one
  // fingerprint leave both bits set. Nothing here clears a bit; that takes a new list.
  list->status_by_digest[digest] |= bits;
  return 0;
}

int add_ed25519_to_dir(const ed25519_public_key_t *edkey,
                       authdir_config_t *list, rtr_flags_t bits) {
  // Text that decodes to the right number of bytes need not be a usable public key, so the key
  // itself is checked before it gets a row.
  if (ed25519_validate_pubkey(edkey) < 0) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, edkey);
    log_warn(LD_DIRSERV, "Invalid ed25519 key \"%s\"", b64);
    return -1;
  }
  std::array<uint8_t, ED25519_PUBKEY_LEN> key;
  memcpy(key.data(), edkey->pubkey, key.size());
  list->status_by_ed25519[key] |= bits;
  return 0;
}

// The value of one approved-routers line as a fingerprint or key: 0 when
// either was added, else -1.
int add_line_value(const config_line_t *ln, authdir_config_t *list,
                   rtr_flags_t bits) {
  // The length alone tells the two kinds apart, so it must be taken after the spaces are gone. A
  // value of neither length, or of the base64 length that doesn't decode, falls through to -1, and
  // the caller logs and skips the line.
  const std::string value = without_spaces(ln->value);
  if (value.size() == 2 * DIGEST_LEN)
    return add_rsa_fingerprint_to_dir(value.c_str(), list, bits);
  if (value.size() == ED25519_BASE64_LEN) {
    ed25519_public_key_t edkey;
    if (ed25519_public_from_base64(&edkey, value.c_str()) == 0)
      return add_ed25519_to_dir(&edkey, list, bits);
  }
  return -1;
}

// Both states arrive as bool, so a masked flag word such as ST & RTR_BADEXIT counts as true
// whatever bit it is. FMT must take exactly two strings: the name, then the word for the new
// state.
void log_flag_change(const char *name, bool before, bool after,
                     const char *fmt, const char *if_set,
                     const char *if_clear) {
  if (before != after)
    log_info(LD_DIRSERV, fmt, name, after ? if_set : if_clear);
}

// Applies the list to NODE's descriptor again: a rejected relay leaves the
// router list; the others get their marks, changes logged.
void reapply_to_node(node_t *node, time_t now) {
  routerinfo_t *ri = node->ri;
  const char *msg = nullptr;
  // NODE must have a descriptor, which the caller checks. MSG starts as null and is tested again
  // before printing, because a verdict can come without a text.
  const rtr_flags_t st = dirserv_router_get_status(ri, &msg, LOG_INFO);
  if (st & RTR_REJECT) {
    log_info(LD_DIRSERV, "Router %s is now rejected: %s", router_describe(ri),
             msg ? msg : "");
    // Removal can take the descriptor and the node away, so nothing below may run for a rejected
    // relay.
    routerlist_remove(router_get_routerlist(), ri, 0, now);
    return;
  }
  const char *name = ri->nickname;
  // The node stores "valid" while the list stores "invalid", hence the negation here and in no
  // other call.
  log_flag_change(name, node->is_valid, !(st & RTR_INVALID),
                  "Router '%s' is now %svalid.", "", "in");
  log_flag_change(name, node->is_bad_exit, st & RTR_BADEXIT,
                  "Router '%s' is now a %s exit", "bad", "good");
  log_flag_change(name, node->is_middle_only, st & RTR_MIDDLEONLY,
                  "Router '%s' is now %smiddle-only", "", "not");
  log_flag_change(name, node->strip_guard, st & RTR_STRIPGUARD,
                  "Router '%s' is now %s guard", "stripped of", "not");
  log_flag_change(name, node->strip_hsdir, st & RTR_STRIPHSDIR,
                  "Router '%s' is now %s hidden service directory",
                  "stripped of", "not");
  log_flag_change(name, node->strip_v2dir, st & RTR_STRIPV2DIR,
                  "Router '%s' is now %s v2 directory", "stripped of", "not");
  log_flag_change(name, node->pin_hsdir, st & RTR_PINHSDIR,
                  "Router '%s' is now %s hidden service directory",
                  "always a", "not always a");
  // This must stay after the logging calls: they compare the node's old flags with the new verdict
  // and would see no change once the flags are set.
  dirserv_set_node_flags_from_authoritative_status(node, st);
}

// The "if you think this is a mistake" texts end with our contact; they
// are rebuilt for each refusal and live until the next one.
const char *rejection_text(const char *head, const char *tail) {
  // Static so that the returned pointer outlives the call. A caller that wants to keep the text
  // past the next refusal has to copy it.
  static std::string text;
  const char *contact = get_options()->ContactInfo;
  text = std::string(head) + " " + (contact ? contact : "(none)") + tail;
  return text.c_str();
}

}  // namespace

// Puts our own keys in the list with no marks. ORing in 0 creates a row where none exists and
// leaves the marks of an existing one alone, so this can't undo a verdict from the file. ED may be
// null. On failure the RSA row may already have been added.
int dirserv_add_own_fingerprint(crypto_pk_t *identity,
                                const ed25519_public_key_t *ed) {
  if (!fingerprint_list)
    fingerprint_list = new authdir_config_t;
  char digest[DIGEST_LEN];
  if (crypto_pk_get_digest(identity, digest) < 0) {
    log_err(LD_BUG, "Error computing fingerprint");
    return -1;
  }
  if (add_rsa_fingerprint_to_dir(hex_str(digest, DIGEST_LEN),
                                 fingerprint_list, 0) < 0) {
    log_err(LD_BUG, "Error adding RSA fingerprint");
    return -1;
  }
  if (ed && add_ed25519_to_dir(ed, fingerprint_list, 0) < 0) {
    log_err(LD_BUG, "Error adding ed25519 key");
    return -1;
  }
  return 0;
}

void dirserv_free_fingerprint_list(void) {
  // Deleting null is harmless, so this can be called twice. Resetting the pointer lets the next
  // user start an empty list.
  delete fingerprint_list;
  fingerprint_list = nullptr;
}

int dirserv_load_fingerprint_file(void) {
  char *fname = get_datadir_fname("approved-routers");
  log_info(LD_GENERAL, "Reloading approved fingerprints from \"%s\"...",
           fname);
  char *text = read_file_to_str(fname, READ_FILE_MISSING_OK, nullptr);
  // A file that can't be read isn't an error: the list in force stays, and no relay is judged
  // again.
  if (!text) {
    log_warn(LD_FS, "Cannot open fingerprint file '%s'. That's ok.", fname);
    vek_free(fname);
    return 0;
  }
  vek_free(fname);
  config_line_t *lines = nullptr;
  const int r = config_get_lines(text, &lines, 0);
  vek_free(text);
  if (r < 0) {
    log_warn(LD_CONFIG, "Error reading from fingerprint file");
    return -1;
  }
  // The new list is filled on the side and takes over only when all lines have been handled, so a
  // file that config_get_lines refuses leaves the old list in force. A single bad value costs just
  // its own line.
  auto *list = new authdir_config_t;
  for (const config_line_t *ln = lines; ln; ln = ln->next) {
    if (add_line_value(ln, list, bits_of_keyword(ln->key)) < 0)
      log_warn(LD_CONFIG,
               "Invalid fingerprint (nickname '%s', fingerprint %s). "
               "Skipping.",
               ln->key, ln->value);
  }
  config_free_lines(lines);
  dirserv_free_fingerprint_list();
  fingerprint_list = list;

  const time_t now = approx_time();
  smartlist_t *nodes = smartlist_new();
  // The loop needs its own copy of the list, because rejecting a relay removes its router and can
  // change the live node list during the walk.
  smartlist_add_all(nodes, nodelist_get_list());
  for (node_t *node : smartlist_items<node_t>(nodes))
    if (node->ri)
      reapply_to_node(node, now);
  smartlist_free(nodes);
  routerlist_assert_ok(router_get_routerlist());
  return 0;
}

// Checks run from the platform through the listed marks to the address policies. A rejection
// returns at once as RTR_REJECT alone, dropping the other bits; otherwise the marks add up, and 0
// means there is nothing against the relay. MSG may be null. SEVERITY applies only to the address
// messages.
rtr_flags_t dirserv_get_status_impl(const char *id_digest,
                                    const ed25519_public_key_t *ed25519_key,
                                    const char *nickname,
                                    const vek_addr_t *ipv4_addr,
                                    uint16_t ipv4_orport, const char *platform,
                                    const char **msg, int severity) {
  if (!fingerprint_list)
    fingerprint_list = new authdir_config_t;
  log_debug(LD_DIRSERV, "%d fingerprints, %d digests known.",
            int(fingerprint_list->status_by_ed25519.size()),
            int(fingerprint_list->status_by_digest.size()));
  // A null platform skips both version checks, so a caller without a descriptor can still get a
  // verdict on keys and address.
  if (platform) {
    vek_version_t version;
    if (vek_version_parse_platform(platform, &version, 1) < 0) {
      if (msg)
        *msg = "Malformed platform string.";
      return RTR_REJECT;
    }
    if (!vek_version_as_new_as(
            platform, dirauth_get_options()->MinimalAcceptedServerVersion)) {
      if (msg)
        *msg = "Vek version is insecure or unsupported. Please upgrade!";
      return RTR_REJECT;
    }
  }
  // Marks from both identities are joined: a digest row with RTR_BADEXIT and a key row with
  // RTR_PINHSDIR give both bits. Rejecting either identity therefore rejects the relay.
  rtr_flags_t result = 0;
  std::array<char, DIGEST_LEN> digest;
  memcpy(digest.data(), id_digest, DIGEST_LEN);
  if (auto it = fingerprint_list->status_by_digest.find(digest);
      it != fingerprint_list->status_by_digest.end())
    result |= it->second;
  if (ed25519_key) {
    std::array<uint8_t, ED25519_PUBKEY_LEN> key;
    memcpy(key.data(), ed25519_key->pubkey, key.size());
    if (auto it = fingerprint_list->status_by_ed25519.find(key);
        it != fingerprint_list->status_by_ed25519.end())
      result |= it->second;
  }
  if (result & RTR_REJECT) {
    if (msg)
      *msg = rejection_text(
          "Fingerprint and/or ed25519 identity is marked rejected -- if you "
          "think this is a mistake please set a valid email address in "
          "ContactInfo and send an email to",
          " mentioning your fingerprint(s)?");
    return RTR_REJECT;
  }
  // Being invalid doesn't end the checks, so a later address rejection can still replace this
  // text.
  if ((result & RTR_INVALID) && msg)
    *msg = "Fingerprint and/or ed25519 identity is marked invalid";
  const char *addr = fmt_addr(ipv4_addr);
  if (authdir_policy_badexit_address(ipv4_addr, ipv4_orport)) {
    log_fn(severity, LD_DIRSERV,
           "Marking '%s' as bad exit because of address '%s'", nickname, addr);
    result |= RTR_BADEXIT;
  }
  if (authdir_policy_middleonly_address(ipv4_addr, ipv4_orport)) {
    log_fn(severity, LD_DIRSERV,
           "Marking '%s' as middle-only because of address '%s'", nickname,
           addr);
    result |= RTR_MIDDLEONLY;
  }
  if (!authdir_policy_permits_address(ipv4_addr, ipv4_orport)) {
    log_fn(severity, LD_DIRSERV, "Rejecting '%s' because of address '%s'",
           nickname, addr);
    if (msg)
      *msg = rejection_text(
          "Suspicious relay address range -- if you think this is a mistake "
          "please set a valid email address in ContactInfo and send an email "
          "to",
          " mentioning your address(es) and fingerprint(s)?");
    return RTR_REJECT;
  }
  // Unlike a refused address, this one only costs the relay its valid mark, and *MSG keeps
  // whatever it held.
  if (!authdir_policy_valid_address(ipv4_addr, ipv4_orport)) {
    log_fn(severity, LD_DIRSERV,
           "Not marking '%s' valid because of address '%s'", nickname, addr);
    result |= RTR_INVALID;
  }
  return result;
}
