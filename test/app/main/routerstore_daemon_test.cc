// The daemon as a process with a journal of generated, signed router
// descriptors in its data directory (network disabled, its own loopback
// authorities): start-up folds the journal into "cached-descriptors" in
// publication order and leaves the journal empty. Every wait is bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/dirdocs/dirdocs_client_dir.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RouterStoreDaemon, StartUpFoldsTheDescriptorJournal) {
  const time_t now = time(nullptr);
  const std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(1, 3, 9311);
  const dirdocs_client_dir client(auths);
  const fs::path &dir = client.dir, &data = client.data, &vekrc = client.vekrc;

  dirdocs_relay_keys newer_keys, older_keys;
  dirdocs_routerdesc_fields fields;
  fields.nickname = "newer";
  fields.published = now - 3600;
  const std::string newer = dirdocs_routerdesc(newer_keys, fields);
  fields.nickname = "older";
  fields.published = now - 7200;
  const std::string older = dirdocs_routerdesc(older_keys, fields);
  std::ofstream(data / "cached-descriptors.new", std::ios::binary)
      << newer << older;

  vek_process vek(dir.string(), {"-f", vekrc.string()}, "fold.log");
  const std::string store = (data / "cached-descriptors").string();
  const std::string journal = (data / "cached-descriptors.new").string();
  EXPECT_TRUE(wait_until(
      "the journal's folding into the store",
      [&] { return fs::exists(store) && slurp(journal).empty(); }, 30s));
  EXPECT_EQ(slurp(store), older + newer) << vek.log();
  EXPECT_EQ(slurp(journal), "");
  ASSERT_TRUE(vek.running()) << vek.log();
  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();
}

}  // namespace
