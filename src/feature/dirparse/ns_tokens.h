// The token tables of votes, consensuses and detached-signature documents:
// one for each header kind, one shared by every entry, one for the footer
// and one for detached signatures. Constant; any thread.
#pragma once

#include "feature/dirparse/tokenizer.h"

// Each a constant table ending in END_OF_TABLE.
extern const token_rule_t networkstatus_consensus_token_table[];
// Also holds the rows of the authority certificate embedded in a vote.
extern const token_rule_t networkstatus_token_table[];
extern const token_rule_t rtrstatus_token_table[];
extern const token_rule_t networkstatus_vote_footer_token_table[];
extern const token_rule_t networkstatus_detached_signature_token_table[];
