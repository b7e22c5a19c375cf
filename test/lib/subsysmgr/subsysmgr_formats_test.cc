// Format registration and the hand-over of option and state blocks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "lib/confmgt/confmgt.h"
#include "lib/subsysmgr/subsysmgr.h"
#include "process_setup.h"

namespace {

using ::testing::ElementsAre;

// Layout of the object the manager creates. It has no variables of its own; top_format gives the
// offset of suite, the place for the blocks of the registered formats.
struct top_t {
  uint32_t magic;
  config_suite_t *suite;
};
// Shared by the a and the c format, which differ in magic number and default value.
struct block_t {
  uint32_t magic;
  int value;
};

const config_var_t top_vars[] = {config_var_end()};
// The defaults differ, 1 here and 3 for c, so a recorded value shows whose block a hook received.
const config_var_t a_vars[] = {
    config_var_row("AValue", CONFIG_TYPE_INT, offsetof(block_t, value), "1"),
    config_var_end()};
const config_var_t c_vars[] = {
    config_var_row("CValue", CONFIG_TYPE_INT, offsetof(block_t, value), "3"),
    config_var_end()};

constexpr config_format_t block_format(const char *name, uint32_t magic,
                                       const config_var_t *vars) {
  config_format_t fmt{};
  fmt.size = sizeof(block_t);
  fmt.magic = {name, magic, offsetof(block_t, magic)};
  fmt.vars = vars;
  return fmt;
}

constexpr config_format_t top_format() {
  config_format_t fmt{};
  fmt.size = sizeof(top_t);
  fmt.magic = {"top_t", 0x70700001, offsetof(top_t, magic)};
  fmt.vars = top_vars;
  fmt.has_config_suite = true;
  fmt.config_suite_offset = offsetof(top_t, suite);
  return fmt;
}

const config_format_t top_fmt = top_format();
const config_format_t a_fmt = block_format("a_t", 0xa0a0a0a0, a_vars);
const config_format_t c_fmt = block_format("c_t", 0xc0c0c0c0, c_vars);

// "<row> <value of its block>" for every hook call; the row named in
// failing_row fails.
std::vector<std::string> format_calls;
// Empty when no hook is to fail, since no row has an empty name.
std::string failing_row;

int record(const char *row, void *block) {
  format_calls.push_back(std::string(row) + " " +
                  std::to_string(static_cast<block_t *>(block)->value));
  // The call is recorded before the result is chosen, so a failing hook still shows in
  // format_calls.
  return failing_row == row ? -1 : 0;
}
int a_hook(void *block) { return record("a", block); }
int c_hook(void *block) { return record("c", block); }

// One hook serves for options, state and flush, so format_calls does not tell which of them ran; a
// test that uses two of them clears the list in between.
constexpr subsys_fns_t row(const char *name, bool supported, int level,
                           const config_format_t *fmt, int (*hook)(void *)) {
  subsys_fns_t r{};
  r.name = name;
  r.supported = supported;
  r.level = level;
  r.options_format = fmt;
  r.state_format = fmt;
  r.set_options = hook;
  r.set_state = hook;
  r.flush_state = hook;
  return r;
}

// a: a format; b: none; c: a format, unsupported (still registered).
const subsys_fns_t format_row_a = row("a", true, 1, &a_fmt, a_hook);
// b has hooks but no format, so its absence from the recorded calls comes from the missing format
// and not from a missing hook.
const subsys_fns_t format_row_b = row("b", true, 2, nullptr, a_hook);
const subsys_fns_t format_row_c = row("c", false, 3, &c_fmt, c_hook);
const subsys_fns_t *const table[] = {&format_row_a, &format_row_b, &format_row_c};

// Builds a manager and one object for a test. The order in build matters: the table is set, its
// formats are registered, the manager is frozen, and then the object is created and given its
// defaults. No test here calls subsystems_init, so blocks are handed over without a row being
// initialised.
class SubsysFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override { build(subsystems_register_options_formats); }
  // A manager with the formats that REGISTER gives it, and one object.
  void build(int (*register_formats)(config_mgr_t *)) {
    prepare_process();
    format_calls.clear();
    failing_row.clear();
    subsystems_set_table(table, 3);
    mgr_ = config_mgr_new(&top_fmt);
    EXPECT_EQ(0, register_formats(mgr_));
    config_mgr_freeze(mgr_);
    obj_ = config_new(mgr_);
    config_init(mgr_, obj_);
  }
  void TearDown() override {
    // The object goes first, as freeing it needs the manager.
    config_free_(mgr_, obj_);
    config_mgr_free(mgr_);
    subsystems_shutdown();  // forgets the indices
    subsystems_set_table(nullptr, 0);
  }
  config_mgr_t *mgr_ = nullptr;
  void *obj_ = nullptr;
};

TEST_F(SubsysFormatsTest, EachRegisteredRowGetsItsOwnBlock) {
  // c appears although it is unsupported, and the values 1 and 3 are the defaults that config_init
  // stored.
  EXPECT_EQ(0, subsystems_set_options(mgr_, obj_));
  EXPECT_THAT(format_calls, ElementsAre("a 1", "c 3"));
}

TEST_F(SubsysFormatsTest, FirstFailingSetOptionsStopsTheWalk) {
  failing_row = "a";
  EXPECT_EQ(-1, subsystems_set_options(mgr_, obj_));
  EXPECT_THAT(format_calls, ElementsAre("a 1"));
}

TEST_F(SubsysFormatsTest, StateIndicesComeFromStateRegistration) {
  // Only the options formats were registered: no row has a state index.
  EXPECT_EQ(0, subsystems_set_state(mgr_, obj_));
  // A row without a state index is no error: the call returns 0 and runs no hook.
  EXPECT_TRUE(format_calls.empty());
}

// The same set-up with the state formats registered in place of the options formats.
class SubsysStateTest : public SubsysFormatsTest {
 protected:
  void SetUp() override { build(subsystems_register_state_formats); }
};

// The failure of a does not stop the flush: c still runs and the result is -1.
// subsystems_set_state, given the same failure, stops at a.
TEST_F(SubsysStateTest, FlushVisitsEveryRowDespiteFailures) {
  failing_row = "a";
  EXPECT_EQ(-1, subsystems_flush_state(mgr_, obj_));
  EXPECT_THAT(format_calls, ElementsAre("a 1", "c 3"));
  format_calls.clear();
  EXPECT_EQ(-1, subsystems_set_state(mgr_, obj_));
  EXPECT_THAT(format_calls, ElementsAre("a 1"));
}

TEST(SubsysFormatsDeathTest, MissingManagerIsFatal) {
  EXPECT_DEATH(subsystems_register_options_formats(nullptr),
               "Assertion mgr failed");
}

}  // namespace
