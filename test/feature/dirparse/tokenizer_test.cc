// The document tokenizer: item syntax, objects and keys, and the table's
// count, position and annotation rules, each failure with its exact
// warning.
#include "feature/dirparse/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/memarea/memarea.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"

namespace {

// Test tables borrow identifiers of the shared enumeration; the tokenizer
// only counts them.
constexpr token_rule_t row(const char *kw, directory_keyword v, int min_args,
                           int max_args, obj_syntax os, int min_cnt = 0,
                           int max_cnt = UNLIMITED,
                           token_position pos = AT_ANYWHERE) {
  // The two fields fixed to false are the whole-line flag, which makes the rest of a line one
  // argument, and the annotation flag. Rules that need either are written out in full.
  return {kw, v, min_args, max_args, false, os, min_cnt, max_cnt, pos, false};
}

// "key" shares K_OPT with unknown keywords, so a K_OPT token alone does not tell which of the two
// was read.
const token_rule_t test_table[] = {
    row("item", K_ACCEPT, 0, UNLIMITED, NO_OBJ),
    row("two", K_REJECT, 1, 2, NO_OBJ),
    {"line", K_ACCEPT6, 1, 1, true, NO_OBJ, 0, UNLIMITED, AT_ANYWHERE, false},
    row("blob", K_REJECT6, 0, 0, NEED_OBJ),
    row("key", K_OPT, 0, 0, NEED_KEY_1024),
    row("anykey", EOF_, 0, 0, NEED_KEY),
    {"@purpose", A_PURPOSE, 1, UNLIMITED, false, NO_OBJ, 0, 1, AT_ANYWHERE,
     true},
    END_OF_TABLE,
};

// Requires exactly one "item": none and two both fail, each with its own warning.
const token_rule_t once_table[] = {
    row("item", K_ACCEPT, 0, UNLIMITED, NO_OBJ, 1, 1),
    END_OF_TABLE,
};

// "head" and "tail" must each appear once, as first and last token; any number of "item" lines may
// stand between them.
const token_rule_t position_table[] = {
    row("head", K_ACCEPT, 0, 0, NO_OBJ, 1, 1, AT_START),
    row("item", K_REJECT, 0, UNLIMITED, NO_OBJ),
    row("tail", K_ACCEPT6, 0, 0, NO_OBJ, 1, 1, AT_END),
    END_OF_TABLE,
};

// Makes a fresh key and returns its public half as a PEM block. The string and the key are both
// freed here, so the caller gets only the copy.
std::string pem_key(int bits) {
  crypto_pk_t *key = crypto_pk_new();
  EXPECT_EQ(0, crypto_pk_generate_key_with_bits(key, bits));
  char *pem = nullptr;
  size_t len = 0;
  EXPECT_EQ(0, crypto_pk_write_public_key_to_string(key, &pem, &len));
  std::string out(pem);
  vek_free(pem);
  crypto_pk_free(key);
  return out;
}

// Generating a key is slow, so each size is made once, on first use, and shared by the tests.
const std::string &key1024() {
  static const std::string k = pem_key(1024);
  return k;
}
const std::string &key2048() {
  static const std::string k = pem_key(2048);
  return k;
}

// An "item" line with n one-letter arguments. With 512 of them it is 1029 bytes, far below the
// line limit, so only the argument limit can be what refuses 513.
std::string args_line(int n) {
  std::string s = "item";
  for (int i = 0; i < n; ++i)
    s += " a";
  return s + "\n";
}

// An arena and a token list, cleared together.
struct tokenized {
  memarea_t *area = memarea_new();
  smartlist_t *tokens = smartlist_new();
  // Order matters: the tokens lie in the area but may hold keys that need freeing, so they are
  // cleared while the area still exists.
  ~tokenized() {
    tokens_clear_all(tokens);
    smartlist_free(tokens);
    memarea_drop_all(area);
  }
  // Tokens are added to the same list on each call, so a second run also counts those of the
  // first. The end comes from the string's size, so NUL bytes inside the text reach the tokenizer.
  int run(const std::string &text, const token_rule_t *table = test_table,
          int flags = 0) {
    return tokenize_string(area, text.data(), text.data() + text.size(),
                           tokens, table, flags);
  }
  // The token still belongs to this struct. Tests check the list's length before they index into
  // it.
  directory_token_t *at(int i) const {
    return static_cast<directory_token_t *>(smartlist_get(tokens, i));
  }
};

// A row runs against test_table unless it names another table. The warning is compared whole, so
// its wording and capital letters count.
struct tokenizer_row {
  const char *name;
  std::string text;
  int flags;
  const char *warning;  // NULL: success
  const token_rule_t *table = test_table;
};

TEST(Tokenizer, EdgeTable) {
  const std::string obj =
      "-----BEGIN FOO-----\nAAAA\n-----END FOO-----\n";
  // Limits are tested from both sides. "item " is 5 bytes, so 131072 - 5 further bytes make the
  // longest line accepted, and one more is refused. The later rows cover the table's rules for
  // annotations, counts and positions.
  const std::vector<tokenizer_row> rows = {
      {"comments only", "  # one\n\n# two\n", 0,
       "parse error: Unexpected EOF"},
      {"512 arguments", args_line(512), 0, nullptr},
      {"513 arguments", args_line(513), 0,
       "parse error: Far too many arguments to item"},
      {"131072-byte line", "item " + std::string(131072 - 5, 'x'), 0,
       nullptr},
      {"131073-byte line", "item " + std::string(131073 - 5, 'x'), 0,
       "parse error: Line far too long"},
      {"too few arguments", "two\n", 0, "parse error: Too few arguments to two"},
      {"too many arguments", "two a b c\n", 0,
       "parse error: Too many arguments to two"},
      {"unknown keyword with a key", "frob x y\n" + key1024(), 0, nullptr},
      {"empty begin type", "blob\n-----BEGIN -----\nAAAA\n-----END -----\n",
       0, "parse error: Malformed object: bad begin line"},
      {"begin line with CR", "blob\n-----BEGIN FOO-----\r\nAAAA\n-----END FOO-----\n",
       0, "parse error: Malformed object: bad begin line"},
      {"no end line", "blob\n-----BEGIN FOO-----\nAAAA\n", 0,
       "parse error: Malformed object: missing object end line"},
      {"other end type", "blob\n-----BEGIN FOO-----\nAAAA\n-----END BAR-----\n",
       0, "parse error: Malformed object: mismatched end tag FOO"},
      {"bytes after end tag",
       "blob\n-----BEGIN FOO-----\nAAAA\n-----END FOO----- x\n", 0,
       "parse error: Malformed object: mismatched end tag FOO"},
      {"object too big",
       "blob\n-----BEGIN FOO-----\n" + std::string(131073, 'A') +
           "\n-----END FOO-----\n",
       0,
       "parse error: Couldn't parse object: missing footer or object much "
       "too big."},
      {"bad base64", "blob\n-----BEGIN FOO-----\nA!AA\n-----END FOO-----\n",
       0, "parse error: Malformed object: bad base64-encoded data"},
      {"object not allowed", "item\n" + obj, 0,
       "parse error: Unexpected object for item"},
      {"key not allowed", "item\n" + key1024(), 0,
       "parse error: Unexpected public key."},
      {"object missing", "blob\n", 0, "parse error: Missing object for blob"},
      {"key missing", "key\n", 0, "parse error: Missing public key for key"},
      {"key of another type", "key\n" + obj, 0,
       "parse error: Missing public key for key"},
      {"key of 2048 bits", "key\n" + key2048(), 0,
       "parse error: Wrong size on key for key: 2048 bits"},
      {"any-size key", "anykey\n" + key2048(), 0, nullptr},
      {"bad key", "anykey\n-----BEGIN RSA PUBLIC KEY-----\nAAAA\n"
                  "-----END RSA PUBLIC KEY-----\n",
       0, "parse error: Couldn't parse public key."},
      {"annotation first", "@purpose bridge\nitem\n", TS_ANNOTATIONS_OK,
       nullptr},
      {"annotation after keyword", "item\n@purpose bridge\n",
       TS_ANNOTATIONS_OK, "parse error: Annotations mixed with keywords"},
      {"annotation not allowed", "@purpose bridge\nitem\n", 0,
       "parse error: no annotations allowed."},
      {"only annotations", "@purpose bridge\n@whatever\n", TS_ANNOTATIONS_OK,
       "parse error: item contains only annotations"},
      {"new annotation refused", "@purpose bridge\nitem\n",
       TS_ANNOTATIONS_OK | TS_NO_NEW_ANNOTATIONS,
       "parse error: Unexpected annotations."},
      {"no check", "item\n@purpose bridge\n", TS_NO_CHECK, nullptr},
      {"missing element", "", 0, "Parse error: missing item element.",
       once_table},
      {"too many elements", "item\nitem\n", 0,
       "Parse error: too many item elements.", once_table},
      {"first item", "item\nhead\ntail\n", 0,
       "Parse error: first item is not head.", position_table},
      {"last item", "head\ntail\nitem\n", 0,
       "Parse error: last item is not tail.", position_table},
      {"positions kept", "head\nitem\n# c\nitem\ntail\n", 0, nullptr,
       position_table},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    // Fresh for each row, because tokens left from an earlier row would count towards this one's
    // limits.
    tokenized t;
    log_capture logs;
    const int rv = t.run(r.text, r.table, r.flags);
    if (!r.warning) {
      EXPECT_EQ(0, rv);
      // Success must also be silent. The message after << is evaluated only when the expectation
      // fails, so the first entry exists whenever it is read.
      EXPECT_EQ(0u, logs.size()) << logs.all()[0].msg;
      continue;
    }
    EXPECT_EQ(-1, rv);
    // The key decoder may explain a bad key first; the tokenizer's warning
    // is the last word.
    ASSERT_LE(1u, logs.size());
    EXPECT_EQ(LOG_WARN, logs.all().back().severity);
    EXPECT_EQ(r.warning, logs.all().back().msg);
  }
}

// A "#" after a space starts a comment once an argument has been read, but straight after an
// argument it only ends it: "a #b c" gives "a", while "a#b c" gives "a", "b", "c". As the first
// thing after the keyword it ends an empty argument, so "item #x" gives "" and "x".
TEST(Tokenizer, ArgumentsCommentsAndOpt) {
  struct row_t {
    const char *name;
    const char *text;
    directory_keyword tp;
    std::vector<std::string> args;
  } rows[] = {
      {"plain", "two a b\n", K_REJECT, {"a", "b"}},
      {"trailing CR dropped", "two a b \r\n", K_REJECT, {"a", "b"}},
      {"comment after space", "item a #b c\n", K_ACCEPT, {"a"}},
      {"hash ends argument", "item a#b c\n", K_ACCEPT, {"a", "b", "c"}},
      {"hash first", "item #x\n", K_ACCEPT, {"", "x"}},
      {"opt prefix", "opt two x\n", K_REJECT, {"x"}},
      {"opt alone", "opt\n", K_OPT, {""}},
      {"unknown keyword", "frob  x y\n", K_OPT, {"frob  x y"}},
      {"unknown annotation", "@frob x\n", A_UNKNOWN_, {"@frob x"}},
      {"concatenated keeps tail", "line  a  b \r\n", K_ACCEPT6, {"a  b \r"}},
      {"no final newline", "two a", K_REJECT, {"a"}},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    tokenized t;
    // TS_NO_CHECK skips the table's checks on the whole list, which would refuse the row that
    // holds nothing but an annotation.
    ASSERT_EQ(0, t.run(r.text, test_table, TS_NO_CHECK));
    ASSERT_EQ(1, smartlist_len(t.tokens));
    const directory_token_t *tok = t.at(0);
    EXPECT_EQ(r.tp, tok->tp);
    // Copied into a vector so that one comparison covers both the number of arguments and their
    // text.
    std::vector<std::string> args(tok->args, tok->args + tok->n_args);
    EXPECT_EQ(r.args, args);
  }
}

// The base64 is split over two lines, "aGVs" for "hel" and "bG8=" for "lo", and must decode to one
// object. A key block instead fills the token's key, which stays null for the plain object.
TEST(Tokenizer, ObjectsAndKeysAreDecoded) {
  tokenized t;
  log_capture logs;
  ASSERT_EQ(0, t.run("blob\n-----BEGIN FOO BAR-----\naGVs\nbG8=\n"
                     "-----END FOO BAR-----\nfrob\n" +
                     key1024() + "key\n" + key1024()))
      << (logs.size() ? logs.all().back().msg : "");
  ASSERT_EQ(3, smartlist_len(t.tokens));
  EXPECT_STREQ("FOO BAR", t.at(0)->object_type);
  // The length comes from object_size; decoded data is binary and may hold NUL bytes.
  EXPECT_EQ("hello", std::string(t.at(0)->object, t.at(0)->object_size));
  EXPECT_EQ(nullptr, t.at(0)->key);
  EXPECT_EQ(K_OPT, t.at(1)->tp);
  ASSERT_NE(nullptr, t.at(1)->key) << "unknown keywords may carry keys";
  ASSERT_NE(nullptr, t.at(2)->key);
  EXPECT_EQ(1024, crypto_pk_num_bits(t.at(2)->key));
  for (int i = 0; i < 3; ++i)
    EXPECT_TRUE(memarea_owns_ptr(t.area, t.at(i)));
  // Pins the token's size. A new field, or a build with another pointer width, can change it and
  // fail here.
  EXPECT_EQ(56u, sizeof(directory_token_t));
}

TEST(Tokenizer, InnerNulFailsBeforeReading) {
  tokenized t;
  log_capture logs;
  // The explicit length keeps the whole text: 7 bytes, the NUL, then 5 more. Built from the
  // literal alone, the string would stop after "item a\n".
  const std::string text("item a\n\0item\n", 13);
  EXPECT_EQ(-1, t.run(text));
  // Even the valid first line gives no token, so the NUL is looked for before anything is read.
  EXPECT_EQ(0, smartlist_len(t.tokens));
  EXPECT_TRUE(logs.has(LOG_WARN, "parse error: internal NUL character."));
}

TEST(Tokenizer, SecondPassCountsEarlierTokens) {
  tokenized t;
  ASSERT_EQ(0, t.run("item\n", once_table));
  log_capture logs;
  // Each text is valid by itself. The second fails because the limit of one applies to the whole
  // list, which now holds two.
  EXPECT_EQ(-1, t.run("item\n", once_table));
  EXPECT_TRUE(logs.has("Parse error: too many item elements."));
  EXPECT_EQ(2, smartlist_len(t.tokens)) << "tokens read so far are kept";
}

TEST(Tokenizer, FailedReadKeepsEarlierTokens) {
  tokenized t;
  log_capture logs;
  // "two" needs an argument, so the third line fails; the two tokens before it stay in the list.
  EXPECT_EQ(-1, t.run("item\nfrob\n" + key1024() + "two\n"));
  EXPECT_EQ(2, smartlist_len(t.tokens));
  // The kept token still holds its key after the failure. Here the destructor's tokens_clear_all
  // releases it.
  EXPECT_NE(nullptr, t.at(1)->key) << "the caller clears the kept key";
}

TEST(Tokenizer, FindByKeyword) {
  tokenized t;
  ASSERT_EQ(0, t.run("item a\ntwo b\nitem c\n"));
  // With two matching tokens, the first in document order is returned.
  EXPECT_EQ(t.at(0), find_by_keyword(t.tokens, K_ACCEPT));
  EXPECT_EQ(t.at(1), find_opt_by_keyword(t.tokens, K_REJECT));
  EXPECT_EQ(nullptr, find_opt_by_keyword(t.tokens, K_ACCEPT6));
  // The list is new and the caller frees it, but the tokens in it still belong to t.
  smartlist_t *all = find_all_by_keyword(t.tokens, K_ACCEPT);
  ASSERT_NE(nullptr, all);
  ASSERT_EQ(2, smartlist_len(all));
  EXPECT_EQ(t.at(2), smartlist_get(all, 1));
  smartlist_free(all);
  // No match gives null, not an empty list, so callers must test for it before taking the length.
  EXPECT_EQ(nullptr, find_all_by_keyword(t.tokens, K_ACCEPT6));
  // A required keyword that is missing is an internal error.
  EXPECT_DEATH(find_by_keyword(t.tokens, K_ACCEPT6), "");
}

}  // namespace
