// The embedding interface from both sides: a C caller (embed_c.c) and the
// handle's layout as the process entry reads it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/api/vek_api_internal.h"
#include "support/temp_dir.h"

// C linkage lets these match the unmangled names in embed_c.c. The prototypes are repeated by
// hand, and the linker does not compare parameter types, so a signature changed there must be
// changed here too.
extern "C" int embed_c_handle_checks(void);
extern "C" int embed_c_run(int argc, char **argv);

namespace {

// On failure the actual value printed is the line in embed_c.c of the check that failed.
TEST(Embed, CHandleChecks) { EXPECT_EQ(0, embed_c_handle_checks()); }

TEST(Embed, NewHandleRunsAsThePlainProgram) {
  vek_main_configuration_t *cfg = vek_main_configuration_new();
  ASSERT_NE(nullptr, cfg);
  ASSERT_EQ(1, cfg->argc);
  EXPECT_STREQ("vek", cfg->argv[0]);
  // No owned arguments and socket -1 are the state until a control socket is set up.
  EXPECT_EQ(0, cfg->argc_owned);
  EXPECT_EQ(-1, cfg->owning_controller_socket);
  vek_main_configuration_free(cfg);
}

TEST(Embed, ControllerArgumentsComeAfterTheEmbeddersOwn) {
  vek_main_configuration_t *cfg = vek_main_configuration_new();
  ASSERT_NE(nullptr, cfg);
  const int mine = vek_main_configuration_setup_control_socket(cfg);
  ASSERT_GE(mine, 0);
  char prog[] = "embedder", opt[] = "--hush";
  char *argv[] = {prog, opt};
  // Set after the socket: the owned arguments still follow.
  ASSERT_EQ(0, vek_main_configuration_set_command_line(cfg, 2, argv));
  EXPECT_EQ(2, cfg->argc);
  // Pointer equality: the handle borrows the caller's array, so the array must outlive its use.
  EXPECT_EQ(argv, cfg->argv);
  ASSERT_EQ(2, cfg->argc_owned);
  EXPECT_STREQ("__OwningControllerFD", cfg->argv_owned[0]);
  EXPECT_EQ(std::to_string(cfg->owning_controller_socket),
            cfg->argv_owned[1]);
  // The call returned the embedder's end; the handle keeps the daemon's end, whose number is the
  // owned argument's value.
  EXPECT_NE(mine, cfg->owning_controller_socket);
  vek_main_configuration_free(cfg);
  // Freeing the handle leaves this end open, so the caller closes it.
  close(mine);
}

// Two runs in one process, as an embedder that restarts the daemon does.
TEST(Embed, RunMainTwiceInOneProcess) {
  temp_dir dir;
  const std::string rc = dir.put(
      "vekrc", "DataDirectory " + dir.sub("data") + "\nSocksPort 0\n");
  const std::string defaults = dir.put("defaults", "");
  struct row {
    const char *name;
    std::vector<std::string> args;
    int status;
  } rows[] = {
      {"verify", {"--verify-config", "--quiet"}, 0},
      {"verify again", {"--verify-config", "--quiet"}, 0},
      {"bad dump mode", {"--dump-config", "neither"}, -1},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<std::string> args = {"vek", "-f", rc, "--defaults-vekrc",
                                     defaults};
    args.insert(args.end(), r.args.begin(), r.args.end());
    std::vector<char *> argv;
    // These pointers go into the strings of args, which must not change or grow until the run
    // returns.
    for (auto &a : args)
      argv.push_back(a.data());
    EXPECT_EQ(r.status, embed_c_run(int(argv.size()), argv.data()));
  }
}

}  // namespace
