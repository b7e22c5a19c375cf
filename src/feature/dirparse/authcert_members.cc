/*
 * Defines the grammar that the tokenizer applies to a key certificate: which keywords may occur,
 * how many arguments and what object each takes, and how often it may appear.
 */
#include "feature/dirparse/authcert_members.h"

namespace {

// The maximum count comes before the minimum here, the reverse of the initializer below. With both
// left out, a keyword must appear exactly once.
constexpr token_rule_t row(const char *kw, directory_keyword v, int min_args,
                           int max_args, bool concat, obj_syntax os,
                           int max_cnt = 1, int min_cnt = 1) {
  return {kw, v, min_args, max_args, concat, os, min_cnt, max_cnt,
          AT_ANYWHERE, false};
}

}  // namespace

// The trailing 1, 0 makes dir-address the only optional keyword.
const token_rule_t dir_key_certificate_table[] = {
    row("dir-key-certificate-version", K_DIR_KEY_CERTIFICATE_VERSION, 1,
        UNLIMITED, false, NO_OBJ),
    row("dir-identity-key", K_DIR_IDENTITY_KEY, 0, 0, false, NEED_KEY),
    row("dir-key-published", K_DIR_KEY_PUBLISHED, 1, 1, true, NO_OBJ),
    row("dir-key-expires", K_DIR_KEY_EXPIRES, 1, 1, true, NO_OBJ),
    row("dir-signing-key", K_DIR_SIGNING_KEY, 0, 0, false, NEED_KEY),
    row("dir-key-crosscert", K_DIR_KEY_CROSSCERT, 0, 0, false, NEED_OBJ),
    row("dir-key-certification", K_DIR_KEY_CERTIFICATION, 0, 0, false,
        NEED_OBJ),
    row("dir-address", K_DIR_ADDRESS, 1, UNLIMITED, false, NO_OBJ, 1, 0),
    row("fingerprint", K_FINGERPRINT, 1, 1, true, NO_OBJ),
    END_OF_TABLE,
};
