// The token tables of router descriptors and extra-info documents. Single
// address-policy entries are read with the descriptor table too (its
// accept and reject rows).
#pragma once

#include "feature/dirparse/tokenizer.h"

extern const token_rule_t routerdesc_token_table[];
extern const token_rule_t extrainfo_token_table[];
