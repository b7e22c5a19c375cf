// The daemon as a process with a cached microdescriptor consensus of its
// own loopback authorities and a 20 KB microdescriptor journal (network
// disabled): loading the consensus loads the microdescriptor cache, which
// folds the journal into "cached-microdescs" and empties it. Every wait is
// bounded.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "support/dirdocs/dirdocs_client_dir.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/vek_process.h"
#include "support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MicrodescDaemon, StartUpFoldsALargeJournal) {
  const time_t now = time(nullptr);
  const std::vector<dirdocs_authority> auths =
      dirdocs_make_authorities(2, 3, 9351);
  std::vector<dirdocs_relay> relays =
      dirdocs_make_keyed_relays(40, 21, now, false);
  const dirdocs_client_dir client(auths);
  const fs::path &dir = client.dir, &data = client.data,
                 &vekrc = client.vekrc, &info = client.info;
  std::ofstream(data / "cached-certs") << dirdocs_cached_certs(auths, now);
  std::ofstream(data / "cached-microdesc-consensus", std::ios::binary)
      << dirdocs_render(dirdocs_consensus(dirdocs_kind::consensus_md, auths,
                                          relays, now - 600));
  // About 20 KB of journal: every microdescriptor, the last padded.
  const std::string unpadded = dirdocs_microdesc_cache(relays, now - 600);
  ASSERT_LT(unpadded.size(), 20000u);
  relays.back().md_extra =
      "padding " + std::string(20000 - unpadded.size() - 9, 'x') + "\n";
  const std::string journal = dirdocs_microdesc_cache(relays, now - 600);
  ASSERT_EQ(journal.size(), 20000u);
  std::ofstream(data / "cached-microdescs.new", std::ios::binary) << journal;

  vek_process vek(dir, {"-f", vekrc.string()}, "microdesc.log");
  EXPECT_TRUE(vek.wait_log("DisableNetwork is set.", 20s)) << vek.log();
  EXPECT_TRUE(wait_until(
      "the rebuilt microdescriptor cache",
      [&] {
        return slurp(info).find("Done rebuilding microdesc cache") !=
               std::string::npos;
      },
      30s));
  ASSERT_TRUE(vek.running()) << vek.log();
  vek.signal(SIGTERM);
  EXPECT_EQ(0, vek.wait_exit(20s)) << vek.log();

  const std::string log = slurp(info);
  EXPECT_NE(log.find("Reloaded microdescriptor cache. Found 40 descriptors."),
            std::string::npos)
      << log;
  EXPECT_EQ(slurp(data / "cached-microdescs.new"), "");
  const std::string cache = slurp(data / "cached-microdescs");
  EXPECT_EQ(cache.size(), journal.size());
  for (const dirdocs_relay &r : relays)
    EXPECT_NE(cache.find(dirdocs_microdesc_entry(r, now - 600)),
              std::string::npos);
  EXPECT_EQ(fs::status(data / "cached-microdescs").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
