// The authority's judgement of uploaded descriptors and extra-info
// documents, and of the relays behind them.
#include "feature/dirauth/process_descs.h"

#include <cstring>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/dirauth_options.h"
#include "feature/dirauth/keypin.h"
#include "feature/dirauth/process_descs_internal.h"
#include "feature/dirclient/dlstatus.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/consensus_lookup.h"
#include "feature/nodelist/describe.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/node_st.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vekcert.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "feature/relay/router.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/util_string.h"
#include "lib/wallclock/approx_time.h"

namespace {

// The Ed25519 identity a descriptor's signing-key certificate certifies,
// or null.
const ed25519_public_key_t *ed25519_identity_of(const routerinfo_t *ri) {
  // The result points into RI's own certificate, so it must not be used after RI is freed. A
  // descriptor without that certificate counts as having no Ed25519 identity.
  const vek_cert_t *cert = ri->cache_info.signing_key_cert;
  return cert ? &cert->signing_key : nullptr;
}

// The pinning checks for a relay the list left without bits: RTR_REJECT
// (with *MSG) when its keys contradict the pins and pinning is on.
rtr_flags_t check_pins(const routerinfo_t *ri, const char **msg,
                       int severity) {
  const ed25519_public_key_t *ed = ed25519_identity_of(ri);
  const auto *rsa =
      reinterpret_cast<const uint8_t *>(ri->cache_info.identity_digest);
  const char *reason = nullptr;
  // Both lookups only read the pins, so a relay can be judged again and again without creating
  // one. New pins come from pin_keys, on the upload path.
  if (ed) {
    if (keypin_check(rsa, ed->pubkey) == KEYPIN_MISMATCH) {
      log_fn(severity, LD_DIR,
             "Descriptor from router %s has an Ed25519 key, but the "
             "<rsa,ed25519> keys don't match what they were before.",
             router_describe(ri));
      reason = "Ed25519 identity key or RSA identity key has changed.";
    }
  } else if (keypin_check_lone_rsa(rsa) == KEYPIN_MISMATCH) {
    log_fn(severity, LD_DIR,
           "Descriptor from router %s has no Ed25519 key, when we previously "
           "knew an Ed25519 for it. Ignoring for now, since Ed25519 keys are "
           "fairly new.",
           router_describe(ri));
    reason = "Ed25519 identity key has disappeared.";
  }
  // With AuthDirPinKeys off, a contradiction has been logged above but the relay still passes with
  // no bits.
  if (reason && dirauth_get_options()->AuthDirPinKeys) {
    if (msg)
      *msg = reason;
    return RTR_REJECT;
  }
  return 0;
}

// Marks the descriptor or extra-info document with DIGEST never to be
// fetched again, when it is one we would fetch.
void mark_undownloadable(download_status_t *dls, const char *what,
                         const char *digest) {
  if (!dls)
    return;
  log_info(LD_GENERAL,
           "Marking %s with descriptor %s as rejected, and therefore "
           "undownloadable",
           what, hex_str(digest, DIGEST_LEN));
  download_status_mark_impossible(dls);
}

// Refuses RI (freed) with RESULT and MSG before it reaches the router
// list.
router_add_result_t refuse(routerinfo_t *ri, router_add_result_t result,
                           const char **msg, const char *reason) {
  // A null REASON keeps the message that the caller has already put in *MSG, which is how the text
  // written by pin_keys survives.
  if (reason)
    *msg = reason;
  // The digest is read out of RI, so the marking has to come before the free.
  mark_undownloadable(
      router_get_dl_status_by_descriptor_digest(
          ri->cache_info.signed_descriptor_digest),
      "router", ri->cache_info.signed_descriptor_digest);
  routerinfo_free_(ri);
  return result;
}

// Judges and pins RI's keys: ROUTER_ADDED to go on, or the refusal.
router_add_result_t pin_keys(routerinfo_t *ri, const char **msg,
                             const char *source) {
  const auto *rsa =
      reinterpret_cast<const uint8_t *>(ri->cache_info.identity_digest);
  // Read once, because it steers both the replace argument and the refusal below. The local hides
  // the function's own name from here on.
  const int pin_keys = dirauth_get_options()->AuthDirPinKeys;
  int r;
  if (const ed25519_public_key_t *ed = ed25519_identity_of(ri)) {
    // This runs before the pins are touched, so a key that fails validation is not stored or
    // journalled from here.
    if (ed25519_validate_pubkey(ed) < 0) {
      log_warn(LD_DIRSERV, "Received bad key from %s (source %s)",
               router_describe(ri), source);
      return ROUTER_AUTHDIR_REJECTS;
    }
    // With pinning on, the last argument is 0: a conflicting pair gives KEYPIN_MISMATCH and the
    // old pins stay. With pinning off it is 1: the conflicting pins are dropped, the new pair is
    // stored and the answer is KEYPIN_ADDED, so the pins follow the latest upload. A pin stored
    // here remains even if the router list later turns the descriptor down.
    r = keypin_check_and_add(rsa, ed->pubkey, !pin_keys);
  } else {
    r = keypin_check_lone_rsa(rsa);
  }
  // The option is tested again because the lone-RSA lookup can report a mismatch with pinning off
  // too, and that descriptor must still go on.
  if (r == KEYPIN_MISMATCH && pin_keys) {
    log_info(LD_DIRSERV,
             "Dropping descriptor from %s (source: %s) because its key did "
             "not match an older RSA/Ed25519 keypair",
             router_describe(ri), source);
    *msg =
        "Looks like your keypair has changed? This authority previously "
        "recorded a different RSA identity for this Ed25519 identity (or vice "
        "versa.) Did you replace or copy some of your key files, but not the "
        "others? You should either restore the expected keypair, or delete "
        "your keys and restart Vek to start your relay with a new identity.";
    return ROUTER_AUTHDIR_REJECTS;
  }
  return ROUTER_ADDED;
}

// Keeps the smaller of *BEST and R, with its message; at an equal result
// the first message stays (so a good upload hears "Descriptor accepted").
void keep_worst(router_add_result_t r, const char *msg,
                router_add_result_t *best, const char **best_msg) {
  // A strictly smaller result brings its own message along even when that is null, so the reply
  // never pairs a refusal with the text of an earlier success. At an equal result only a missing
  // message is filled in: after one accepted descriptor has set "Descriptor accepted", an accepted
  // extra-info document with a null message changes nothing.
  if (r < *best || (r == *best && !*best_msg)) {
    *best = r;
    *best_msg = msg;
  }
}

// One extra-info document of an upload: its result, with *MSG.
router_add_result_t add_extrainfo(extrainfo_t *ei, const char **msg) {
  // EI is taken over on every path: it is freed on refusal or handed to the router list. The relay
  // must already be listed, so a descriptor sent in the same upload has to be added before its
  // extra-info document gets here.
  const routerinfo_t *ri = router_get_by_id_digest(ei->cache_info.identity_digest);
  router_add_result_t r = ROUTER_ADDED;
  if (!ri) {
    *msg = "No corresponding router descriptor for extra-info descriptor";
    r = ROUTER_BAD_EXTRAINFO;
  } else if (ei->cache_info.signed_descriptor_len > MAX_EXTRAINFO_UPLOAD_SIZE) {
    log_notice(LD_DIR,
               "Somebody attempted to publish an extrainfo with size %d. "
               "Either this is an attack, or the MAX_EXTRAINFO_UPLOAD_SIZE "
               "(%d) constant is too low.",
               int(ei->cache_info.signed_descriptor_len),
               int(MAX_EXTRAINFO_UPLOAD_SIZE));
    *msg = "Extrainfo document was too large";
    r = ROUTER_BAD_EXTRAINFO;
  } else {
    // The sign of the answer matters: negative drops the document quietly, positive makes it a bad
    // extra-info document, and zero lets it through. The cast is there because RI points to const
    // data while the parameter is not const.
    const int bad = routerinfo_incompatible_with_extrainfo(
        ri->identity_pkey, ei,
        const_cast<signed_descriptor_t *>(&ri->cache_info), msg);
    // This path returns before the marking below, so the digest stays open for download, unlike
    // that of a document judged bad.
    if (bad < 0) {
      extrainfo_free_(ei);
      return ROUTER_NOT_NEW;
    }
    if (bad > 0)
      r = ROUTER_BAD_EXTRAINFO;
  }
  if (r == ROUTER_BAD_EXTRAINFO) {
    // The download status sits with the router descriptor that names this extra-info digest, not
    // with EI. When no descriptor names it, there is nothing to mark. EI is freed last because its
    // digest is used for both the lookup and the log line.
    signed_descriptor_t *sd =
        router_get_by_extrainfo_digest(ei->cache_info.signed_descriptor_digest);
    mark_undownloadable(sd ? &sd->ei_dl_status : nullptr, "extrainfo",
                        ei->cache_info.signed_descriptor_digest);
    extrainfo_free_(ei);
    return r;
  }
  // From here EI belongs to the router list and must not be touched. The answer is ROUTER_ADDED
  // whatever the list does with it; only *MSG can tell more.
  router_add_extrainfo_to_routerlist(ei, msg, 0);
  return ROUTER_ADDED;
}

}  // namespace

rtr_flags_t dirserv_router_get_status(const routerinfo_t *ri, const char **msg,
                                      int severity) {
  // The digest is computed afresh from the identity key, so the approved-routers list is asked
  // about the key that the descriptor really carries. Without a usable key there is nothing to
  // look up, and the relay is refused.
  char d[DIGEST_LEN];
  if (!ri->identity_pkey || crypto_pk_get_digest(ri->identity_pkey, d) < 0) {
    log_warn(LD_BUG, "Error computing fingerprint");
    if (msg)
      *msg = "Bug: Error computing fingerprint";
    return RTR_REJECT;
  }
  const rtr_flags_t r = dirserv_get_status_impl(
      d, ed25519_identity_of(ri), ri->nickname, &ri->ipv4_addr,
      ri->ipv4_orport, ri->platform, msg, severity);
  // Any bit ends the judgement, not just RTR_REJECT. A relay that the list marks RTR_BADEXIT (16)
  // returns here with 16, and the ntor and pinning checks below are not run for it.
  if (r)
    return r;
  if (!ri->onion_curve25519_pkey) {
    log_fn(severity, LD_DIR,
           "Descriptor from router %s (platform %s) is missing an ntor "
           "curve25519 onion key.",
           router_describe(ri), ri->platform);
    if (msg)
      *msg = "Missing ntor curve25519 onion key. Please upgrade!";
    return RTR_REJECT;
  }
  return check_pins(ri, msg, severity);
}

bool dirserv_would_reject_router(const routerstatus_t *rs,
                                 const vote_routerstatus_t *vrs) {
  // This asks only for the list, version and address verdict; the ntor and pinning checks need a
  // descriptor and are not repeated. The local key must outlive the call below, since EDP points
  // at it.
  ed25519_public_key_t ed;
  const ed25519_public_key_t *edp = nullptr;
  if (vrs && vrs->has_ed25519_listing) {
    // An all-zero key in the vote entry stands for no key, so EDP stays null and the relay is
    // judged by its RSA identity alone.
    memcpy(ed.pubkey, vrs->ed25519_id, sizeof(ed.pubkey));
    if (!ed25519_public_key_is_zero(&ed))
      edp = &ed;
  }
  // No platform is at hand here and the caller wants no reason, hence the two nulls.
  const rtr_flags_t r = dirserv_get_status_impl(
      rs->identity_digest, edp, rs->nickname, &rs->ipv4_addr, rs->ipv4_orport,
      nullptr, nullptr, LOG_DEBUG);
  return (r & RTR_REJECT) != 0;
}

void dirserv_set_node_flags_from_authoritative_status(node_t *node,
                                                      rtr_flags_t authstatus) {
  // Each mark is assigned, not merged, so a bit that has gone from the list also clears its mark
  // on the node. With AUTHSTATUS 18 (2 + 16) the node becomes invalid and a bad exit, and the
  // other five marks become false. RTR_REJECT has no mark here; callers must act on it themselves.
  node->is_valid = !(authstatus & RTR_INVALID);
  node->is_bad_exit = (authstatus & RTR_BADEXIT) != 0;
  node->is_middle_only = (authstatus & RTR_MIDDLEONLY) != 0;
  node->strip_guard = (authstatus & RTR_STRIPGUARD) != 0;
  node->strip_hsdir = (authstatus & RTR_STRIPHSDIR) != 0;
  node->strip_v2dir = (authstatus & RTR_STRIPV2DIR) != 0;
  node->pin_hsdir = (authstatus & RTR_PINHSDIR) != 0;
}

int authdir_wants_to_reject_router(routerinfo_t *ri, const char **msg,
                                   int complain, int *valid_out) {
  // MSG must not be null here, although the status check would accept that: the time and address
  // refusals below write to it directly. *VALID_OUT is written only when the answer is 0.
  const int severity = complain && ri->contact_info ? LOG_NOTICE : LOG_INFO;
  const time_t now = time(nullptr);
  const rtr_flags_t status = dirserv_router_get_status(ri, msg, severity);
  if (status & RTR_REJECT)
    return -1;
  const time_t published = ri->cache_info.published_on;
  // The limit is 43200 seconds, or 12 hours. A descriptor dated 13 hours ahead is 46800 seconds
  // off, so it is refused and logged as 780 minutes; one exactly 12 hours ahead passes.
  if (published > now + ROUTER_ALLOW_SKEW) {
    log_fn(severity, LD_DIRSERV,
           "Publication time for %s is too far (%d minutes) in the future; "
           "possible clock skew. Not adding (%s)",
           router_describe(ri), int((published - now) / 60),
           esc_router_info(ri));
    *msg =
        "Rejected: Your clock is set too far in the future, or your timezone "
        "is not correct.";
    return -1;
  }
  // The limit is 86400 seconds, or 24 hours. A descriptor 25 hours old is refused and logged as
  // 1500 minutes; one exactly 24 hours old passes.
  if (published < now - ROUTER_MAX_AGE_TO_PUBLISH) {
    log_fn(severity, LD_DIRSERV,
           "Publication time for %s is too far (%d minutes) in the past. Not "
           "adding (%s)",
           router_describe(ri), int((now - published) / 60),
           esc_router_info(ri));
    *msg =
        "Rejected: Server is expired, or your clock is too far in the past, "
        "or your timezone is not correct.";
    return -1;
  }
  if (!get_options()->DirAllowPrivateAddresses) {
    // The flag delays the refusal until both families have been looked at, so a relay with two
    // internal addresses gets a log line for each.
    bool bad = false;
    if (vek_addr_is_null(&ri->ipv4_addr) ||
        vek_addr_is_internal(&ri->ipv4_addr, 0)) {
      log_info(LD_DIRSERV, "Router %s published internal IPv4 address. "
               "Refusing.", router_describe(ri));
      bad = true;
    }
    // IPv6 is optional: a relay without such an address skips this test, while a null IPv4 address
    // above is a refusal.
    if (vek_addr_family(&ri->ipv6_addr) == AF_INET6 &&
        vek_addr_is_internal(&ri->ipv6_addr, 0)) {
      log_info(LD_DIRSERV, "Router %s published internal IPv6 address. "
               "Refusing.", router_describe(ri));
      bad = true;
    }
    if (bad) {
      log_fn(severity, LD_DIRSERV, "Router %s has invalid address. Not "
             "adding (%s).", router_describe(ri), esc_router_info(ri));
      *msg = "Rejected: Address is a private address.";
      return -1;
    }
  }
  *valid_out = !(status & RTR_INVALID);
  return 0;
}

router_add_result_t dirserv_add_descriptor(routerinfo_t *ri, const char **msg,
                                           const char *source) {
  *msg = nullptr;
  // RI is owned by this function from the start: each refusal goes through refuse(), which frees
  // it, and otherwise the router list takes it. The tests that change nothing come first, and
  // pin_keys, which can store a pin and write the journal, comes after them.
  const size_t len = ri->cache_info.signed_descriptor_len;
  if (len > MAX_DESCRIPTOR_UPLOAD_SIZE) {
    log_notice(LD_DIR,
               "Somebody attempted to publish a router descriptor '%s' "
               "(source: %s) with size %d. Either this is an attack, or the "
               "MAX_DESCRIPTOR_UPLOAD_SIZE (%d) constant is too low.",
               ri->nickname, source, int(len),
               int(MAX_DESCRIPTOR_UPLOAD_SIZE));
    return refuse(ri, ROUTER_AUTHDIR_REJECTS, msg,
                  "Router descriptor was too large.");
  }
  log_info(LD_DIRSERV, "Assessing new descriptor: %s: %s", ri->nickname,
           ri->platform);
  if (get_options()->AuthDirSupport048Clients && !ri->onion_pkey) {
    log_info(LD_DIRSERV,
             "Rejecting descriptor from %s (source: %s); it has no TAP key.",
             router_describe(ri), source);
    return refuse(ri, ROUTER_AUTHDIR_REJECTS, msg,
                  "Missing TAP key in descriptor.");
  }
  const routerinfo_t *old =
      router_get_by_id_digest(ri->cache_info.identity_digest);
  // Only a strictly newer descriptor can be dropped as cosmetic; one with the same or an older
  // time goes on to the router list for judgement. Our own descriptor is exempt, so it is replaced
  // even when little has changed.
  if (old && old->cache_info.published_on < ri->cache_info.published_on &&
      router_differences_are_cosmetic(old, ri) && !router_is_me(ri)) {
    log_info(LD_DIRSERV,
             "Not replacing descriptor from %s (source: %s); differences are "
             "cosmetic.",
             router_describe(ri), source);
    return refuse(ri, ROUTER_NOT_NEW, msg,
                  "Not replacing router descriptor; no information has "
                  "changed since the last one with this identity.");
  }
  // pin_keys sets *MSG itself, so refuse() gets a null reason and leaves that text alone.
  const router_add_result_t pinned = pin_keys(ri, msg, source);
  if (pinned != ROUTER_ADDED)
    return refuse(ri, pinned, msg, nullptr);

  // This compares RI with the descriptor it is about to replace, so it must run before the router
  // list is changed.
  ri->needs_retest_if_added = dirserv_should_launch_reachability_test(ri, old);
  // The router list may free RI: keep what the log lines need.
  const std::string nickname = ri->nickname;
  const router_add_result_t r = router_add_to_routerlist(ri, msg, 0, 0);
  // Only on ROUTER_ADDED is RI used again, because only then is it known to be held by the router
  // list. The temporary list is just the form in which the announcement takes its argument; RI
  // stays with the router list.
  if (r == ROUTER_ADDED) {
    smartlist_t *added = smartlist_new();
    smartlist_add(added, ri);
    routerlist_descriptors_added(added, 0);
    smartlist_free(added);
    if (!*msg)
      *msg = "Descriptor accepted";
    log_info(LD_DIRSERV, "Added descriptor from '%s' (source: %s): %s.",
             nickname.c_str(), source, *msg);
  } else {
    log_info(LD_DIRSERV, "Did not add descriptor from '%s' (source: %s): %s.",
             nickname.c_str(), source, *msg ? *msg : "(no message)");
  }
  return r;
}

router_add_result_t dirserv_add_multiple_descriptors(const char *desc,
                                                     size_t len,
                                                     uint8_t purpose,
                                                     const char *source,
                                                     const char **msg) {
  vek_assert(msg);
  *msg = nullptr;
  // The whole upload is tested at once, so one bad byte refuses every document in it before any is
  // parsed.
  if (!string_is_utf8_no_bom(desc, len)) {
    *msg = "descriptor(s) or extrainfo(s) not valid UTF-8 or had BOM.";
    return ROUTER_AUTHDIR_REJECTS;
  }
  std::string annotations = "@uploaded-at " + iso_time_string(approx_time()) +
                            "\n@source " + escaped(source) + "\n";
  // The annotations are the only way the purpose reaches the parser, and the assertion on
  // ri->purpose below depends on it. General descriptors need no such line.
  if (purpose != ROUTER_PURPOSE_GENERAL)
    annotations += std::string("@purpose ") +
                   router_purpose_to_string(purpose) + "\n";
  // The text may be at most 255 characters; a longer one, for instance from a long SOURCE, refuses
  // the upload as a whole.
  if (annotations.size() >= 256) {
    *msg = "Couldn't format annotations";
    return ROUTER_ANNOTATIONS_UNFORMATTABLE;
  }
  // Starts at the best result, which keep_worst can only lower.
  router_add_result_t best = ROUTER_ADDED;
  const char *best_msg = nullptr;
  smartlist_t *list = smartlist_new();
  const char *s = desc;
  router_parse_list_from_string(&s, desc + len, list, SAVED_NOWHERE, 0, 0,
                                annotations.c_str(), nullptr);
  int n_parsed = smartlist_len(list);
  // Every RI is given away inside the loop, so afterwards the list holds pointers that may be
  // dangling. It is then cleared without freeing its elements and reused for the second pass.
  for (routerinfo_t *ri : smartlist_items<routerinfo_t>(list)) {
    vek_assert(ri->purpose == purpose);
    const char *m = nullptr;
    const router_add_result_t r = dirserv_add_descriptor(ri, &m, source);
    keep_worst(r, m, &best, &best_msg);
  }
  smartlist_clear(list);
  // The parser moves S forward, so it goes back to the start for a second pass over the same text,
  // this time for extra-info documents. The order matters: add_extrainfo looks up relays that the
  // first pass may just have added.
  s = desc;
  router_parse_list_from_string(&s, desc + len, list, SAVED_NOWHERE, 1, 0,
                                nullptr, nullptr);
  n_parsed += smartlist_len(list);
  for (extrainfo_t *ei : smartlist_items<extrainfo_t>(list)) {
    const char *m = nullptr;
    const router_add_result_t r = add_extrainfo(ei, &m);
    keep_worst(r, m, &best, &best_msg);
  }
  smartlist_free(list);
  // An upload with a single accepted extra-info document may leave no message at all and is
  // answered "(no message)". With nothing parsed, the initial ROUTER_ADDED would claim a success,
  // so it becomes ROUTER_NOT_NEW.
  if (best_msg) {
    *msg = best_msg;
  } else if (n_parsed) {
    *msg = "(no message)";
  } else {
    *msg = "No descriptors found in your POST.";
    if (best == ROUTER_ADDED)
      best = ROUTER_NOT_NEW;
  }
  return best;
}

int validate_recommended_package_line(const char *line) {
  // NAME, VERSION and URL: each non-empty and followed by one space.
  const char *cp = line;
  // For "pkg 1.0 url t=v" the three rounds leave CP at "t=v". A doubled space makes END equal CP
  // and fails, as does a line that ends before the third space.
  for (int word = 0; word < 3; ++word) {
    const char *end = strchr(cp, ' ');
    if (!end || end == cp)
      return 0;
    cp = end + 1;
  }
  // DIGESTS: TYPE=VALUE entries joined by single spaces, nothing after.
  do {
    // For "t=v", EQ is at 1 and END at 3, so type and value are both non-empty. "=v", "t=" and
    // "t=v=" all fail, the last because a value may not contain another equals sign. The body runs
    // at least once, so an empty DIGESTS part fails here too.
    const char *end = cp + strcspn(cp, " ");
    const char *eq = static_cast<const char *>(memchr(cp, '=', size_t(end - cp)));
    if (!eq || eq == cp || eq + 1 == end ||
        memchr(eq + 1, '=', size_t(end - eq - 1)))
      return 0;
    if (*end == '\0')
      return 1;
    cp = end + 1;
  } while (*cp);
  // Reached only when a space follows the last entry: CP then stands on the terminator and the
  // line is refused.
  return 0;
}
