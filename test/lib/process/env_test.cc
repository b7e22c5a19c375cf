/*
 * Checks how a list of "NAME=value" strings becomes an environment block, how names are compared,
 * how a variable is set or removed in a list, and how waitpid callbacks are replaced and cleared.
 * Lists are built as smartlists of duplicated strings, handed to the code under test, then read
 * back through take_items or take_list. Tests that expect warnings create their log_capture before
 * the call that should log.
 */
#include "lib/process/env.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/container/smartlist.h"
#include "lib/err/log_levels.h"
#include "lib/malloc/malloc.h"
#include "lib/process/waitpid.h"
#include "support/log_capture.h"
#include "support/owned_strings.h"

namespace {

// The entries are heap copies, so code that drops one can free it; the set and delete test relies
// on this when it passes vek_free_.
smartlist_t *list_of(std::initializer_list<const char *> items) {
  smartlist_t *sl = smartlist_new();
  for (const char *s : items)
    smartlist_add_strdup(sl, s);
  return sl;
}

TEST(EnvTest, BlockIsSortedAndWarnsAboutOddEntries) {
  log_capture logs;
  smartlist_t *vars = list_of({"B=1", "A=2", "A=3", "NOVALUE"});
  process_environment_t *env = process_environment_make(vars);

  std::vector<std::string> arr;
  for (char **p = env->unixoid_environment_block; *p; ++p)
    arr.emplace_back(*p);
  EXPECT_EQ(arr, (std::vector<std::string>{"A=2", "A=3", "B=1", "NOVALUE"}));
  // The explicit length is needed because the block holds NUL bytes, and a plain C string would
  // stop after "A=2". The 21 bytes are 4 + 4 + 4 for the three short entries, 8 for NOVALUE with
  // its NUL, and 1 for the NUL that ends the block.
  const std::string block(env->windows_environment_block, 21);
  EXPECT_EQ(block, std::string("A=2\0A=3\0B=1\0NOVALUE\0\0", 21));
  EXPECT_TRUE(logs.has("two variables with the same name: A=2 and A=3"))
      << logs.dump();
  EXPECT_TRUE(logs.has("a variable without a value: NOVALUE"));

  process_environment_free(env);
  // The free call must also clear the caller's variable.
  EXPECT_EQ(env, nullptr);
  take_list(vars);
}

TEST(EnvTest, EmptyListGivesEmptyBlock) {
  smartlist_t *vars = smartlist_new();
  process_environment_t *env = process_environment_make(vars);
  EXPECT_EQ(env->unixoid_environment_block[0], nullptr);
  EXPECT_EQ(env->windows_environment_block[0], '\0');
  process_environment_free(env);
  smartlist_free(vars);
}

TEST(EnvTest, NamesEqual) {
  struct Row {
    const char *name, *a, *b;
    bool equal;
  } rows[] = {
      {"same name", "A=1", "A=2", true},
      {"bare and valued", "A", "A=2", true},
      {"prefix", "AB=1", "A=1", false},
      {"value differs only", "A=1=2", "A=1", true},
      {"case matters", "a=1", "A=1", false},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(environment_variable_names_equal(row.a, row.b), row.equal);
    // Swapping the arguments must not change the answer, which matters most for the bare name and
    // prefix rows.
    EXPECT_EQ(environment_variable_names_equal(row.b, row.a), row.equal);
  }
}

TEST(EnvTest, SetVariableReplacesOrDeletes) {
  smartlist_t *vars = list_of({"X=1", "Y=2", "X=3"});
  // Both old X entries go and the new one lands at the end, after Y=2. The list keeps the string
  // passed in, so it must be a heap copy.
  set_environment_variable_in_smartlist(vars, vek_strdup("X=9"), vek_free_, 1);
  EXPECT_EQ(take_items(vars), (std::vector<std::string>{"Y=2", "X=9"}));

  smartlist_add_strdup(vars, "X=1");
  smartlist_add_strdup(vars, "Z=2");
  smartlist_add_strdup(vars, "X=3");
  // A name without "=" deletes: both X entries vanish and nothing is added.
  set_environment_variable_in_smartlist(vars, vek_strdup("X"), vek_free_, 1);
  EXPECT_EQ(take_list(vars), (std::vector<std::string>{"Z=2"}));
}

TEST(EnvTest, CurrentEnvironmentIsCopied) {
  setenv("VEK_ENV_TEST", "yes", 1);
  const std::vector<std::string> vars =
      take_list(get_current_process_environment_variables());
  EXPECT_NE(std::find(vars.begin(), vars.end(), "VEK_ENV_TEST=yes"),
            vars.end());
  EXPECT_EQ(get_environment()[0] != nullptr, !vars.empty());
}

TEST(WaitpidTest, ReplacingAndClearingEntries) {
  log_capture logs;
  const pid_t fake = 0x7ffffff0;  // never a child of ours
  auto cb = [](int, void *) {};
  waitpid_callback_t *first = set_waitpid_callback(fake, cb, nullptr);
  waitpid_callback_t *second = set_waitpid_callback(fake, cb, nullptr);
  EXPECT_TRUE(logs.has(LOG_WARN, "Replaced a waitpid monitor")) << logs.dump();
  // Order matters here: first was already displaced by second, so clearing it must leave the entry
  // for second in place.
  clear_waitpid_callback(first);   // no longer waiting: simply freed
  clear_waitpid_callback(second);  // removed from the map and freed
  EXPECT_FALSE(logs.has("Couldn't remove waitpid monitor"));
  clear_waitpid_callback(nullptr);
}

}  // namespace
