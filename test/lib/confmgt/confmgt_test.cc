// The configuration manager on toy formats: registration and the derived
// magic number, defaults, assignment with abbreviations, deprecations and
// list forms, reading back, copies and differences, validation order and
// codes, and dumps that read back to the same object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "confmgt_test_formats.h"
#include "ext/siphash/siphash.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/config_lines.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"
#include "support/siphash_key.h"

namespace {

// Reads the magic number at a byte offset of an object whose type is not known here. The copy
// avoids reading the memory through a pointer of another type.
uint32_t magic_at(const void *obj, size_t offset) {
  uint32_t m = 0;
  memcpy(&m, static_cast<const char *>(obj) + offset, sizeof(m));
  return m;
}

// Fixture with a frozen manager for the toy format and one sub-format, plus one object at its
// defaults. Objects made by new_toy or passed to adopt belong to the fixture and are freed in
// TearDown. An object a test frees itself must not be in toys_, or it would be freed twice.
class ConfMgtTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The key has to be in place before the manager is frozen, because freezing derives the magic
    // number with SipHash.
    test_install_siphash_key();
    mgr_ = config_mgr_new(&toy_fmt);
    // Formats can be added up to the freeze and objects can be made only after it, so these steps
    // cannot change places.
    sub_idx_ = config_mgr_add_format(mgr_, &sub_fmt);
    config_mgr_freeze(mgr_);
    obj_ = new_toy();
    // The trace and the name of the failing hook are shared by all tests. Clearing them last drops
    // whatever the setup itself recorded.
    hook_trace().clear();
    failing_hook().clear();
  }
  void TearDown() override {
    // Objects go before their manager, which config_free needs to find their members.
    for (toy_t *t : toys_)
      config_free(mgr_, t);
    config_mgr_free(mgr_);
    // Cleared after the objects are freed, since freeing runs the clear hooks and these write to
    // the trace.
    hook_trace().clear();
    failing_hook().clear();
  }

  // A new object set to its defaults, freed with the fixture.
  toy_t *new_toy() {
    auto *t = static_cast<toy_t *>(config_new(mgr_));
    config_init(mgr_, t);
    toys_.push_back(t);
    return t;
  }
  // Hands an object made elsewhere, such as by config_dup, to the fixture to free.
  toy_t *adopt(void *t) {
    toys_.push_back(static_cast<toy_t *>(t));
    return static_cast<toy_t *>(t);
  }
  // Returns the sub-object inside T. It belongs to T and must not be freed on its own.
  sub_t *sub_of(toy_t *t) {
    return static_cast<sub_t *>(config_mgr_get_obj_mutable(mgr_, t, sub_idx_));
  }

  // Parses TEXT (with "+" and "/" forms) and assigns it to T. The message
  // of a failure goes to msg_.
  int assign(toy_t *t, const char *text, unsigned flags = 0) {
    config_line_t *lines = nullptr;
    EXPECT_EQ(config_get_lines(text, &lines, 1), 0);
    char *msg = nullptr;
    int rv = config_assign(mgr_, t, lines, flags, &msg);
    // Taken after the assignment, which rewrites abbreviated keys in this very list, and before
    // the list is freed.
    last_keys_ = lines_text(lines);
    msg_ = take(msg);
    config_free_lines(lines);
    return rv;
  }
  // Reads one option back as "Key=value;" for each line, or as an empty string when there is
  // nothing to show.
  std::string get(const toy_t *t, const char *key, bool escape = false) {
    config_line_t *lines = config_get_assigned_option(mgr_, t, key, escape);
    std::string out = lines_text(lines);
    config_free_lines(lines);
    return out;
  }

  config_mgr_t *mgr_ = nullptr;
  // The index the manager gave to the sub-format, needed to reach the sub-object. The first one
  // added gets 0.
  int sub_idx_ = -1;
  toy_t *obj_ = nullptr;
  std::vector<toy_t *> toys_;
  std::string msg_;
  std::string last_keys_;  // the assigned lines after key rewriting
};

// ---- Managers and magic numbers -------------------------------------------

TEST_F(ConfMgtTest, VariablesAreListedInNameOrder) {
  EXPECT_EQ(sub_idx_, 0);
  smartlist_t *vars = config_mgr_list_vars(mgr_);
  // Counts the variables of both formats together, so adding a row to either of the toy formats
  // changes this number.
  ASSERT_EQ(smartlist_len(vars), 25);
  for (int i = 1; i < smartlist_len(vars); ++i) {
    const auto *a =
        static_cast<const config_var_t *>(smartlist_get(vars, i - 1));
    const auto *b = static_cast<const config_var_t *>(smartlist_get(vars, i));
    // Strictly smaller for each pair of neighbours, which proves the whole order and also that no
    // name occurs twice.
    EXPECT_LT(strcasecmp(a->member.name, b->member.name), 0)
        << a->member.name << " / " << b->member.name;
  }
  smartlist_free(vars);

  smartlist_t *deprecated = config_mgr_list_deprecated_vars(mgr_);
  ASSERT_EQ(smartlist_len(deprecated), 2);
  // Deprecated names are not sorted like the variables: Ratio comes before Mode.
  EXPECT_STREQ(static_cast<const char *>(smartlist_get(deprecated, 0)),
               "Ratio");
  EXPECT_STREQ(static_cast<const char *>(smartlist_get(deprecated, 1)), "Mode");
  smartlist_free(deprecated);
}

// The frozen manager's magic is the low half of SipHash over the declared
// value, the manager's address and a counter; sub-objects keep theirs.
TEST_F(ConfMgtTest, FrozenManagerDerivesItsMagic) {
  const uint32_t derived = magic_at(obj_, offsetof(toy_t, magic));
  bool found = false;
  // The counter's value cannot be read from outside, so it is searched for from 1 upwards. A false
  // match is unlikely: 100000 tries against 2^32 values is about 1 in 43000.
  for (uint64_t counter = 1; counter < 100000 && !found; ++counter) {
    // Three 64-bit words, 24 bytes in all, in the order in which the manager hashes them.
    uint64_t input[3] = {TOY_MAGIC, uint64_t(uintptr_t(mgr_)), counter};
    found = uint32_t(siphash24g(input, sizeof(input))) == derived;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(magic_at(sub_of(obj_), offsetof(sub_t, magic)), SUB_MAGIC);

  // A second manager with the very same formats. Only its address and counter differ, and that
  // must be enough to tell its objects apart.
  config_mgr_t *other = config_mgr_new(&toy_fmt);
  config_mgr_add_format(other, &sub_fmt);
  config_mgr_freeze(other);
  void *theirs = config_new(other);
  EXPECT_NE(magic_at(theirs, offsetof(toy_t, magic)), derived);
  config_check_toplevel_magic(other, theirs);
  // The mismatch is tried in both directions: the other manager's object here, and the fixture's
  // object with the other manager below. A death test runs its statement in a child process, so
  // the objects are still intact afterwards.
  EXPECT_DEATH(
      with_errors_on_stderr([&] { config_check_toplevel_magic(mgr_, theirs); }),
      "Bad magic number on purported toy_t object");
  EXPECT_DEATH(with_errors_on_stderr(
                   [&] { config_assign(other, obj_, nullptr, 0, nullptr); }),
               "Bad magic number on purported toy_t object");
  // An object has to be freed through the manager that made it, or the magic check would fail here
  // too.
  config_free(other, theirs);
  config_mgr_free(other);
}

TEST_F(ConfMgtTest, BrokenRegistrationsAreFatal) {
  struct death_row_t {
    const char *name;
    // A plain function pointer, so the lambdas capture nothing and receive what they need as
    // arguments.
    void (*fn)(config_mgr_t *fresh, config_mgr_t *frozen, void *obj);
    const char *report;
  };
  const death_row_t rows[] = {
      {"format after freeze",
       [](config_mgr_t *, config_mgr_t *frozen, void *) {
         config_mgr_add_format(frozen, &keeper_fmt);
       },
       "after it had been frozen"},
      {"object before freeze",
       [](config_mgr_t *fresh, config_mgr_t *, void *) { config_new(fresh); },
       "mgr->frozen"},
      {"top-level format as sub-format",
       [](config_mgr_t *fresh, config_mgr_t *, void *) {
         config_mgr_add_format(fresh, &toy_fmt);
       },
       "Tried to register a toplevel format in a non-toplevel position"},
      {"format registered twice",
       [](config_mgr_t *fresh, config_mgr_t *, void *) {
         // The first registration is valid. It is the second one that has to abort.
         config_mgr_add_format(fresh, &sub_fmt);
         config_mgr_add_format(fresh, &sub_fmt);
       },
       "Tried to register an already-registered format."},
      {"index out of range",
       [](config_mgr_t *, config_mgr_t *frozen, void *obj) {
         // The fixture's manager has one sub-format, at index 0, so 1 is the first index out of
         // range.
         config_mgr_get_obj(frozen, obj, 1);
       },
       "Index 1 is out of range."},
  };
  config_mgr_t *fresh = config_mgr_new(&toy_fmt);
  for (const death_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row runs in a child process, so a format that a row adds to fresh is not there for the
    // next one.
    EXPECT_DEATH(with_errors_on_stderr([&] { row.fn(fresh, mgr_, obj_); }),
                 row.report);
  }
  config_mgr_free(fresh);
}

// A format without magic keeps none: freezing must not plant a number over
// its first member.
TEST(ConfMgtPlain, FormatWithoutMagicKeepsItsFirstMember) {
  test_install_siphash_key();
  config_mgr_t *mgr = config_mgr_new(&plain_fmt);
  config_mgr_freeze(mgr);
  auto *p = static_cast<plain_t *>(config_new(mgr));
  // Still zero before config_init, so neither freezing nor config_new wrote a magic number over
  // it.
  EXPECT_EQ(p->first, 0);
  config_init(mgr, p);
  EXPECT_EQ(p->first, 7);
  // With no magic declared there is nothing to compare, and the check must let the object pass.
  config_check_toplevel_magic(mgr, p);
  config_free(mgr, p);
  config_mgr_free(mgr);
}

// ---- Defaults and domains -------------------------------------------------

TEST_F(ConfMgtTest, InitSetsDefaults) {
  // The members hold converted values: period is in seconds, delay in milliseconds and limit in
  // bytes, so 10485760 stands for 10 MiB.
  EXPECT_EQ(obj_->count, 5);
  EXPECT_EQ(obj_->period, 3600);
  EXPECT_EQ(obj_->delay, 250);
  EXPECT_EQ(obj_->limit, 10485760u);
  EXPECT_EQ(obj_->ratio, 0.5);
  EXPECT_EQ(obj_->enabled, 1);
  EXPECT_EQ(obj_->mode, -1);
  EXPECT_EQ(obj_->schedule, 600);
  EXPECT_EQ(obj_->fixed, 1);
  EXPECT_EQ(obj_->name, nullptr);
  EXPECT_EQ(obj_->ports, nullptr);
  EXPECT_EQ(sub_of(obj_)->level, 3);
  EXPECT_TRUE(config_check_ok(mgr_, obj_, LOG_WARN));

  log_capture logs;
  // Written straight into the members, because assignment would turn such values down.
  obj_->enabled = 2;
  sub_of(obj_)->level = -1;
  EXPECT_FALSE(config_check_ok(mgr_, obj_, LOG_NOTICE));
  const captured_log_t *m = logs.find("Invalid value for Enabled");
  ASSERT_NE(m, nullptr);
  // The severity is the one passed by the caller, so the same check can be used quietly or loudly.
  EXPECT_EQ(m->severity, LOG_NOTICE);
  EXPECT_EQ(m->domain, LD_BUG);
  // The sub-object's value is reported as well, so the check does not stop at the first bad value
  // or at the top level.
  EXPECT_TRUE(logs.has("Invalid value for SubLevel"));
  obj_->enabled = 1;
}

// ---- Assignment -----------------------------------------------------------

TEST_F(ConfMgtTest, AssignsEveryTypeAndSubObjects) {
  // One assignment fills both objects: the caller names SubLevel and SubTag like other options and
  // need not know which format declares them.
  ASSERT_EQ(
      assign(obj_,
             "Name relay one\nCount 9\nOffset -4\nBig 18446744073709551615\n"
             "Period 2 days\nDelay 1.5 seconds\nLimit 1.5 GB\nRatio 0.25\n"
             "Enabled 0\nMode 1\nWhen 2026-12-16 03:30:06\n"
             "Names a, b ,,c\nSchedule 5 minutes, 1 hour\nSubLevel 8\n"
             "SubTag blue\n"),
      0)
      << msg_;
  EXPECT_STREQ(obj_->name, "relay one");
  EXPECT_EQ(obj_->count, 9);
  EXPECT_EQ(obj_->offset, -4);
  EXPECT_EQ(obj_->big, UINT64_MAX);
  // 2 days are 2 * 86400 seconds. In the same way 1.5 seconds become 1500 milliseconds, and 1.5 GB
  // becomes 1.5 * 2^30 = 1610612736 bytes.
  EXPECT_EQ(obj_->period, 172800);
  EXPECT_EQ(obj_->delay, 1500);
  EXPECT_EQ(obj_->limit, 1610612736u);
  EXPECT_EQ(obj_->ratio, 0.25);
  EXPECT_EQ(obj_->enabled, 0);
  EXPECT_EQ(obj_->mode, 1);
  // The time is read as UTC, whatever the zone of the machine.
  EXPECT_EQ(obj_->when, 1797391806);
  ASSERT_NE(obj_->names, nullptr);
  // Blanks around the commas are dropped and so is the empty piece between two commas, which
  // leaves a, b and c.
  EXPECT_EQ(smartlist_len(obj_->names), 3);
  // The member shows the first interval of the list, 5 minutes, in seconds.
  EXPECT_EQ(obj_->schedule, 300);
  EXPECT_EQ(sub_of(obj_)->level, 8);
  EXPECT_STREQ(sub_of(obj_)->tag, "blue");
}

TEST_F(ConfMgtTest, AssignFailuresReturnTheirCodes) {
  struct fail_row_t {
    const char *name;
    const char *text;
    int code;
    const char *message;
  };
  // An unknown name gives -1. A known name with a value that cannot be stored gives -2, and so
  // does the virtual option, which takes no direct assignment.
  const fail_row_t rows[] = {
      {"unknown option", "Count 2\nNoSuchThing 1\n", -1,
       "Unknown option 'NoSuchThing'.  Failing."},
      {"command-line abbreviation in a file", "-n x\n", -1,
       "Unknown option '-n'.  Failing."},
      {"bad integer", "Count lots\n", -2,
       "Could not parse Count: Integer lots is malformed or out of bounds. "
       "Allowed values are between 0 and 2147483647."},
      {"bad size", "Limit 5 parsecs\n", -2,
       "Could not parse Limit: Provided value is malformed or out of bounds: "
       "Unknown unit in 5 parsecs"},
      {"virtual option", "ServiceOptions x\n", -2,
       "Cannot assign directly to virtual option."},
  };
  for (const fail_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // A new object for each row, so that nothing a failed assignment leaves behind reaches the
    // next row.
    toy_t *t = new_toy();
    EXPECT_EQ(assign(t, row.text), row.code);
    EXPECT_EQ(msg_, row.message);
  }
}

TEST_F(ConfMgtTest, AbbreviationsRewriteKeys) {
  log_capture logs;
  ASSERT_EQ(assign(obj_, "cnt 11\nChain1 -2\n"), 0) << msg_;
  EXPECT_EQ(obj_->count, 11);
  EXPECT_EQ(obj_->offset, -2);  // Chain1 -> Chain2 -> Offset
  // The keys are rewritten in the caller's own list, so later users of these lines see the full
  // names.
  EXPECT_EQ(last_keys_, "Count=11;Offset=-2;");
  EXPECT_EQ(logs.size(), 0u);

  ASSERT_EQ(assign(obj_, "Lim 2 MB\n"), 0) << msg_;
  // 2 * 1048576 bytes. Unlike cnt and Chain1, this abbreviation is one that warns.
  EXPECT_EQ(obj_->limit, 2097152u);
  EXPECT_TRUE(
      logs.has("The configuration option 'Lim' is deprecated; use 'Limit' "
               "instead."));

  // The first flag says that the name comes from the command line, which is where -n is an
  // abbreviation. Case does not matter. Without the flag the name comes back unchanged, as in the
  // next check.
  EXPECT_STREQ(config_expand_abbrev(mgr_, "-N", true, false), "Name");
  EXPECT_STREQ(config_expand_abbrev(mgr_, "-n", false, false), "-n");
  EXPECT_STREQ(config_find_option_name(mgr_, "CNT"), "Count");
  EXPECT_EQ(config_find_option_name(mgr_, "Nope"), nullptr);
}

TEST_F(ConfMgtTest, PrefixLookup) {
  log_capture logs;
  // Exact names in any case never warn and win over longer names.
  ASSERT_EQ(assign(obj_, "port 1\nNAME x\n"), 0) << msg_;
  EXPECT_EQ(last_keys_, "Port=1;Name=x;");
  EXPECT_EQ(logs.size(), 0u);

  // A prefix picks the first name in case-insensitive order.
  ASSERT_EQ(assign(obj_, "p 60\n"), 0) << msg_;
  // Both Period and Port start with p. Period wins because e sorts before o.
  EXPECT_EQ(last_keys_, "Period=60;");
  EXPECT_EQ(obj_->period, 60);
  EXPECT_TRUE(logs.has(
      "The abbreviation 'p' is deprecated. Please use 'Period' instead"));
  ASSERT_EQ(assign(obj_, "Por 2\n"), 0) << msg_;
  // The longer prefix rules out Period, so the result differs from the one for a bare p.
  EXPECT_EQ(last_keys_, "Port=2;");

  // A value that is neither a valid answer nor the failure mark, so that the write of -1 can be
  // seen.
  int idx = 7;
  // An empty name is a prefix of every option, so without a case of its own it would find the
  // first one.
  EXPECT_EQ(config_mgr_find_var(mgr_, "", &idx), nullptr);
  EXPECT_EQ(idx, -1);
  EXPECT_NE(config_mgr_find_var(mgr_, "count", &idx), nullptr);
  EXPECT_GE(idx, 0);
}

TEST_F(ConfMgtTest, DeprecationsWarnOnlyWhenAsked) {
  log_capture logs;
  ASSERT_EQ(assign(obj_, "Ratio 0.75\nMode 0\n"), 0);
  // The values are still assigned. Without the flag the warning is simply left out.
  EXPECT_EQ(logs.count("option is deprecated"), 0);
  ASSERT_EQ(assign(obj_, "Ratio 0.75\nMode 0\n", CAL_WARN_DEPRECATIONS), 0);
  EXPECT_TRUE(logs.has(
      "The Ratio option is deprecated, and will most likely be removed in a "
      "future version of Vek. Ratios are going away. (If you think this is a "
      "mistake, please let us know!)"));
  EXPECT_TRUE(logs.has(
      "The Mode option is deprecated, and will most likely be removed in a "
      "future version of Vek. (If you think this is a mistake, please let us "
      "know!)"));
  EXPECT_STREQ(config_find_deprecation(mgr_, "Ratio"),
               "Ratios are going away.");
  // An empty string means deprecated with no reason given, while null means not deprecated.
  // Callers have to test for null and not for an empty text.
  EXPECT_STREQ(config_find_deprecation(mgr_, "Mode"), "");
  EXPECT_EQ(config_find_deprecation(mgr_, "Count"), nullptr);
}

TEST_F(ConfMgtTest, RepeatedOptionsAndWarnings) {
  log_capture logs;
  ASSERT_EQ(assign(obj_, "Count 1\nCount 2\nCount 3\nPort a\nPort b\n"), 0);
  EXPECT_EQ(obj_->count, 3);
  // Three uses give two warnings, one for each value that a later line overrides.
  EXPECT_EQ(logs.count("Option 'Count' used more than once; all but the last "
                       "value will be ignored."),
            2);
  // The total over all options is the same two, so repeating the list option Port did not warn.
  EXPECT_EQ(logs.count("used more than once"), 2);
  EXPECT_EQ(lines_text(obj_->ports), "Port=a;Port=b;");

  logs.clear();
  // Names that are obsolete, ignored or not built in do not make the assignment fail. They differ
  // in what is logged: a notice of skipping, nothing, and a note on missing support.
  ASSERT_EQ(assign(obj_, "OldOption 1\nIgnoredOption 2\nUnsupported 3\n"), 0);
  const captured_log_t *m =
      logs.find("Skipping obsolete configuration option \"OldOption\".");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->domain, LD_GENERAL);
  EXPECT_TRUE(
      logs.has("This copy of Vek was built without support for the "
               "option \"Unsupported\". Skipping."));
  EXPECT_EQ(logs.count("IgnoredOption"), 0);
}

TEST_F(ConfMgtTest, EmptyValuesReset) {
  log_capture logs;
  ASSERT_EQ(assign(obj_, "Count 9\nName x\n"), 0);
  ASSERT_EQ(assign(obj_, "Count\nName\n", CAL_USE_DEFAULTS), 0);
  // With CAL_USE_DEFAULTS an empty value brings back the default of 5. Without the flag, as tried
  // below, the same line gives plain zero.
  EXPECT_EQ(obj_->count, 5);
  EXPECT_EQ(obj_->name, nullptr);
  // Moves the count away from its default again, so that the zero that follows must come from the
  // empty value.
  ASSERT_EQ(assign(obj_, "Count 9\n"), 0);
  ASSERT_EQ(assign(obj_, "Count\n"), 0);
  EXPECT_EQ(obj_->count, 0);

  // Clear-first resets every named option; an empty value then keeps the
  // default.
  ASSERT_EQ(assign(obj_, "Count 9\nPort a\n"), 0);
  ASSERT_EQ(assign(obj_, "Count\nPort b\n", CAL_CLEAR_FIRST | CAL_USE_DEFAULTS),
            0);
  EXPECT_EQ(obj_->count, 5);
  // The earlier line "a" is gone because clearing came first.
  EXPECT_EQ(lines_text(obj_->ports), "Port=b;");

  // A list option without value is skipped, not cleared.
  ASSERT_EQ(assign(obj_, "Port\n"), 0);
  EXPECT_TRUE(logs.has("Linelist option 'Port' has no value. Skipping."));
  EXPECT_EQ(lines_text(obj_->ports), "Port=b;");
}

TEST_F(ConfMgtTest, LineListAppendReplaceClear) {
  struct step_t {
    const char *name;
    const char *text;
    const char *ports;
  };
  // The steps share one object and each starts from the list the step before it left, so their
  // order matters. A plain line replaces what earlier assignments set but adds to lines of its own
  // assignment. After a plus line has extended the old list, plain lines that follow it are added
  // too.
  const step_t steps[] = {
      {"first assignment adds up", "Port 1\nPort 2\n", "Port=1;Port=2;"},
      {"next assignment replaces", "Port 3\n", "Port=3;"},
      {"plus appends", "+Port 4\n", "Port=3;Port=4;"},
      {"plus then plain in one assignment", "+Port 5\nPort 6\n",
       "Port=3;Port=4;Port=5;Port=6;"},
      {"slash clears", "/Port\n", ""},
      {"after a clear", "Port 7\n", "Port=7;"},
      {"slash then lines", "/Port\nPort 8\nPort 9\n", "Port=8;Port=9;"},
  };
  for (const step_t &step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_EQ(assign(obj_, step.text), 0) << msg_;
    EXPECT_EQ(lines_text(obj_->ports), step.ports);
  }
}

TEST_F(ConfMgtTest, DependentOptionsFillTheVirtualList) {
  ASSERT_EQ(assign(obj_, "ServiceDir /a\nServicePort 80\nServiceDir /b\n"), 0)
      << msg_;
  // The two directories are picked out of the shared list, without the port that stands between
  // them.
  EXPECT_EQ(get(obj_, "ServiceDir"), "ServiceDir=/a;ServiceDir=/b;");
  // The virtual option shows the shared list in the order of assignment, which keeps the port next
  // to the directory it follows.
  EXPECT_EQ(get(obj_, "ServiceOptions"),
            "ServiceDir=/a;ServicePort=80;ServiceDir=/b;");
  // A later assignment replaces the shared list.
  ASSERT_EQ(assign(obj_, "ServiceDir /c\n"), 0) << msg_;
  EXPECT_EQ(get(obj_, "ServiceOptions"), "ServiceDir=/c;");
}

TEST_F(ConfMgtTest, SettableAndListable) {
  // Follows the lookup result without a null check, so it may be called only with names that
  // exist.
  auto row = [&](const char *name) {
    return config_mgr_find_var(mgr_, name, nullptr)->cvar;
  };
  EXPECT_TRUE(config_var_is_settable(row("Port")));
  EXPECT_TRUE(config_var_is_listable(row("Port")));
  // The virtual option can be read and listed but not assigned, the reverse of what its dependent
  // options are for.
  EXPECT_FALSE(config_var_is_settable(row("ServiceOptions")));
  EXPECT_TRUE(config_var_is_listable(row("ServiceOptions")));
  EXPECT_FALSE(config_var_is_settable(row("OldOption")));
  EXPECT_FALSE(config_var_is_listable(row("OldOption")));
  // An ignored option stays listed, while an obsolete one like OldOption is hidden.
  EXPECT_TRUE(config_var_is_listable(row("IgnoredOption")));
}

// ---- Reading back, copies and differences ---------------------------------

TEST_F(ConfMgtTest, ReadBack) {
  log_capture logs;
  ASSERT_EQ(assign(obj_, "Name \"a#b\"\nDataFile \"\\\"q\"\nPort x y\n"), 0)
      << msg_;
  // The quotes belong to the input syntax and are not stored. They are needed there because a bare
  // # would start a comment.
  EXPECT_EQ(get(obj_, "Name"), "Name=a#b;");
  EXPECT_EQ(get(obj_, "Name", true), "Name=\"a#b\";");
  EXPECT_EQ(get(obj_, "DataFile", true), "DataFile=\"\\\"q\";");
  // A list line with inner blanks needs no quotes even when escaping is asked for.
  EXPECT_EQ(get(obj_, "Port", true), "Port=x y;");
  EXPECT_EQ(get(obj_, "Count"), "Count=5;");
  // A time that was not set is zero and reads back as the epoch.
  EXPECT_EQ(get(obj_, "When"), "When=1970-01-01 00:00:00;");
  // An unset list still gives one line with an empty value, whereas the obsolete and the unknown
  // option below give no line at all.
  EXPECT_EQ(get(obj_, "Names"), "Names=;");
  EXPECT_EQ(get(obj_, "OldOption"), "");
  EXPECT_EQ(get(obj_, "Nope"), "");
  EXPECT_TRUE(logs.has("Unknown option 'Nope'.  Failing."));
}

TEST_F(ConfMgtTest, DupEqualAndChanges) {
  ASSERT_EQ(assign(obj_, "Name one\nPort 1\nServiceDir /a\nSubTag t\n"), 0);
  toy_t *copy = adopt(config_dup(mgr_, obj_));
  // Null means that no option differs.
  EXPECT_EQ(config_get_changes(mgr_, obj_, copy), nullptr);
  // The string is a copy of its own, so freeing or changing one object leaves the other intact.
  EXPECT_NE(copy->name, obj_->name);
  EXPECT_STREQ(sub_of(copy)->tag, "t");
  EXPECT_EQ(lines_text(copy->svc), "ServiceDir=/a;");
  EXPECT_TRUE(config_is_same(mgr_, obj_, copy, "Port"));
  // A name that does not exist counts as the same in both objects and is not an error.
  EXPECT_TRUE(config_is_same(mgr_, obj_, copy, "NoSuchOption"));

  // A copied list is not fragile: it is cleared before new lines.
  ASSERT_EQ(assign(copy, "Name\nCount 6\n/Port\nPort 2\nSubLevel 4\n"), 0);
  EXPECT_FALSE(config_is_same(mgr_, obj_, copy, "Count"));
  config_line_t *changes = config_get_changes(mgr_, obj_, copy);
  // Only options that differ appear, in name order and with the values of the second object. Name
  // was reset, so its line is empty. ServiceDir and SubTag are unchanged and missing.
  EXPECT_EQ(lines_text(changes), "Count=6;Name=;Port=2;SubLevel=4;");
  config_free_lines(changes);
}

// ---- Validation -----------------------------------------------------------

TEST_F(ConfMgtTest, ValidationRunsInOrder) {
  char *msg = nullptr;
  // With no old object there is nothing to compare against, so the transition hooks do not run.
  EXPECT_EQ(config_validate(mgr_, nullptr, obj_, &msg), 0);
  // The sub-format goes through all its stages before the top-level format starts, so the
  // top-level hooks can rely on sub-objects already checked.
  EXPECT_EQ(hook_trace(),
            (std::vector<std::string>{"sub.pre", "sub.legacy", "sub.validate",
                                      "sub.post", "toy.pre", "toy.legacy",
                                      "toy.validate", "toy.post"}));
  EXPECT_FALSE(legacy_saw_old());

  hook_trace().clear();
  // A copy with equal values. The transition hooks run because an old object is given, not because
  // something changed.
  toy_t *next = adopt(config_dup(mgr_, obj_));
  EXPECT_EQ(config_validate(mgr_, obj_, next, &msg), 0);
  EXPECT_EQ(hook_trace(),
            (std::vector<std::string>{"sub.pre", "sub.legacy", "sub.validate",
                                      "sub.transition", "sub.post", "toy.pre",
                                      "toy.legacy", "toy.validate",
                                      "toy.transition", "toy.post"}));
  EXPECT_TRUE(legacy_saw_old());
  EXPECT_EQ(msg, nullptr);
}

TEST_F(ConfMgtTest, ValidationCodes) {
  struct code_row_t {
    const char *hook;
    int code;
    size_t hooks_run;  // the failing one included
  };
  // The code tells the stage and is the same for both formats. hooks_run is the place of the hook
  // in the full order of ten: toy.pre comes after the five hooks of the sub-format and is the
  // sixth.
  const code_row_t rows[] = {
      {"sub.pre", -5, 1},        {"sub.legacy", -3, 2},
      {"sub.validate", -4, 3},   {"sub.transition", -2, 4},
      {"sub.post", -1, 5},       {"toy.pre", -5, 6},
      {"toy.legacy", -3, 7},     {"toy.validate", -4, 8},
      {"toy.transition", -2, 9}, {"toy.post", -1, 10},
  };
  toy_t *next = adopt(config_dup(mgr_, obj_));
  for (const code_row_t &row : rows) {
    SCOPED_TRACE(row.hook);
    // Cleared for each row, so the size below counts the hooks of this run alone.
    hook_trace().clear();
    failing_hook() = row.hook;
    char *msg = nullptr;
    EXPECT_EQ(config_validate(mgr_, obj_, next, &msg), row.code);
    EXPECT_EQ(take(msg), row.hook);
    // Validation stops at the first failure, so the failing hook is the last one in the trace.
    EXPECT_EQ(hook_trace().size(), row.hooks_run);
  }
}

TEST_F(ConfMgtTest, FixedWhileRunning) {
  toy_t *next = adopt(config_dup(mgr_, obj_));
  ASSERT_EQ(assign(next, "FixedNumber 2\n"), 0);
  char *msg = nullptr;
  // Without an old object this is a first start, where the value may be chosen freely.
  EXPECT_EQ(config_validate(mgr_, nullptr, next, &msg), 0);
  hook_trace().clear();
  // The same code as for a refusing transition hook, though it is the manager that refuses here,
  // by comparing the two objects.
  EXPECT_EQ(config_validate(mgr_, obj_, next, &msg), -2);
  EXPECT_EQ(take(msg),
            "While Vek is running, changing FixedNumber is not allowed");
  // The transition hook of the format is not reached.
  EXPECT_EQ(hook_trace().back(), "toy.validate");
}

// ---- Dumps ----------------------------------------------------------------

TEST_F(ConfMgtTest, DumpForms) {
  // The minimal form writes what differs from the defaults, so an untouched object gives an empty
  // text.
  EXPECT_EQ(take(config_dump(mgr_, nullptr, obj_, true, false)), "");
  ASSERT_EQ(assign(obj_, "Count 8\nName \"a#b\"\n__Hidden secret\n"), 0);
  // The name is quoted again because of the #. __Hidden was assigned too, but it stays out of the
  // dump.
  EXPECT_EQ(take(config_dump(mgr_, nullptr, obj_, true, false)),
            "Count 8\nName \"a#b\"\n");

  const std::string full = take(config_dump(mgr_, nullptr, obj_, false, true));
  EXPECT_NE(full.find("\nCount 8\n"), std::string::npos);
  // In this form a line that equals its default is commented out, while the changed Count above is
  // written plainly.
  EXPECT_NE(full.find("# Delay 250\n"), std::string::npos);
  EXPECT_NE(full.find("# Names\n"), std::string::npos);
  EXPECT_EQ(full.find("Hidden"), std::string::npos);
  EXPECT_EQ(full.find("OldOption"), std::string::npos);
  EXPECT_EQ(full.find("ServiceDir"), std::string::npos);
  EXPECT_NE(full.find("\nName \"a#b\"\n"), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this checks the first
  // line of the dump.
  EXPECT_EQ(full.rfind("# Big 0\n", 0), 0u);  // sorted; hidden left out
}

// A dump read back into a fresh object gives the same object, for the full
// and for the minimal form.
TEST_F(ConfMgtTest, DumpReadsBackToTheSameObject) {
  // Sets options of each kind to values away from their defaults, so one lost on the way would
  // show as a difference.
  ASSERT_EQ(assign(obj_,
                   "Name \"tab\\there \\\"q\\\" # and\\nnewline\"\n"
                   "DataFile /var/lib/vek\nCount 0\nOffset -3\n"
                   "Big 18446744073709551615\nPeriod 2 weeks\nDelay 2 seconds\n"
                   "Limit 1.5 GB\nRatio 0.125\nEnabled 0\nMode 1\n"
                   "When 2026-12-16 03:30:06\nNames x,y\nSchedule 5 minutes\n"
                   "Port 1\nPort 2 extra words\nServiceDir /a\n"
                   "ServicePort 80\nServiceDir /b\nFixedNumber 4\n"
                   "SubLevel 7\nSubTag tag\n"),
            0)
      << msg_;
  // Makes sure that the name holds a real line break after unescaping. Otherwise the hardest case
  // for the dump would not be tested.
  ASSERT_NE(strchr(obj_->name, '\n'), nullptr);
  for (bool minimal : {false, true}) {
    SCOPED_TRACE(minimal ? "minimal" : "full");
    const std::string dump =
        take(config_dump(mgr_, nullptr, obj_, minimal, false));
    config_line_t *lines = nullptr;
    ASSERT_EQ(config_get_lines(dump.c_str(), &lines, 1), 0) << dump;
    // Starts at the defaults, which the minimal dump depends on: the options it leaves out must
    // already have their values.
    toy_t *back = new_toy();
    char *msg = nullptr;
    EXPECT_EQ(config_assign(mgr_, back, lines, CAL_USE_DEFAULTS, &msg), 0)
        << take(msg);
    config_free_lines(lines);
    config_line_t *changes = config_get_changes(mgr_, obj_, back);
    // The dump is checked by comparing the options of both objects, and further down by dumping
    // the second object, which must give the same text again.
    EXPECT_EQ(lines_text(changes), "") << dump;
    config_free_lines(changes);
    EXPECT_STREQ(back->name, obj_->name);
    EXPECT_EQ(lines_text(back->svc), lines_text(obj_->svc));
    EXPECT_EQ(take(config_dump(mgr_, nullptr, back, minimal, false)), dump);
  }
}

// Values that would not read back bare are quoted, so nothing joins the
// next line or loses its blanks when the dump is loaded again.
TEST_F(ConfMgtTest, DumpQuotesValuesThatWouldNotReadBack) {
  struct row_t {
    const char *name, *assigned, *written;
  } const rows[] = {
      {"trailing backslash", "Name \"ends in\\\\\"\n",
       "Name \"ends in\\\\\"\n"},
      {"leading blanks", "Name \"  indented\"\n", "Name \"  indented\"\n"},
      {"trailing blanks", "Name \"spaced  \"\n", "Name \"spaced  \"\n"},
      {"list line with trailing backslash", "Port \"p\\\\\"\n",
       "Port \"p\\\\\"\n"},
  };
  for (const row_t &r : rows) {
    SCOPED_TRACE(r.name);
    toy_t *obj = new_toy();
    // Count comes right after the tested value. If a trailing backslash were written without
    // quotes, it would join the two lines on reading.
    ASSERT_EQ(assign(obj, (std::string(r.assigned) + "Count 7\n").c_str()), 0)
        << msg_;
    const std::string dump = take(config_dump(mgr_, nullptr, obj, true, false));
    EXPECT_NE(dump.find(r.written), std::string::npos) << dump;
    toy_t *back = new_toy();
    ASSERT_EQ(assign(back, dump.c_str()), 0) << msg_;
    EXPECT_EQ(back->count, 7) << dump;  // the next option is not swallowed
    config_line_t *changes = config_get_changes(mgr_, obj, back);
    EXPECT_EQ(lines_text(changes), "") << dump;
    config_free_lines(changes);
  }
}

TEST_F(ConfMgtTest, FreeRunsClearHooks) {
  // Not made with new_toy, because the test frees it itself and TearDown must not free it again.
  toy_t *t = static_cast<toy_t *>(config_new(mgr_));
  ASSERT_EQ(assign(t, "Name n\nPort p\nNames a\nServiceDir /x\nSubTag s\n"), 0);
  hook_trace().clear();
  config_free(mgr_, t);
  // config_free clears the caller's pointer, which is why the second call below gets null.
  EXPECT_EQ(t, nullptr);
  // The top-level format is cleared before the sub-format, the opposite of the order in
  // validation.
  EXPECT_EQ(hook_trace(), (std::vector<std::string>{"toy.clear", "sub.clear"}));
  config_free(mgr_, t);  // null is fine
}

// ---- Unknown lines kept by the format -------------------------------------

TEST(ConfMgtKeeper, UnknownLinesAreKeptAndDumped) {
  test_install_siphash_key();
  log_capture logs;
  config_mgr_t *mgr = config_mgr_new(&keeper_fmt);
  config_mgr_freeze(mgr);
  auto *k = static_cast<keeper_t *>(config_new(mgr));
  config_line_t *lines = nullptr;
  // The last argument is 0 here, so "+" and "/" in front of a key are not treated as list
  // commands.
  ASSERT_EQ(config_get_lines("Count 2\nMystery some value\nOther\n", &lines, 0),
            0);
  char *msg = nullptr;
  // Unknown names do not fail here as they do with the toy format, because this format has a
  // member to keep them in.
  EXPECT_EQ(config_assign(mgr, k, lines, 0, &msg), 0);
  config_free_lines(lines);
  EXPECT_EQ(k->count, 2);
  // The lines are stored in the order they came, and one without a value is kept as well.
  EXPECT_EQ(lines_text(k->extra), "Mystery=some value;Other=;");
  const captured_log_t *m =
      logs.find("Found unrecognized option 'Mystery'; saving it.");
  ASSERT_NE(m, nullptr);
  // Logged at a low severity, since keeping such a line is normal for this format.
  EXPECT_EQ(m->severity, LOG_INFO);
  EXPECT_EQ(take(config_dump(mgr, nullptr, k, true, false)),
            "Count 2\nMystery some value\nOther\n");

  // An unknown line is written so that it reads back as one line with the
  // same value, whatever it holds.
  config_line_append(&k->extra, "Quoted", "two\nlines\\");
  // The line break becomes \n, the backslash is doubled and the value is quoted, so the entry
  // stays on one line. Values that read back bare are left without quotes.
  EXPECT_EQ(take(config_dump(mgr, nullptr, k, true, false)),
            "Count 2\nMystery some value\nOther\nQuoted \"two\\nlines\\\\\"\n");

  auto *copy = static_cast<keeper_t *>(config_dup(mgr, k));
  // Copying goes by the options the format declares, so the lines kept for unknown names are not
  // carried over.
  EXPECT_EQ(copy->extra, nullptr);
  config_free(mgr, copy);
  // The copy and the original are both freed before the manager that made them.
  config_free(mgr, k);
  config_mgr_free(mgr);
}

}  // namespace
