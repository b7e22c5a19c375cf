// The embedding interface from both sides: a C caller (embed_c.c) and the
// handle's layout as the process entry reads it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "feature/api/vek_api_internal.h"

extern "C" int embed_c_handle_checks(void);
extern "C" int embed_c_run(int argc, char **argv);

namespace {

namespace fs = std::filesystem;

TEST(Embed, CHandleChecks) { EXPECT_EQ(0, embed_c_handle_checks()); }

TEST(Embed, NewHandleRunsAsThePlainProgram) {
  vek_main_configuration_t *cfg = vek_main_configuration_new();
  ASSERT_NE(nullptr, cfg);
  ASSERT_EQ(1, cfg->argc);
  EXPECT_STREQ("vek", cfg->argv[0]);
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
  EXPECT_EQ(argv, cfg->argv);
  ASSERT_EQ(2, cfg->argc_owned);
  EXPECT_STREQ("__OwningControllerFD", cfg->argv_owned[0]);
  EXPECT_EQ(std::to_string(cfg->owning_controller_socket),
            cfg->argv_owned[1]);
  EXPECT_NE(mine, cfg->owning_controller_socket);
  vek_main_configuration_free(cfg);
  close(mine);
}

// Two runs in one process, as an embedder that restarts the daemon does.
TEST(Embed, RunMainTwiceInOneProcess) {
  char tmpl[] = "/tmp/vek-embed-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const fs::path dir = tmpl;
  const std::string rc = (dir / "vekrc").string();
  const std::string defaults = (dir / "defaults").string();
  std::ofstream(rc) << "DataDirectory " << (dir / "data").string()
                    << "\nSocksPort 0\n";
  std::ofstream(defaults) << "";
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
    for (auto &a : args)
      argv.push_back(a.data());
    EXPECT_EQ(r.status, embed_c_run(int(argv.size()), argv.data()));
  }
  fs::remove_all(dir);
}

}  // namespace
