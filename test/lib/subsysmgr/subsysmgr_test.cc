/*
 * Tests the subsystem manager with tables of fake rows in place of real subsystems. Hooks
 * generated from FakeHooks append their names to calls, and a test compares that list with the
 * expected order after running part of the life cycle: initialising, forking, connecting or
 * shutting down. The manager keeps its table and its progress between calls, so the fixture sets
 * the table before a test, then shuts down and clears the table afterwards. The death tests
 * install their own tables inside the statement expected to die.
 */
#include "lib/subsysmgr/subsysmgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/pubsub/pubsub_builder.h"
#include "process_setup.h"

namespace {

using ::testing::ElementsAre;

// Every hook call of the fake rows, as "<hook> <row>".
std::vector<std::string> calls;

// Hooks that record their call; one set per fake row.
template <int ID>
struct FakeHooks {
  // ID indexes names, so it must lie in 0 to 3.
  static const char *name() {
    static const char *const names[] = {"a", "b", "c", "d"};
    return names[ID];
  }
  static int initialize() {
    calls.push_back(std::string("init ") + name());
    return 0;
  }
  static int add_pubsub(pubsub_connector_t *con) {
    // A null connector is recorded under another name, so a test that expects "pubsub a" also
    // proves that con was set.
    calls.push_back(std::string(con ? "pubsub " : "pubsub-null ") + name());
    return 0;
  }
  static void record(const char *what) {
    calls.push_back(std::string(what) + " " + name());
  }
  static void prefork() { record("prefork"); }
  static void postfork() { record("postfork"); }
  static void thread_cleanup() { record("thread"); }
  static void shutdown() { record("shutdown"); }
};

// Fills a row with the hooks of ID. With with_init false initialize stays null, the case of a
// subsystem that has nothing to start.
template <int ID>
constexpr subsys_fns_t fake_row(int level, bool supported, bool with_init) {
  subsys_fns_t row{};
  row.name = FakeHooks<ID>::name();
  row.location = "test/fake.cc";
  row.supported = supported;
  row.level = level;
  row.initialize = with_init ? FakeHooks<ID>::initialize : nullptr;
  row.add_pubsub = FakeHooks<ID>::add_pubsub;
  row.prefork = FakeHooks<ID>::prefork;
  row.postfork = FakeHooks<ID>::postfork;
  row.thread_cleanup = FakeHooks<ID>::thread_cleanup;
  row.shutdown = FakeHooks<ID>::shutdown;
  return row;
}

// a (-50), b (0, no initialize hook), c (10, unsupported), d (20).
const subsys_fns_t row_a = fake_row<0>(-50, true, true);
const subsys_fns_t row_b = fake_row<1>(0, true, false);
const subsys_fns_t row_c = fake_row<2>(10, false, true);
const subsys_fns_t row_d = fake_row<3>(20, true, true);
// Sorted by ascending level, which the manager insists on.
const subsys_fns_t *const good_table[] = {&row_a, &row_b, &row_c, &row_d};

class SubsysMgrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prepare_process();
    calls.clear();
    subsystems_set_table(good_table, 4);
  }
  void TearDown() override {
    // The shutdown walks the table, so the table is dropped after it. The next test then starts
    // with nothing initialised.
    subsystems_shutdown();
    subsystems_set_table(nullptr, 0);
  }
};

TEST_F(SubsysMgrTest, InitInOrderShutdownInReverse) {
  EXPECT_EQ(0, subsystems_init());
  // The unsupported row never runs; b has no initialize hook but counts as
  // initialised, so its shutdown runs.
  EXPECT_THAT(calls, ElementsAre("init a", "init d"));
  calls.clear();
  subsystems_shutdown();
  EXPECT_THAT(calls, ElementsAre("shutdown d", "shutdown b", "shutdown a"));
  calls.clear();
  subsystems_shutdown();  // nothing is initialised any more
  EXPECT_TRUE(calls.empty());
}

TEST_F(SubsysMgrTest, SecondInitDoesNothing) {
  subsystems_init();
  calls.clear();
  subsystems_init();
  EXPECT_TRUE(calls.empty());
}

TEST_F(SubsysMgrTest, PartialInitAndShutdown) {
  // The bound is inclusive: b at level 0 counts as initialised here, though without a hook it
  // leaves no record.
  subsystems_init_upto(0);
  EXPECT_THAT(calls, ElementsAre("init a"));
  subsystems_init_upto(100);
  // The list was not cleared, so it still holds the first "init a"; a second one would mean that a
  // had been started twice.
  EXPECT_THAT(calls, ElementsAre("init a", "init d"));
  calls.clear();
  subsystems_shutdown_downto(0);  // stops at b, whose level is 0
  EXPECT_THAT(calls, ElementsAre("shutdown d"));
  calls.clear();
  // a and b stayed up through the partial shutdown, so starting again runs d alone.
  subsystems_init();
  EXPECT_THAT(calls, ElementsAre("init d"));
}

TEST_F(SubsysMgrTest, ForkAndThreadHooksVisitInitialisedRows) {
  subsystems_prefork();  // nothing initialised yet
  EXPECT_TRUE(calls.empty());
  subsystems_init_upto(0);
  calls.clear();
  // Before a fork and at thread cleanup the rows go from the highest level down, after a fork from
  // the lowest up. d was not initialised and is absent throughout.
  subsystems_prefork();
  subsystems_postfork();
  subsystems_thread_cleanup();
  EXPECT_THAT(calls, ElementsAre("prefork b", "prefork a", "postfork a",
                                 "postfork b", "thread b", "thread a"));
}

TEST_F(SubsysMgrTest, PubsubConnectorsForInitialisedRows) {
  subsystems_init_upto(0);
  calls.clear();
  pubsub_builder_t *builder = pubsub_builder_new();
  EXPECT_EQ(0, subsystems_add_pubsub(builder));
  EXPECT_THAT(calls, ElementsAre("pubsub a", "pubsub b"));
  pubsub_builder_free(builder);
}

TEST_F(SubsysMgrTest, DumpListsEveryRow) {
  testing::internal::CaptureStdout();
  // The list covers the whole table, the unsupported c included, and needs no initialisation. A
  // line holds the level right-aligned in four columns, then the name and the location.
  subsystems_dump_list();
  EXPECT_EQ(" -50\t               a\ttest/fake.cc\n"
            "   0\t               b\ttest/fake.cc\n"
            "  10\t               c\ttest/fake.cc\n"
            "  20\t               d\ttest/fake.cc\n",
            testing::internal::GetCapturedStdout());
}

int failing_initialize() { return -1; }
int failing_add_pubsub(pubsub_connector_t *) { return -1; }

TEST(SubsysMgrDeathTest, BadTablesAbortBeforeAnyInitialisation) {
  // Both levels are valid by themselves; what the first table gets wrong is the order, 10 before
  // 5.
  subsys_fns_t low = fake_row<0>(10, true, true);
  subsys_fns_t lower = fake_row<1>(5, true, true);
  subsys_fns_t too_high = fake_row<2>(101, true, true);
  subsys_fns_t too_low = fake_row<3>(-101, true, true);
  struct Row {
    const char *name;
    std::vector<const subsys_fns_t *> table;
    const char *pattern;
  };
  // The third table is out of order as well, -101 after 10, yet the invalid level is what gets
  // reported, so the range check of a row comes before its order check.
  const Row rows[] = {
      {"wrong order",
       {&low, &lower},
       "BUG: Subsystem b \\(at #1\\) is in the wrong position\\. Its level "
       "is 5; but the previous subsystem's level was 10\\.\n"},
      {"level 101",
       {&too_high},
       "BUG: Subsystem c \\(at 0\\) has an invalid level 101\\. It is "
       "supposed to be between -100 and 100 \\(inclusive\\)\\.\n"},
      {"level -101",
       {&low, &too_low},
       "BUG: Subsystem d \\(at 1\\) has an invalid level -101\\."},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The statement runs in a child process, so setting the bad table there leaves the parent's
    // manager as it was.
    EXPECT_DEATH(
        {
          subsystems_set_table(row.table.data(), unsigned(row.table.size()));
          subsystems_init();
        },
        std::string(row.pattern) +
            ".*Raw assertion failed in .*: 0\nThere is a bug in "
            "subsystem_list\n");
  }
}

TEST(SubsysMgrDeathTest, FailingInitializeIsFatal) {
  subsys_fns_t bad = fake_row<1>(0, true, true);
  bad.initialize = failing_initialize;
  // bad stands at index 1 and has level 0, so the "at 1" in the expected message is the position
  // in the table.
  const subsys_fns_t *table[] = {&row_a, &bad};
  EXPECT_DEATH(
      {
        subsystems_set_table(table, 2);
        subsystems_init();
      },
      "BUG: subsystem b \\(at 1\\) initialization failed\\.\n.*"
      "A subsystem couldn't be initialized\\.\n");
}

TEST(SubsysMgrDeathTest, FailingAddPubsubIsFatal) {
  // The initialize hook is kept, so start-up succeeds and the abort comes from connecting. The row
  // has index 0 and level 30, so the "at 30" in this message is the level.
  subsys_fns_t bad = fake_row<1>(30, true, true);
  bad.add_pubsub = failing_add_pubsub;
  const subsys_fns_t *table[] = {&bad};
  EXPECT_DEATH(
      {
        prepare_process();
        subsystems_set_table(table, 1);
        subsystems_init();
        subsystems_add_pubsub(pubsub_builder_new());
      },
      "BUG: subsystem b \\(at 30\\) could not connect to publish/subscribe "
      "system\\..*A subsystem couldn't be connected\\.\n");
}

}  // namespace
