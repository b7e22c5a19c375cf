// The voters of a vote or consensus ("dir-source" sections), with their
// legacy keys and the document's shared-random data.
#include <cstring>
#include <string>

#include "feature/dirauth/dirvote.h"
#include "feature/dirparse/ns_parse_internal.h"
#include "feature/dirparse/tokenizer.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authority_cert_st.h"
#include "feature/nodelist/networkstatus_voter_info_st.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/inaddr.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// Links the zeroed voter into ns->voters before any field is filled, so a parse that fails halfway
// still leaves it reachable through ns. The zeroes matter later: parse_contact and
// parse_vote_digest read a null contact and an all-zero digest as "not seen yet".
networkstatus_voter_info_t *new_voter(networkstatus_t *ns) {
  auto *voter = static_cast<networkstatus_voter_info_t *>(
      vek_malloc_zero(sizeof(networkstatus_voter_info_t)));
  voter->sigs = smartlist_new();
  smartlist_add(ns->voters, voter);
  return voter;
}

// Checks that the voter of a vote is its certificate's authority.
int check_vote_voter(const networkstatus_t *ns,
                     networkstatus_voter_info_t *voter) {
  // A vote names no digest for itself, so the document's own SHA-1 is stored. Both ns->digests and
  // ns->cert must therefore be filled before ns_parse_voters runs on anything but a consensus.
  memcpy(voter->vote_digest, ns->digests.d[DIGEST_SHA1], DIGEST_LEN);
  if (memcmp(voter->identity_digest, ns->cert->cache_info.identity_digest,
             DIGEST_LEN)) {
    log_warn(LD_DIR, "Mismatch between identities in certificate and vote");
    return -1;
  }
  if (authority_cert_is_denylisted(ns->cert)) {
    log_warn(LD_DIR,
             "Rejecting vote signature made with denylisted signing key %s",
             hex_str(ns->cert->signing_key_digest, DIGEST_LEN));
    return -1;
  }
  return 0;
}

// Starts a new voter from one dir-source item. The item's arguments are nickname, identity digest,
// address, IPv4 address, directory port and OR port; args[0] to args[5] are read without a count
// check because the token tables demand at least six.
int parse_dir_source(networkstatus_t *ns, const directory_token_t *tok,
                     networkstatus_voter_info_t **current) {
  // *current moves on before the fields are checked, so the contact and vote-digest items that
  // follow belong to this voter.
  networkstatus_voter_info_t *voter = *current = new_voter(ns);
  voter->nickname = vek_strdup(tok->args[0]);
  if (!ns_decode_hex_digest(voter->identity_digest, tok->args[1])) {
    log_warn(LD_DIR,
             "Error decoding identity digest %s in network-status document.",
             escaped(tok->args[1]));
    return -1;
  }
  voter->address = vek_strdup(tok->args[2]);
  uint32_t in4 = 0;
  if (vek_inet_pton(AF_INET, tok->args[3], &in4) != 1) {
    log_warn(LD_DIR, "Error decoding IP address %s in network-status.",
             escaped(tok->args[3]));
    return -1;
  }
  // in4 is still in network byte order, as the address parser wrote it, so it is handed on without
  // a swap.
  vek_addr_from_ipv4n(&voter->ipv4_addr, in4);
  // One flag for each port, so that a good second port can't hide a bad first one. Port 0 is in
  // range; 65536 is not.
  int ok_dir = 0, ok_or = 0;
  voter->ipv4_dirport =
      uint16_t(vek_parse_long(tok->args[4], 10, 0, 65535, &ok_dir, nullptr));
  voter->ipv4_orport =
      uint16_t(vek_parse_long(tok->args[5], 10, 0, 65535, &ok_or, nullptr));
  if (!ok_dir || !ok_or)
    return -1;
  return ns->type == NS_TYPE_CONSENSUS ? 0 : check_vote_voter(ns, voter);
}

// A contact belongs to the latest dir-source. One that comes before the first dir-source, or a
// second one for the same voter, fails the whole document.
int parse_contact(const directory_token_t *tok,
                  networkstatus_voter_info_t *current) {
  if (!current || current->contact) {
    log_warn(LD_DIR, "contact element is out of place.");
    return -1;
  }
  current->contact = vek_strdup(tok->args[0]);
  return 0;
}

int parse_vote_digest(const directory_token_t *tok,
                      networkstatus_voter_info_t *current) {
  // A digest that is already nonzero means this voter has had its vote-digest.
  if (!current || !vek_digest_is_zero(current->vote_digest)) {
    log_warn(LD_DIR, "vote-digest element is out of place.");
    return -1;
  }
  if (!ns_decode_hex_digest(current->vote_digest, tok->args[0])) {
    log_warn(LD_DIR,
             "Error decoding vote digest %s in network-status consensus.",
             escaped(tok->args[0]));
    return -1;
  }
  return 0;
}

// Walks the items in document order, since position alone ties a contact or digest to its voter:
// in "dir-source A, contact, vote-digest, dir-source B, contact" the second contact goes to B.
// Other keywords leave r at 0 and are passed over.
int parse_voter_items(networkstatus_t *ns, smartlist_t *tokens) {
  networkstatus_voter_info_t *current = nullptr;
  for (int i = 0; i < smartlist_len(tokens); ++i) {
    auto *tok = static_cast<directory_token_t *>(smartlist_get(tokens, i));
    int r = 0;
    if (tok->tp == K_DIR_SOURCE)
      r = parse_dir_source(ns, tok, &current);
    else if (tok->tp == K_CONTACT)
      r = parse_contact(tok, current);
    else if (tok->tp == K_VOTE_DIGEST)
      r = parse_vote_digest(tok, current);
    if (r < 0)
      return -1;
  }
  return 0;
}

// One shared-random value; a bad one is logged and left out.
sr_srv_t *parse_srv(smartlist_t *tokens, directory_keyword kw,
                    const char *which, const char *from) {
  // An absent value and an unreadable one both give null, and neither fails the document.
  directory_token_t *tok = find_opt_by_keyword(tokens, kw);
  if (!tok)
    return nullptr;
  // The list only borrows the token's strings, so freeing it below releases the list and not the
  // arguments. The joined text is a separate allocation with its own free.
  smartlist_t *args = smartlist_new();
  for (int i = 0; i < tok->n_args; ++i)
    smartlist_add(args, tok->args[i]);
  sr_srv_t *srv = sr_parse_srv(args);
  if (!srv) {
    char *joined = smartlist_join_strings(args, " ", 0, nullptr);
    log_warn(LD_DIR, "SR: Unparseable SRV %s", escaped(joined));
    log_warn(LD_DIR, "SR: Unable to parse %s SRV from %s", which, from);
    vek_free(joined);
  }
  smartlist_free(args);
  return srv;
}

void parse_srvs(networkstatus_t *ns, smartlist_t *tokens, const char *from) {
  ns->previous_srv = parse_srv(tokens, K_PREVIOUS_SRV, "previous", from);
  ns->current_srv = parse_srv(tokens, K_CURRENT_SRV, "current", from);
}

void parse_legacy_key(networkstatus_t *ns, smartlist_t *tokens) {
  directory_token_t *tok = find_opt_by_keyword(tokens, K_LEGACY_DIR_KEY);
  if (!tok)
    return;
  // Index 0 exists because ns_parse_voters has already refused an empty list.
  auto *voter =
      static_cast<networkstatus_voter_info_t *>(smartlist_get(ns->voters, 0));
  if (!ns_decode_hex_digest(voter->legacy_id_digest, tok->args[0])) {
    // A failed decode may have written part of the digest, so the field is cleared again and the
    // vote goes on without a legacy key.
    memset(voter->legacy_id_digest, 0, DIGEST_LEN);
    log_warn(LD_DIR, "Invalid legacy key digest %s on vote.",
             escaped(tok->args[0]));
  }
}

}  // namespace

// Returns 0, or -1 with ns->voters created and perhaps partly filled. The count checks come before
// the legacy key and the shared-random steps because those take voter 0 for granted.
int ns_parse_voters(networkstatus_t *ns, smartlist_t *tokens) {
  ns->voters = smartlist_new();
  if (parse_voter_items(ns, tokens) < 0)
    return -1;
  if (smartlist_len(ns->voters) == 0) {
    log_warn(LD_DIR, "Missing dir-source elements in a networkstatus.");
    return -1;
  }
  if (ns->type != NS_TYPE_CONSENSUS && smartlist_len(ns->voters) > 1) {
    log_warn(LD_DIR, "Too many dir-source elements in a vote networkstatus.");
    return -1;
  }
  // A consensus has many voters and no legacy key of its own, so only its shared-random values
  // remain to be read.
  if (ns->type == NS_TYPE_CONSENSUS) {
    parse_srvs(ns, tokens, "consensus");
    return 0;
  }
  parse_legacy_key(ns, tokens);
  // Commits and shared-random values are read for votes alone; a document that is neither a vote
  // nor a consensus stops after its legacy key.
  if (ns->type == NS_TYPE_VOTE) {
    dirvote_parse_sr_commits(ns, tokens);
    auto *voter = static_cast<networkstatus_voter_info_t *>(
        smartlist_get(ns->voters, 0));
    // The voter's identity in hex names the source in the warnings of both parse_srv calls.
    const std::string hex = hex_str(voter->identity_digest, DIGEST_LEN);
    parse_srvs(ns, tokens, hex.c_str());
  }
  return 0;
}
