/*
 * Constant rows that tell the tokenizer which keywords each part of a network-status document may
 * hold, how many arguments each takes, how often it may appear and whether an object must follow.
 * In args() rows the first pair of numbers bounds the arguments and the second the occurrences;
 * line() rows give the occurrences only. Parsers index arguments on the strength of these bounds:
 * parse_dir_source reads args[5] because both dir-source rows ask for six. Lowering a minimum here
 * therefore means adding a check there.
 */
#include "feature/dirparse/ns_tokens.h"

#include "feature/dirparse/token_rows.h"

namespace {

using token_rows::ANY;
using token_rows::args;
using token_rows::line;

}  // namespace

// A consensus lists many voters, so dir-source, contact and vote-digest must appear at least once
// and may repeat. The rows only count them; which contact belongs to which voter, and whether one
// is doubled, is settled by parse_voter_items. The shared-random values are optional but take
// exactly two arguments when present. "consensus-method" has exactly one argument, while the vote
// table has "consensus-methods" with one or more.
const token_rule_t networkstatus_consensus_token_table[] = {
    args("network-status-version", K_NETWORK_STATUS_VERSION, 1, ANY, 1, 1,
         NO_OBJ, AT_START),
    args("vote-status", K_VOTE_STATUS, 1, ANY, 1, 1),
    line("valid-after", K_VALID_AFTER, 1, 1),
    line("fresh-until", K_FRESH_UNTIL, 1, 1),
    line("valid-until", K_VALID_UNTIL, 1, 1),
    args("voting-delay", K_VOTING_DELAY, 2, ANY, 1, 1),
    line("opt", K_OPT, 0, ANY, OBJ_OK),
    args("dir-source", K_DIR_SOURCE, 6, ANY, 1, ANY),
    line("contact", K_CONTACT, 1, ANY),
    args("vote-digest", K_VOTE_DIGEST, 1, ANY, 1, ANY),
    line("known-flags", K_KNOWN_FLAGS, 1, 1),
    line("client-versions", K_CLIENT_VERSIONS, 0, 1),
    line("server-versions", K_SERVER_VERSIONS, 0, 1),
    args("consensus-method", K_CONSENSUS_METHOD, 1, 1, 0, 1),
    args("params", K_PARAMS, 0, ANY, 0, 1),
    args("shared-rand-previous-value", K_PREVIOUS_SRV, 2, 2, 0, 1),
    args("shared-rand-current-value", K_CURRENT_SRV, 2, 2, 0, 1),
    line("recommended-client-protocols", K_RECOMMENDED_CLIENT_PROTOCOLS, 0, 1),
    line("recommended-relay-protocols", K_RECOMMENDED_RELAY_PROTOCOLS, 0, 1),
    line("required-client-protocols", K_REQUIRED_CLIENT_PROTOCOLS, 0, 1),
    line("required-relay-protocols", K_REQUIRED_RELAY_PROTOCOLS, 0, 1),
    END_OF_TABLE,
};

// The first row of a keyword decides its arguments; every row's counts are
// checked, so the second "known-flags" row only repeats the first's limit.
const token_rule_t networkstatus_token_table[] = {
    args("network-status-version", K_NETWORK_STATUS_VERSION, 1, ANY, 1, 1,
         NO_OBJ, AT_START),
    args("vote-status", K_VOTE_STATUS, 1, ANY, 1, 1),
    line("published", K_PUBLISHED, 1, 1),
    line("valid-after", K_VALID_AFTER, 1, 1),
    line("fresh-until", K_FRESH_UNTIL, 1, 1),
    line("valid-until", K_VALID_UNTIL, 1, 1),
    args("voting-delay", K_VOTING_DELAY, 2, ANY, 1, 1),
    args("known-flags", K_KNOWN_FLAGS, 0, ANY, 1, 1),
    args("params", K_PARAMS, 0, ANY, 0, 1),
    line("fingerprint", K_FINGERPRINT, 0, ANY),
    args("signing-ed25519", K_SIGNING_CERT_ED, 0, 0, 0, 1, NEED_OBJ),
    args("shared-rand-participate", K_SR_FLAG, 0, 0, 0, 1),
    args("shared-rand-commit", K_COMMIT, 3, ANY, 0, ANY),
    args("shared-rand-previous-value", K_PREVIOUS_SRV, 2, 2, 0, 1),
    args("shared-rand-current-value", K_CURRENT_SRV, 2, 2, 0, 1),
    line("package", K_PACKAGE, 0, ANY),
    line("recommended-client-protocols", K_RECOMMENDED_CLIENT_PROTOCOLS, 0, 1),
    line("recommended-relay-protocols", K_RECOMMENDED_RELAY_PROTOCOLS, 0, 1),
    line("required-client-protocols", K_REQUIRED_CLIENT_PROTOCOLS, 0, 1),
    line("required-relay-protocols", K_REQUIRED_RELAY_PROTOCOLS, 0, 1),
    args("dir-key-certificate-version", K_DIR_KEY_CERTIFICATE_VERSION, 1, ANY,
         1, 1),
    args("dir-identity-key", K_DIR_IDENTITY_KEY, 0, 0, 1, 1, NEED_KEY),
    line("dir-key-published", K_DIR_KEY_PUBLISHED, 1, 1),
    line("dir-key-expires", K_DIR_KEY_EXPIRES, 1, 1),
    args("dir-signing-key", K_DIR_SIGNING_KEY, 0, 0, 1, 1, NEED_KEY),
    args("dir-key-crosscert", K_DIR_KEY_CROSSCERT, 0, 0, 1, 1, NEED_OBJ),
    args("dir-key-certification", K_DIR_KEY_CERTIFICATION, 0, 0, 1, 1,
         NEED_OBJ),
    args("dir-address", K_DIR_ADDRESS, 1, ANY, 0, 1),
    line("opt", K_OPT, 0, ANY, OBJ_OK),
    line("contact", K_CONTACT, 1, 1),
    args("dir-source", K_DIR_SOURCE, 6, ANY, 1, 1),
    args("legacy-dir-key", K_LEGACY_DIR_KEY, 1, ANY, 0, 1),
    line("known-flags", K_KNOWN_FLAGS, 1, 1),
    line("client-versions", K_CLIENT_VERSIONS, 0, 1),
    line("server-versions", K_SERVER_VERSIONS, 0, 1),
    args("consensus-methods", K_CONSENSUS_METHODS, 1, ANY, 1, 1),
    END_OF_TABLE,
};

// Each entry needs exactly one "r" with seven or more arguments, one "s", which may have no
// arguments, and one "pr". "a", "id" and "m" may repeat or be absent, and "a" has at least one
// argument, so its args[0] can be read directly. The order of the rows says nothing about the
// order of lines in an entry: "p" stands first here but is not tied to the start.
const token_rule_t rtrstatus_token_table[] = {
    line("p", K_P, 0, 1),
    args("r", K_R, 7, ANY, 1, 1),
    args("a", K_A, 1, ANY, 0, ANY),
    args("s", K_S, 0, ANY, 1, 1),
    line("v", K_V, 0, 1),
    args("w", K_W, 0, ANY, 0, 1),
    line("m", K_M, 0, ANY),
    args("id", K_ID, 2, ANY, 0, ANY),
    line("pr", K_PROTO, 1, 1),
    line("opt", K_OPT, 0, ANY, OBJ_OK),
    END_OF_TABLE,
};

// Every row has a minimum of 0, so a footer without a single signature still passes this table;
// whether enough signatures are there has to be decided after tokenizing. A directory-signature
// that does appear needs two arguments and an object.
const token_rule_t networkstatus_vote_footer_token_table[] = {
    args("directory-footer", K_DIRECTORY_FOOTER, 0, 0, 0, 1),
    args("bandwidth-weights", K_BW_WEIGHTS, 0, ANY, 0, 1),
    args("directory-signature", K_DIRECTORY_SIGNATURE, 2, ANY, 0, ANY,
         NEED_OBJ),
    END_OF_TABLE,
};

// Unlike the footer, this document must carry at least one directory-signature, and it must open
// with its one consensus-digest. The additional rows are optional and repeatable, with higher
// minimums: three arguments for a digest and four for a signature, against two for a
// directory-signature.
const token_rule_t networkstatus_detached_signature_token_table[] = {
    args("consensus-digest", K_CONSENSUS_DIGEST, 1, ANY, 1, 1, NO_OBJ,
         AT_START),
    args("additional-digest", K_ADDITIONAL_DIGEST, 3, ANY, 0, ANY),
    line("valid-after", K_VALID_AFTER, 1, 1),
    line("fresh-until", K_FRESH_UNTIL, 1, 1),
    line("valid-until", K_VALID_UNTIL, 1, 1),
    args("additional-signature", K_ADDITIONAL_SIGNATURE, 4, ANY, 0, ANY,
         NEED_OBJ),
    args("directory-signature", K_DIRECTORY_SIGNATURE, 2, ANY, 1, ANY,
         NEED_OBJ),
    END_OF_TABLE,
};
