// The token rows of an authority key certificate. The certificate parser
// uses them as its table; the vote parser's header table repeats them for
// the certificate embedded in every vote.
#pragma once

#include "feature/dirparse/tokenizer.h"

// A constant table ending in END_OF_TABLE.
extern const token_rule_t dir_key_certificate_table[];
