// The token table of router descriptors. So far it holds the four
// exit-policy rows, which single policy entries are read with too; the
// descriptor parser adds the other rows.
#pragma once

#include "feature/dirparse/tokenizer.h"

extern const token_rule_t routerdesc_token_table[];
