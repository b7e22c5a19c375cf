/*
 * Checks the subsystem table and the program's entry point. The dump is taken twice, once from
 * vek_main inside the test process and once from the built binary run through a shell, and both
 * outputs go through expect_dump against kExpectedRows. The table test reads vek_subsystems
 * directly, so adding a subsystem means changing both its row count and the expected rows.
 */
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/main/subsystem_list.h"
#include "feature/api/vek_api.h"

namespace {

// Level and name of the 22 rows, in order, as "--dbg-dump-subsystem-list"
// prints them ("% 4d\t%16s\t"); each line then names the row's source file.
const char *const kExpectedRows[] = {
    "-100\t      winprocess\t", " -99\t             err\t",
    " -98\t       wallclock\t", " -90\t             log\t",
    " -89\t         threads\t", " -85\t         tracing\t",
    " -80\t            time\t", " -60\t          crypto\t",
    " -55\t        compress\t", " -55\t         network\t",
    " -50\t          vektls\t", " -20\t          evloop\t",
    " -18\t         process\t", "   5\t        mainloop\t",
    "  10\t         conflux\t", "  20\t              or\t",
    "  21\t             dos\t", "  50\t           relay\t",
    "  51\t              hs\t", "  55\t          btrack\t",
    "  70\t         dirauth\t", "  99\t         metrics\t",
};

// Checks the dump line by line.
void expect_dump(const std::string &out) {
  size_t pos = 0;
  for (const char *prefix : kExpectedRows) {
    SCOPED_TRACE(prefix);
    size_t end = out.find('\n', pos);
    // Ends only this helper, so the calling test still goes on to its own checks.
    ASSERT_NE(std::string::npos, end);
    std::string line = out.substr(pos, end - pos);
    EXPECT_EQ(prefix, line.substr(0, strlen(prefix)));
    EXPECT_EQ("src/", line.substr(strlen(prefix), 4));
    // Steps past the newline, so after the last row pos equals the output size unless extra text
    // follows.
    pos = end + 1;
  }
  EXPECT_EQ(out.size(), pos) << "more lines than rows";
}

TEST(SubsystemTable, RowsAndSupportFlags) {
  ASSERT_EQ(22u, n_vek_subsystems);
  for (unsigned i = 0; i < n_vek_subsystems; ++i) {
    const subsys_fns_t *row = vek_subsystems[i];
    SCOPED_TRACE(row->name);
    const bool unsupported = std::string(row->name) == "winprocess" ||
                             std::string(row->name) == "tracing" ||
                             std::string(row->name) == "vektls";
    EXPECT_EQ(!unsupported, row->supported);
    if (i > 0) {
      // Equal neighbours are fine: compress and network share level -55.
      EXPECT_LE(vek_subsystems[i - 1]->level, row->level);
    }
  }
}

TEST(ProcessEntry, DumpOfSubsystemListIsAnImmediateCommand) {
  char prog[] = "vek";
  char dump[] = "--dbg-dump-subsystem-list";
  char *argv[] = {prog, dump, nullptr};
  testing::internal::CaptureStdout();
  int r = vek_main(2, argv);
  expect_dump(testing::internal::GetCapturedStdout());
  EXPECT_EQ(0, r);
}

// Runs the built program with ARGS; returns its exit status and output.
int run_vek(const std::string &args, std::string *out) {
  const char *build = getenv("VEK_BUILD_DIR");
  // Stderr is dropped, so out receives standard output alone.
  std::string cmd = std::string(build ? build : ".") +
                    "/src/app/main/vek " + args + " 2>/dev/null";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p)
    return -1;
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
    out->append(buf, n);
  int status = pclose(p);
  // A program ended by a signal has no exit status and gives -1, the same as a failed popen.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ProcessEntry, ExitStatusesOfTheProgram) {
  std::string out;
  EXPECT_EQ(0, run_vek("--dbg-dump-subsystem-list", &out));
  expect_dump(out);
  // run_vek appends to out, so the dump has to go before the next run.
  out.clear();
  // A configuration that cannot be read: -1 becomes exit status 1.
  EXPECT_EQ(1, run_vek("-f /nonexistent/vekrc", &out));
  EXPECT_NE(std::string::npos,
            out.find("Unable to open configuration file "
                     "\"/nonexistent/vekrc\"."));
}

}  // namespace
