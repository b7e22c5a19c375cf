// Daemon mode, the pid file, the identity switch and resource limits. Each
// case that changes the process runs in a child of the test.
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "child_helper.h"
#include "lib/err/log_levels.h"
#include "lib/net/socket.h"
#include "lib/process/daemon.h"
#include "lib/process/pidfile.h"
#include "lib/process/restrict.h"
#include "lib/process/setuid.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace {

// Waits (bounded) for a file that another process writes.
std::string wait_for_file(const std::string &path) {
  // The closing newline marks a complete file. A pid file may be seen after it is created but
  // before its text is written, so an empty or unfinished one is polled again.
  std::string s;
  if (wait_until(
          path,
          [&] {
            s = slurp(path);
            return s != "<missing>" && !s.empty() && s.back() == '\n';
          },
          std::chrono::seconds(30), std::chrono::milliseconds(10)))
    return s;
  return "<missing>";
}

// Writes under a temporary name and then renames, which is atomic within a directory: a waiting
// reader sees either no report or a whole one.
void write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen((path + ".tmp").c_str(), "w");
  if (!f)
    return;
  fputs(text.c_str(), f);
  fclose(f);
  rename((path + ".tmp").c_str(), path.c_str());
}

// A forked child gets its own copies of the members. Messages logged there do not reach the
// parent's logs_, so the tests check them inside the child and report by exit status.
class DaemonTest : public ::testing::Test {
 protected:
  // The identity tests switch from root to the user "nobody".
  static bool root_and_nobody(uid_t *uid, gid_t *gid) {
    // The ids are copied out because getpwnam returns static storage that a later lookup may
    // overwrite.
    const struct passwd *nobody = getpwnam("nobody");
    if (geteuid() != 0 || !nobody)
      return false;
    *uid = nobody->pw_uid;
    *gid = nobody->pw_gid;
    return true;
  }

  log_capture logs_;  // also starts logging
  temp_dir dir_;
};

TEST_F(DaemonTest, DaemonDetachesWritesPidFileAndChangesDirectory) {
  const std::string dir = dir_.path();
  const pid_t test_pid = getpid();
  // The launching process is the test's child: it exits once the daemon
  // reports that it is ready.
  const int launcher_status = run_in_child([&] {
    // The launcher stays inside this call, and the code below runs in the daemon. The daemon is
    // not a direct child of the test, so its results travel through the report file.
    const int first = start_daemon();   // only the daemon returns
    const int second = start_daemon();
    // Must come before the pid file is written, as that path is relative and has to land in the
    // new directory.
    finish_daemon(dir.c_str());
    const int pid_written = write_pidfile("vek.pid");  // relative to cwd
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof(cwd)))
      cwd[0] = '\0';
    write_text(dir + "/report",
               std::to_string(first) + " " + std::to_string(second) + " " +
                   std::to_string(pid_written) + " " +
                   std::to_string(getsid(0) == getpid()) + " " +
                   std::to_string(isatty(0)) + " " + cwd + "\n");
    // This is the daemon's own exit status. The launcher's 0, checked below, comes from
    // finish_daemon having reported readiness.
    return 0;
  });
  EXPECT_EQ(launcher_status, 0);
  const std::string report = wait_for_file(dir + "/report");
  char real[4096];
  // The working directory comes back with symbolic links resolved, so the expected path is
  // resolved too.
  ASSERT_NE(realpath(dir.c_str(), real), nullptr);
  // start_daemon: 1 then 0; pid file written; a new session, yet not its
  // leader (the intermediate process left); stdin is /dev/null.
  EXPECT_EQ(report, std::string("1 0 0 0 0 ") + real + "\n");
  const std::string pid = wait_for_file(dir + "/vek.pid");
  ASSERT_NE(pid, "<missing>");
  EXPECT_NE(std::stoi(pid), int(test_pid));
  // Converting to a number stops at the first non-digit, so rebuilding the text shows that the
  // file holds nothing but the number and a newline.
  EXPECT_EQ(pid, std::to_string(std::stoi(pid)) + "\n");
}

TEST_F(DaemonTest, FinishWithoutStartRunsTheFirstStage) {
  const std::string dir = dir_.path();
  const int launcher_status = run_in_child([&] {
    // Called alone, this performs the start_daemon step itself, and a null directory means the
    // root directory.
    finish_daemon(nullptr);
    char cwd[4096] = "";
    if (!getcwd(cwd, sizeof(cwd)))
      cwd[0] = '\0';
    write_text(dir + "/report",
               std::to_string(start_daemon_has_been_called()) + " " + cwd +
                   "\n");
    return 0;
  });
  EXPECT_EQ(launcher_status, 0);
  EXPECT_EQ(wait_for_file(dir + "/report"), "1 /\n");
}

TEST_F(DaemonTest, LauncherFailsWhenDaemonDiesBeforeReady) {
  const int launcher_status = run_in_child([] {
    start_daemon();
    return 3;  // the daemon ends without finish_daemon
  });
  // The daemon's 3 is not passed on: the launcher reports 1 because the daemon ended before it was
  // ready.
  EXPECT_EQ(launcher_status, 1);
}

TEST_F(DaemonTest, PidFile) {
  const std::string path = dir_.sub("pid");
  ASSERT_EQ(write_pidfile(path.c_str()), 0);
  EXPECT_EQ(slurp(path), std::to_string(getpid()) + "\n");
  // Truncates a longer old file.
  dir_.put("pid", "123456789012345\nold\n");
  ASSERT_EQ(write_pidfile(path.c_str()), 0);
  EXPECT_EQ(slurp(path), std::to_string(getpid()) + "\n");
}

TEST_F(DaemonTest, PidFileRefusesSymbolicLinks) {
  const std::string target = dir_.put("target", "precious\n");
  const std::string link = dir_.sub("pid");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  log_capture logs;
  EXPECT_EQ(write_pidfile(link.c_str()), -1);
  EXPECT_TRUE(logs.has(LOG_WARN, "Unable to open")) << logs.dump();
  // The link is refused before the target is opened for truncation, so the old text survives.
  EXPECT_EQ(slurp(target), "precious\n");

  EXPECT_EQ(write_pidfile(dir_.sub("missing/pid").c_str()), -1);
}

TEST_F(DaemonTest, NoCapabilitiesNorDebuggerLock) {
  EXPECT_EQ(have_capability_support(), 0);
  EXPECT_EQ(vek_disable_debugger_attach(), -1);
}

TEST_F(DaemonTest, SwitchIdToAnUnprivilegedUser) {
  uid_t uid;
  gid_t gid;
  if (!root_and_nobody(&uid, &gid))
    GTEST_SKIP() << "needs root and the user nobody";
  // Each check has its own exit code, so the status in a failure message names the step that
  // failed.
  const int status = run_in_child([&] {
    if (switch_id("nobody", SWITCH_ID_KEEP_LOW_PORT_BINDING) != 0)
      return 1;
    uid_t r, e, s;
    gid_t rg, eg, sg;
    // All three ids matter: a saved id left at 0 would let the process become root again.
    getresuid(&r, &e, &s);
    getresgid(&rg, &eg, &sg);
    if (r != uid || e != uid || s != uid || rg != gid || eg != gid ||
        sg != gid)
      return 2;
    gid_t groups[4];
    // Exactly one group may remain, so the supplementary groups of root must be gone as well.
    if (getgroups(4, groups) != 1 || groups[0] != gid)
      return 3;
    if (setuid(0) == 0)
      return 4;
    if (switch_id("nobody", 0) != 0)  // already switched: nothing to do
      return 5;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(DaemonTest, SwitchIdFailures) {
  // This half needs no root, as the lookup of the user fails first, so it runs before the skip
  // below.
  const int unknown = run_in_child([this] {
    if (switch_id("vek-no-such-user-xyz", SWITCH_ID_WARN_WITHOUT_CAPABILITIES)
        != -1)
      return 1;
    return logs_.has("vek-no-such-user-xyz not found") ? 0 : 2;
  });
  EXPECT_EQ(unknown, 0);

  uid_t uid;
  gid_t gid;
  if (!root_and_nobody(&uid, &gid))
    GTEST_SKIP() << "needs root (to become another user first) and nobody";
  const int already = run_in_child([&] {
    // The group goes first, because after setuid the process may no longer change it. Neither call
    // touches the supplementary groups, and setting those now fails for lack of privilege.
    if (setgid(gid) != 0 || setuid(uid) != 0)
      return 10;
    if (switch_id("nobody", SWITCH_ID_WARN_WITHOUT_CAPABILITIES) != -1)
      return 1;
    if (!logs_.has("KeepBindCapabilities set, but no capability"))
      return 2;
    if (!logs_.has("Error setting groups to gid"))
      return 3;
    return logs_.has("Vek is already running as nobody.") ? 0 : 4;
  });
  EXPECT_EQ(already, 0);
}

TEST_F(DaemonTest, OpenFileLimit) {
  int max = -7;
  // A limit of 31 is too low, and the refusal must leave the output at its preset -7.
  EXPECT_EQ(set_max_file_descriptors(31, &max), -1);
  EXPECT_EQ(max, -7);

  const int status = run_in_child([] {
    // Lowering the hard limit cannot be undone without privilege, which is why this runs in a
    // child.
    struct rlimit lim = {1024, 4096};
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
      return 10;
    int max = 0;
    if (set_max_file_descriptors(5000, &max) != -1)
      return 1;  // the hard limit is below ConnLimit
    if (set_max_file_descriptors(1000, &max) != 0)
      return 2;
    // The soft limit is raised from 1024 to the hard limit of 4096, not just to the 1000 asked
    // for. Of these, 32 are held back, so 4064 are left for sockets.
    if (max != 4064 || get_max_sockets() != 4064)
      return 3;
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur != 4096)
      return 4;
    return 0;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
