// Pieces of the microdescriptor parser shared by its files and its tests.
#pragma once

struct microdesc_t;
struct smartlist_t;
struct token_rule_t;

// The token table of one microdescriptor.
extern const token_rule_t microdesc_token_table[];

// Where the microdescriptor after the one at S starts within [S, EOS), or
// null when S's runs to EOS. A start is a line beginning with "@" or
// "onion-key" that leaves more than 32 bytes to the end.
const char *find_start_of_next_microdesc(const char *s, const char *eos);

// Fills MD's keys, addresses, family and policies from the TOKENS of one
// microdescriptor (checked against microdesc_token_table). 0, or -1 after a
// warning naming the first bad item.
int microdesc_take_items(microdesc_t *md, smartlist_t *tokens);
