/*
 * Constant rows for the tokenizer, one table for router descriptors and one for extra-info
 * documents, giving each keyword's argument bounds, its permitted occurrences, any required object
 * and any fixed position. The two local helpers shorten the commonest shapes. The tables check
 * form only: what an argument means, and whether keys, certificates and signatures agree, is left
 * to the code that receives the tokens. That code may index an argument without a check only up to
 * the minimum given here.
 */
#include "feature/dirparse/routerdesc_tokens.h"

#include "feature/dirparse/token_rows.h"

namespace {

using token_rows::ANY;
using token_rows::args;
using token_rows::line;

// An exit-policy line: any arguments, any number of times.
constexpr token_rule_t policy_row(const char *kw, directory_keyword v) {
  // Having no argument minimum makes this looser than its reader: a bare "accept" passes the
  // table, and router_parse_addr_policy then returns null because it wants exactly one argument.
  return args(kw, v, 0, ANY, 0, ANY);
}

// A statistics line of an extra-info document: counted, never read.
constexpr token_rule_t stat(const char *kw, directory_keyword v) {
  // A line may be missing, but a second one with the same keyword breaks the limit of 1.
  return args(kw, v, 0, ANY, 0, 1);
}

}  // namespace

// "router" must come first and "router-signature" last, wherever their rows stand in the table.
// "onion-key" and "onion-key-crosscert" are each optional, and separate rows can't express that
// one calls for the other, so such a pairing has to be checked after tokenizing. The "@purpose"
// row is written out field by field because its last field marks it as an annotation, which the
// other rows don't set. The four policy rows also serve single entries read by
// router_parse_addr_policy_item_from_string.
const token_rule_t routerdesc_token_table[] = {
    policy_row("reject", K_REJECT),
    policy_row("accept", K_ACCEPT),
    policy_row("reject6", K_REJECT6),
    policy_row("accept6", K_ACCEPT6),
    args("router", K_ROUTER, 5, ANY, 1, 1, NO_OBJ, AT_START),
    line("ipv6-policy", K_IPV6_POLICY, 0, 1),
    args("signing-key", K_SIGNING_KEY, 0, 0, 1, 1, NEED_KEY_1024),
    args("onion-key", K_ONION_KEY, 0, 0, 0, 1, NEED_KEY_1024),
    args("ntor-onion-key", K_ONION_KEY_NTOR, 1, ANY, 1, 1),
    args("router-signature", K_ROUTER_SIGNATURE, 0, 0, 1, 1, NEED_OBJ, AT_END),
    line("published", K_PUBLISHED, 1, 1),
    args("uptime", K_UPTIME, 1, ANY, 0, 1),
    line("fingerprint", K_FINGERPRINT, 0, 1),
    args("hibernating", K_HIBERNATING, 1, ANY, 0, 1),
    line("platform", K_PLATFORM, 0, 1),
    line("proto", K_PROTO, 1, 1),
    line("contact", K_CONTACT, 0, 1),
    args("read-history", K_READ_HISTORY, 0, ANY, 0, 1),
    args("write-history", K_WRITE_HISTORY, 0, ANY, 0, 1),
    args("extra-info-digest", K_EXTRA_INFO_DIGEST, 1, ANY, 0, 1),
    args("hidden-service-dir", K_HIDDEN_SERVICE_DIR, 0, 0, 0, 1),
    args("identity-ed25519", K_IDENTITY_ED25519, 0, 0, 1, 1, NEED_OBJ),
    args("master-key-ed25519", K_MASTER_KEY_ED25519, 1, ANY, 1, 1),
    args("router-sig-ed25519", K_ROUTER_SIG_ED25519, 1, ANY, 1, 1),
    args("onion-key-crosscert", K_ONION_KEY_CROSSCERT, 0, 0, 0, 1, NEED_OBJ),
    args("ntor-onion-key-crosscert", K_NTOR_ONION_KEY_CROSSCERT, 1, 1, 1, 1,
         NEED_OBJ),
    args("allow-single-hop-exits", K_ALLOW_SINGLE_HOP_EXITS, 0, 0, 0, 1),
    args("family", K_FAMILY, 0, ANY, 0, 1),
    args("family-cert", K_FAMILY_CERT, 0, ANY, 0, ANY, NEED_OBJ),
    args("caches-extra-info", K_CACHES_EXTRA_INFO, 0, 0, 0, 1),
    args("or-address", K_OR_ADDRESS, 1, ANY, 0, ANY),
    line("opt", K_OPT, 0, ANY, OBJ_OK),
    args("bandwidth", K_BANDWIDTH, 3, ANY, 1, 1),
    {"@purpose", A_PURPOSE, 1, ANY, false, NO_OBJ, 0, 1, AT_ANYWHERE, true},
    args("tunnelled-dir-server", K_TUNNELLED_DIR_SERVER, 0, 0, 0, 1),
    END_OF_TABLE,
};

// "extra-info" must open the document although its row is the last, and "router-signature" must
// close it. The Ed25519 identity and signature are both required exactly once, as in the
// descriptor table. The history and statistics lines are all optional; each needs a row so that
// its keyword is known and a repeat is caught.
const token_rule_t extrainfo_token_table[] = {
    args("router-signature", K_ROUTER_SIGNATURE, 0, 0, 1, 1, NEED_OBJ, AT_END),
    line("published", K_PUBLISHED, 1, 1),
    args("identity-ed25519", K_IDENTITY_ED25519, 0, 0, 1, 1, NEED_OBJ),
    args("router-sig-ed25519", K_ROUTER_SIG_ED25519, 1, ANY, 1, 1),
    line("opt", K_OPT, 0, ANY, OBJ_OK),
    stat("read-history", K_READ_HISTORY),
    stat("write-history", K_WRITE_HISTORY),
    stat("dirreq-stats-end", K_DIRREQ_STATS_END),
    stat("dirreq-v2-ips", K_DIRREQ_V2_IPS),
    stat("dirreq-v3-ips", K_DIRREQ_V3_IPS),
    stat("dirreq-v2-reqs", K_DIRREQ_V2_REQS),
    stat("dirreq-v3-reqs", K_DIRREQ_V3_REQS),
    stat("dirreq-v2-share", K_DIRREQ_V2_SHARE),
    stat("dirreq-v3-share", K_DIRREQ_V3_SHARE),
    stat("dirreq-v2-resp", K_DIRREQ_V2_RESP),
    stat("dirreq-v3-resp", K_DIRREQ_V3_RESP),
    stat("dirreq-v2-direct-dl", K_DIRREQ_V2_DIRECT_DL),
    stat("dirreq-v3-direct-dl", K_DIRREQ_V3_DIRECT_DL),
    stat("dirreq-v2-tunneled-dl", K_DIRREQ_V2_TUNNELED_DL),
    stat("dirreq-v3-tunneled-dl", K_DIRREQ_V3_TUNNELED_DL),
    stat("entry-stats-end", K_ENTRY_STATS_END),
    stat("entry-ips", K_ENTRY_IPS),
    stat("cell-stats-end", K_CELL_STATS_END),
    stat("cell-processed-cells", K_CELL_PROCESSED_CELLS),
    stat("cell-queued-cells", K_CELL_QUEUED_CELLS),
    stat("cell-time-in-queue", K_CELL_TIME_IN_QUEUE),
    stat("cell-circuits-per-decile", K_CELL_CIRCUITS_PER_DECILE),
    stat("exit-stats-end", K_EXIT_STATS_END),
    stat("exit-kibibytes-written", K_EXIT_WRITTEN),
    stat("exit-kibibytes-read", K_EXIT_READ),
    stat("exit-streams-opened", K_EXIT_OPENED),
    args("extra-info", K_EXTRA_INFO, 2, ANY, 1, 1, NO_OBJ, AT_START),
    END_OF_TABLE,
};
