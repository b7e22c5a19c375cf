// The tokenizer of directory documents. A document is a sequence of items:
// one keyword line, optionally followed by one armoured object
// ("-----BEGIN type-----", base64, "-----END type-----"). Tokenizing turns
// a stretch of text into directory_token_t items by a constant token table
// of the caller, then checks the table's argument, object, count and
// position rules over the whole list.
//
// Ownership: tokens, argument arrays and strings, and object bodies are
// carved from the caller's memarea_t and die with it. The one exception is
// the RSA key of a token, which token_clear releases: every caller clears
// each token before clearing or dropping the arena. Main thread, or any
// thread with its own arena.
#pragma once

#include <cstddef>

#include "feature/dirparse/directory_keyword.h"

struct crypto_pk_t;
struct memarea_t;
struct smartlist_t;

// What a keyword may carry after its line.
enum obj_syntax {
  NO_OBJ = 0,         // nothing
  NEED_OBJ = 1,       // any object
  OPT_KEY_1024 = 2,   // nothing, or a 1024-bit RSA public key
  NEED_KEY_1024 = 3,  // a 1024-bit RSA public key
  NEED_KEY = 4,       // an RSA public key of any size
  OBJ_OK = 5,         // any object, or nothing
};

// Where an item must stand in its document.
enum token_position {
  AT_ANYWHERE = 0,
  AT_START = 1,  // first item after any annotations
  AT_END = 2,    // last item
};

// Lines and object bodies are limited to this many bytes; a line to this
// many arguments.
inline constexpr size_t MAX_LINE_LENGTH = 128 * 1024;
inline constexpr int MAX_ARGS = 512;
// "Unbounded" for argument and occurrence limits.
inline constexpr int UNLIMITED = 2147483647;

// One item; lives in the caller's arena (56 bytes).
struct directory_token_t {
  directory_keyword tp;  // ERR_ for a syntax error
  int n_args : 30;       // 0..MAX_ARGS
  char **args;           // arena; NUL-terminated strings
  char *object_type;     // arena; the BEGIN line's type, or NULL
  size_t object_size;    // decoded bytes of the object
  char *object;          // arena; the decoded object, or NULL
  crypto_pk_t *key;      // owned (token_clear); an RSA public key, or NULL
  char *error;           // arena; the message of an ERR_ token, or NULL
};

// One row of a token table. Tables are constant arrays that end with a
// row whose keyword is NULL (see END_OF_TABLE).
struct token_rule_t {
  const char *t;             // the keyword, or NULL on the closing row
  directory_keyword v;       // identifier given to its items
  int min_args, max_args;    // argument count limits
  bool concat_args;          // the rest of the line is one argument
  obj_syntax os;             // what may follow the line
  int min_cnt, max_cnt;      // occurrence limits in the document
  token_position pos;        // where it must stand
  bool is_annotation;        // an "@" keyword
};

inline constexpr token_rule_t END_OF_TABLE = {
    nullptr, NIL_, 0, 0, false, NO_OBJ, 0, 0, AT_ANYWHERE, false};

// Flags of tokenize_string.
inline constexpr int TS_ANNOTATIONS_OK = 1;     // "@" items may lead
inline constexpr int TS_NO_CHECK = 2;           // tokenize only
inline constexpr int TS_NO_NEW_ANNOTATIONS = 4; // with 1: only old ones

// Tokenizes [START, END) (END NULL: up to START's NUL) into OUT, after the
// tokens already there, which count against the table's limits too.
// Returns 0, or -1 after one warning; OUT then keeps what was read, which
// the caller clears.
int tokenize_string(memarea_t *area, const char *start, const char *end,
                    smartlist_t *out, const token_rule_t *table, int flags);
// Reads one item at *S (skipping whitespace and comments first) and moves
// *S behind it. A syntax error gives an ERR_ token with its message.
directory_token_t *get_next_token(memarea_t *area, const char **s,
                                  const char *eos, const token_rule_t *table);
// Releases the token's key, if any.
void token_clear(directory_token_t *tok);
// token_clear on every token of TOKENS (may be NULL); the list stays.
void tokens_clear_all(smartlist_t *tokens);

// The first token of KEYWORD, which the table requires; a missing one is a
// fatal internal error (the tokenizer checked the counts).
directory_token_t *find_by_keyword_(smartlist_t *tokens,
                                    directory_keyword keyword,
                                    const char *keyword_name);
#define find_by_keyword(tokens, keyword) \
  find_by_keyword_((tokens), (keyword), #keyword)
// The first token of KEYWORD, or NULL.
directory_token_t *find_opt_by_keyword(const smartlist_t *tokens,
                                       directory_keyword keyword);
// A new list of every token of KEYWORD in order (the caller frees the
// list, not the tokens), or NULL when there is none.
smartlist_t *find_all_by_keyword(const smartlist_t *tokens,
                                 directory_keyword keyword);
