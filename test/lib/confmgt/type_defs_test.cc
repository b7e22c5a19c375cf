// The built-in value types through the dispatch functions: parsing with
// exact messages, encoding, clearing, domains, copies and comparisons, and
// the line-list family.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "lib/confmgt/type_defs.h"
#include "lib/confmgt/typedvar.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/config_lines.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"

namespace {

// Room for any built-in value, zeroed like a fresh object's member.
struct value_slot_t {
  // Eight-byte alignment lets as<T>() view the bytes as an int, a double or a pointer. The zeros
  // matter too: an unset string or list reads as a null pointer, and CopyAndEquality relies on two
  // untouched slots being equal.
  alignas(8) unsigned char bytes[16] = {};
  const var_type_def_t *def;
  explicit value_slot_t(const var_type_def_t *d) : def(d) {}
  // Releases whatever the value holds, on a failed ASSERT as well. The slot is the single owner of
  // a string or list stored in it, so a test must not free that value itself or copy the slot byte
  // by byte.
  ~value_slot_t() { typed_var_free(bytes, def); }
  template <class T>
  T &as() {
    return *reinterpret_cast<T *>(bytes);
  }
};

// One input with its expected outcome. A non-null message marks the row as a failure, and encoded
// is then not looked at.
struct parse_row_t {
  const char *name;
  const var_type_def_t *def;
  const char *text;
  const char *encoded;  // after a successful parse; "<null>" for no value
  const char *message;  // exact message of a failed parse, else null
};

// Some results need working out. "1 GB" is 2^30 bytes, and 9223372036854775808 is 2^63, one past
// the largest accepted size; its message ends in a space because the text has no unit to print
// after it. A month is 365.24 days / 12, or 2629728 seconds. 3000000000 seconds parses but does
// not fit an int, hence its different message. The comma list drops blank items, so "a, ,b," gives
// "a,b", while the interval list shows just its first entry, 5 * 60 = 300. The obsolete and
// ignored rows accept their text but have nothing to encode.
const parse_row_t parse_rows[] = {
    {"string", &STRING_type_defn, "hello world", "hello world", nullptr},
    {"empty string", &STRING_type_defn, "", "", nullptr},
    {"filename", &FILENAME_type_defn, "/var/lib/vek", "/var/lib/vek", nullptr},
    {"posint", &POSINT_type_defn, "42", "42", nullptr},
    {"posint negative", &POSINT_type_defn, "-1", nullptr,
     "Integer -1 is malformed or out of bounds. Allowed values are between 0 "
     "and 2147483647."},
    {"posint too big", &POSINT_type_defn, "2147483648", nullptr,
     "Integer 2147483648 is malformed or out of bounds. Allowed values are "
     "between 0 and 2147483647."},
    {"posint trailing text", &POSINT_type_defn, "12abc", nullptr,
     "Integer 12abc is malformed or out of bounds. Allowed values are "
     "between 0 and 2147483647."},
    {"int negative", &INT_type_defn, "-7", "-7", nullptr},
    {"int malformed", &INT_type_defn, "x", nullptr,
     "Integer x is malformed or out of bounds. Allowed values are between "
     "-2147483648 and 2147483647."},
    {"uint64 max", &UINT64_type_defn, "18446744073709551615",
     "18446744073709551615", nullptr},
    {"uint64 malformed", &UINT64_type_defn, "12 34", nullptr,
     "Integer 12 34 is malformed or out of bounds."},
    {"interval", &INTERVAL_type_defn, "2 hours", "7200", nullptr},
    {"interval month", &INTERVAL_type_defn, "1 month", "2629728", nullptr},
    {"interval too large", &INTERVAL_type_defn, "3000000000 seconds", nullptr,
     "Provided value 3000000000 seconds is too large"},
    {"interval unknown unit", &INTERVAL_type_defn, "1 fortnight", nullptr,
     "Provided value is malformed or out of bounds: Unknown unit in 1 "
     "fortnight"},
    {"msec interval", &MSEC_INTERVAL_type_defn, "1.5 seconds", "1500", nullptr},
    {"msec interval month", &MSEC_INTERVAL_type_defn, "1 month", nullptr,
     "Provided value is malformed or out of bounds: Unknown unit in 1 month"},
    {"data size", &MEMUNIT_type_defn, "1 GB", "1073741824", nullptr},
    {"data size overflow", &MEMUNIT_type_defn, "9223372036854775808", nullptr,
     "Provided value is malformed or out of bounds: Overflow while parsing "
     "9223372036854775808 "},
    {"float", &DOUBLE_type_defn, "0.25", "0.250000", nullptr},
    {"float not a number", &DOUBLE_type_defn, "abc", nullptr,
     "Could not convert \"abc\" to a number."},
    {"float trailing text", &DOUBLE_type_defn, "1.5x", nullptr,
     "Could not convert \"1.5x\" to a number."},
    {"float too large", &DOUBLE_type_defn, "1e999", nullptr,
     "\"1e999\" is too large to express as a floating-point number."},
    {"float too small", &DOUBLE_type_defn, "1e-999", nullptr,
     "\"1e-999\" is too small to express as a floating-point number."},
    {"bool 1", &BOOL_type_defn, "1", "1", nullptr},
    {"bool 0", &BOOL_type_defn, "0", "0", nullptr},
    {"bool auto", &BOOL_type_defn, "auto", nullptr,
     "Unrecognized value auto. Allowed values are 0 and 1."},
    {"bool true", &BOOL_type_defn, "true", nullptr,
     "Unrecognized value true. Allowed values are 0 and 1."},
    {"autobool auto any case", &AUTOBOOL_type_defn, "AUTO", "auto", nullptr},
    {"autobool TRUE", &AUTOBOOL_type_defn, "TRUE", nullptr,
     "Unrecognized value TRUE. Allowed values are 0, 1, and auto."},
    {"time", &ISOTIME_type_defn, "2026-12-16 03:30:06", "2026-12-16 03:30:06",
     nullptr},
    {"time malformed", &ISOTIME_type_defn, "yesterday", nullptr,
     "Invalid time \"yesterday\""},
    {"comma list", &CSV_type_defn, "a, ,b,", "a,b", nullptr},
    {"interval list", &CSV_INTERVAL_type_defn, "5 minutes, 10 minutes", "300",
     nullptr},
    {"interval list bad first", &CSV_INTERVAL_type_defn, "soon, 5", nullptr,
     "Provided value is malformed or out of bounds: Unable to parse soon as "
     "a number"},
    {"obsolete", &OBSOLETE_type_defn, "whatever", "<null>", nullptr},
    {"ignored", &IGNORE_type_defn, "whatever", "<null>", nullptr},
};

// Runs the rows through assign and, on success, back through encode, so the encoded text shows
// what was stored. A fresh slot per row keeps one row's value from influencing the next.
TEST(TypeDefs, ParseAndEncode) {
  log_capture logs;  // parse_iso_time logs its own complaint
  for (const parse_row_t &row : parse_rows) {
    SCOPED_TRACE(row.name);
    value_slot_t slot(row.def);
    char *msg = nullptr;
    int rv = typed_var_assign(slot.bytes, row.text, &msg, row.def);
    if (row.message) {
      EXPECT_EQ(rv, -1);
      // The comparison is exact, so a change to a message's wording, its bounds or even its
      // trailing space fails the row.
      EXPECT_EQ(take(msg), row.message);
    } else {
      EXPECT_EQ(rv, 0);
      EXPECT_EQ(msg, nullptr);
      EXPECT_EQ(take(typed_var_encode(slot.bytes, row.def)), row.encoded);
    }
  }
}

// A failed assignment never leaves the old or a half-parsed value.
TEST(TypeDefs, FailedAssignLeavesTargetCleared) {
  // 17 is stored first so that the final 0 proves the failed call cleared the target; a fresh slot
  // would read 0 anyway.
  value_slot_t n(&POSINT_type_defn);
  char *msg = nullptr;
  ASSERT_EQ(typed_var_assign(n.bytes, "17", &msg, n.def), 0);
  EXPECT_EQ(typed_var_assign(n.bytes, "seventeen", &msg, n.def), -1);
  vek_free(msg);
  EXPECT_EQ(n.as<int>(), 0);

  value_slot_t b(&AUTOBOOL_type_defn);
  ASSERT_EQ(typed_var_assign(b.bytes, "auto", &msg, b.def), 0);
  // "auto" is stored as -1, beside 0 and 1 for the plain boolean values. The cleared state below
  // is therefore a real 0, not "auto".
  EXPECT_EQ(b.as<int>(), -1);
  EXPECT_EQ(typed_var_assign(b.bytes, "maybe", &msg, b.def), -1);
  vek_free(msg);
  EXPECT_EQ(b.as<int>(), 0);  // the first row's value
}

// Assigning through a line reports the same parse error as plain text does, with "Could not parse
// Count: " put in front.
TEST(TypeDefs, LineAssignmentNamesTheKey) {
  value_slot_t n(&POSINT_type_defn);
  config_line_t line{};
  // The line borrows string literals and lives on the stack, so it must not be passed to
  // config_free_lines(). The casts are there only because the members are not const.
  line.key = const_cast<char *>("Count");
  line.value = const_cast<char *>("many");
  char *msg = nullptr;
  EXPECT_EQ(typed_var_kvassign(n.bytes, &line, &msg, n.def), -1);
  EXPECT_EQ(take(msg),
            "Could not parse Count: Integer many is malformed or out of "
            "bounds. Allowed values are between 0 and 2147483647.");

  // The failed assignment left 0 behind, which is a proper value, so encoding yields one line
  // "Count" with "0". The returned list belongs to the caller.
  config_line_t *lines = typed_var_kvencode("Count", n.bytes, n.def);
  ASSERT_NE(lines, nullptr);
  EXPECT_STREQ(lines->key, "Count");
  EXPECT_STREQ(lines->value, "0");
  config_free_lines(lines);
  value_slot_t o(&OBSOLETE_type_defn);
  // An obsolete option has no text form and so produces no line at all, rather than a line with an
  // empty value.
  EXPECT_EQ(typed_var_kvencode("Old", o.bytes, o.def), nullptr);
}

// Checks values that did not come from the parser: typed_var_ok() judges the stored int itself.
// The value -1 shows the difference between the types, being "auto" for autobool but out of range
// for bool and for an interval.
TEST(TypeDefs, Domains) {
  struct ok_row_t {
    const char *name;
    const var_type_def_t *def;
    int value;
    bool ok;
  };
  const ok_row_t rows[] = {
      {"posint in range", &POSINT_type_defn, 5, true},
      {"posint negative", &POSINT_type_defn, -5, false},
      {"interval negative", &INTERVAL_type_defn, -1, false},
      {"msec interval zero", &MSEC_INTERVAL_type_defn, 0, true},
      {"bool 2", &BOOL_type_defn, 2, false},
      {"autobool -1", &AUTOBOOL_type_defn, -1, true},
      {"bool -1", &BOOL_type_defn, -1, false},
  };
  for (const ok_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    int v = row.value;
    EXPECT_EQ(typed_var_ok(&v, row.def), row.ok);
  }
  int v = 3;
  // 3 is outside the boolean domain, so there is no text for it. The last step of CopyAndEquality
  // builds on this.
  EXPECT_EQ(take(typed_var_encode(&v, &BOOL_type_defn)), "<null>");
}

TEST(TypeDefs, CopyAndEquality) {
  char *msg = nullptr;
  value_slot_t a(&STRING_type_defn), b(&STRING_type_defn);
  EXPECT_TRUE(typed_var_eq(a.bytes, b.bytes, a.def));  // both unset
  ASSERT_EQ(typed_var_assign(a.bytes, "secret", &msg, a.def), 0);
  EXPECT_FALSE(typed_var_eq(a.bytes, b.bytes, a.def));
  ASSERT_EQ(typed_var_copy(b.bytes, a.bytes, a.def), 0);
  EXPECT_TRUE(typed_var_eq(a.bytes, b.bytes, a.def));
  // The pointers must differ because both slots free their own string; a shared pointer would be
  // freed twice.
  EXPECT_NE(a.as<char *>(), b.as<char *>());

  // Comma lists copy and compare through their text form.
  value_slot_t c(&CSV_type_defn), d(&CSV_type_defn);
  ASSERT_EQ(typed_var_assign(c.bytes, "x,y", &msg, c.def), 0);
  ASSERT_EQ(typed_var_copy(d.bytes, c.bytes, c.def), 0);
  ASSERT_NE(d.as<smartlist_t *>(), nullptr);
  EXPECT_EQ(smartlist_len(d.as<smartlist_t *>()), 2);
  EXPECT_TRUE(typed_var_eq(c.bytes, d.bytes, c.def));
  // Changing d must leave c alone. If the copy had shared the list, the two would still compare
  // equal here.
  ASSERT_EQ(typed_var_assign(d.bytes, "x", &msg, d.def), 0);
  EXPECT_FALSE(typed_var_eq(c.bytes, d.bytes, c.def));

  // An unset comma list reads as the empty text, like an empty list.
  value_slot_t e(&CSV_type_defn);
  // The copy goes through text: the unset e encodes to "", which parses to a list without
  // elements. So d ends with a non-null empty list while e stays null, and the two are still equal
  // because their texts match.
  ASSERT_EQ(typed_var_copy(d.bytes, e.bytes, e.def), 0);
  ASSERT_NE(d.as<smartlist_t *>(), nullptr);
  EXPECT_EQ(smartlist_len(d.as<smartlist_t *>()), 0);
  EXPECT_TRUE(typed_var_eq(d.bytes, e.bytes, e.def));

  // A source without text form clears the destination.
  int bad = 7, dest = 1;
  // 7 has no boolean text, so nothing can be copied; the call still returns 0 and resets dest.
  // dest starts at 1 to make that reset visible.
  ASSERT_EQ(typed_var_copy(&dest, &bad, &BOOL_type_defn), 0);
  EXPECT_EQ(dest, 0);
}

// Without a definition each call returns its failure value: -1, null or false.
TEST(TypeDefs, MissingDefinitionIsANonFatalBug) {
  log_capture logs;
  int v = 1;
  char *msg = nullptr;
  EXPECT_EQ(typed_var_assign(&v, "2", &msg, nullptr), -1);
  EXPECT_EQ(typed_var_encode(&v, nullptr), nullptr);
  EXPECT_EQ(typed_var_copy(&v, &v, nullptr), -1);
  EXPECT_FALSE(typed_var_eq(&v, &v, nullptr));
  EXPECT_FALSE(typed_var_ok(&v, nullptr));
  // The value and the message slot are untouched. This differs from a parse failure with a valid
  // definition, which clears the target and sets a message.
  EXPECT_EQ(v, 1);
  EXPECT_EQ(msg, nullptr);
}

TEST(TypeDefs, LookupTable) {
  // Indexed by type number, so the order must follow the type constants. A type added below
  // CONFIG_TYPE_EXTENDED needs its name at the same position, or the loop reads a wrong entry or
  // runs past the array. "Integer" and "TimeInterval" occur twice because two type numbers share
  // each name.
  const char *names[] = {
      "String",    "Filename",     "Integer",          "SignedInteger",
      "Integer",   "TimeInterval", "TimeMsecInterval", "DataSize",
      "Float",     "Boolean",      "Boolean+Auto",     "Time",
      "CommaList", "TimeInterval", "LineList",         "Dependent",
      "Virtual",   "Obsolete",     "Ignored"};
  for (int t = 0; t < CONFIG_TYPE_EXTENDED; ++t) {
    SCOPED_TRACE(t);
    ASSERT_NE(lookup_type_def(t), nullptr);
    EXPECT_STREQ(lookup_type_def(t)->name, names[t]);
  }
  // The first number past the built-in types has no definition and gives null instead of reading
  // beyond the table.
  EXPECT_EQ(lookup_type_def(CONFIG_TYPE_EXTENDED), nullptr);
  // Compared as a whole, so an additional flag on the plain line list fails the test. The two
  // checks below look at a single bit and tolerate others.
  EXPECT_EQ(LINELIST_type_defn.flags, CFLG_NOREPLACE);
  EXPECT_EQ(OBSOLETE_type_defn.flags & CFLG_OBSOLETE, CFLG_OBSOLETE);
  EXPECT_EQ(LINELIST_S_type_defn.flags & CFLG_NOCOPY, CFLG_NOCOPY);
}

// ---- Line lists -----------------------------------------------------------

struct line_t {
  const char *key;
  const char *value;
  unsigned command;
};

// Assigns one line built on the stack. It is gone when the call returns, so a list type has to
// store its own copy. Only the low two bits of the command are passed on.
int kv_assign(void *target, const var_type_def_t *def, const line_t &l,
              char **msg) {
  config_line_t line{};
  line.key = const_cast<char *>(l.key);
  line.value = const_cast<char *>(l.value);
  line.command = l.command & 3;
  return typed_var_kvassign(target, &line, msg, def);
}

TEST(TypeDefs, LineListAppendsUntilFragile) {
  value_slot_t l(&LINELIST_type_defn);
  char *msg = nullptr;
  // Nothing is marked fragile yet, so plain lines add to the list instead of replacing it.
  ASSERT_EQ(kv_assign(l.bytes, l.def, {"Port", "1", 0}, &msg), 0);
  ASSERT_EQ(kv_assign(l.bytes, l.def, {"Port", "2", 0}, &msg), 0);
  EXPECT_EQ(lines_text(l.as<config_line_t *>()), "Port=1;Port=2;");

  // After marking, "+" keeps the list...
  typed_var_mark_fragile(l.bytes, l.def);
  ASSERT_EQ(kv_assign(l.bytes, l.def, {"Port", "3", CONFIG_LINE_APPEND}, &msg),
            0);
  // The "+" line used up the fragile mark, so this plain line is appended as well. If the mark had
  // survived, the list would now be just "Port=4;".
  ASSERT_EQ(kv_assign(l.bytes, l.def, {"Port", "4", 0}, &msg), 0);
  EXPECT_EQ(lines_text(l.as<config_line_t *>()),
            "Port=1;Port=2;Port=3;Port=4;");
  // The append command applies to the assignment; the head of the stored list still carries the
  // normal one.
  EXPECT_EQ(l.as<config_line_t *>()->command, CONFIG_LINE_NORMAL);

  // ...and a plain line replaces it.
  typed_var_mark_fragile(l.bytes, l.def);
  // The mark is set again and this time a plain line comes first: the four older lines are dropped
  // before "5" is stored.
  ASSERT_EQ(kv_assign(l.bytes, l.def, {"Port", "5", 0}, &msg), 0);
  EXPECT_EQ(lines_text(l.as<config_line_t *>()), "Port=5;");

  // The copy needs lines of its own, since both slots free their list at the end of the test.
  value_slot_t copy(&LINELIST_type_defn);
  ASSERT_EQ(typed_var_copy(copy.bytes, l.bytes, l.def), 0);
  EXPECT_TRUE(typed_var_eq(copy.bytes, l.bytes, l.def));
  // Encoding hands out a separate list, which is freed here while l keeps its own for the
  // comparison's slot to release.
  config_line_t *enc = typed_var_kvencode("Port", l.bytes, l.def);
  EXPECT_EQ(lines_text(enc), "Port=5;");
  config_free_lines(enc);
}

TEST(TypeDefs, DependentAndVirtualShareOneList) {
  // The virtual option owns the list; dependents write into it.
  config_line_t *shared = nullptr;
  char *msg = nullptr;
  // The three assignments pass the same pointer under two keys, and the list keeps the order in
  // which they were made.
  ASSERT_EQ(
      kv_assign(&shared, &LINELIST_S_type_defn, {"SvcDir", "/a", 0}, &msg), 0);
  ASSERT_EQ(
      kv_assign(&shared, &LINELIST_S_type_defn, {"SvcPort", "80", 0}, &msg), 0);
  ASSERT_EQ(
      kv_assign(&shared, &LINELIST_S_type_defn, {"SvcDir", "/b", 0}, &msg), 0);
  // A dependent option encodes only the lines under its own key, here the first and third of the
  // three.
  config_line_t *dirs =
      typed_var_kvencode("SvcDir", &shared, &LINELIST_S_type_defn);
  EXPECT_EQ(lines_text(dirs), "SvcDir=/a;SvcDir=/b;");
  config_free_lines(dirs);
  // The virtual option returns the whole list in order. The lines keep the keys they were set
  // with, and "SvcOptions" appears nowhere in the result.
  config_line_t *all =
      typed_var_kvencode("SvcOptions", &shared, &LINELIST_V_type_defn);
  EXPECT_EQ(lines_text(all), "SvcDir=/a;SvcPort=80;SvcDir=/b;");
  config_free_lines(all);

  EXPECT_EQ(
      kv_assign(&shared, &LINELIST_V_type_defn, {"SvcOptions", "x", 0}, &msg),
      -1);
  EXPECT_EQ(take(msg), "Cannot assign directly to virtual option.");
  // A raw pointer is used here instead of a value_slot_t, so the list must be released by hand,
  // once. Freeing it through the virtual type also resets the pointer to null.
  typed_var_free(&shared, &LINELIST_V_type_defn);
  EXPECT_EQ(shared, nullptr);
}

}  // namespace
