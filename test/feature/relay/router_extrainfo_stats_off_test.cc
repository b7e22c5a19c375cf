// A statistics file that breaks the extra-info document's own parse turns
// statistics off for the rest of the process: the document is written
// again without them, and so is every later one. (A program of its own:
// the switch cannot be turned back.)
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/config/or_options_st.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/extrainfo.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/time_fmt.h"
#include "support/log_capture.h"
#include "support/own_descriptor_env.h"
#include "support/scoped_options.h"

namespace {

std::string stats_file(time_t end, const std::string &more) {
  char when[ISO_TIME_LEN + 1];
  format_iso_time(when, end);
  return std::string("dirreq-stats-end ") + when + " (86400 s)\n" + more;
}

TEST(ExtraInfoStatisticsOff, BrokenStatisticsTurnStatisticsOffForGood) {
  ASSERT_EQ(0, crypto_early_init());
  log_capture logs;
  scoped_options options;
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  env.options()->DirReqStatistics_ = 1;
  const std::filesystem::path stats =
      std::filesystem::path(env.dir().sub("data")) / "stats";
  std::filesystem::create_directories(stats);
  const time_t now = time(nullptr);
  // An object that never ends: the tokenizer refuses the document.
  std::ofstream(stats / "dirreq-stats")
      << stats_file(now, "-----BEGIN BROKEN-----\nAAAA\n");
  ASSERT_EQ(1, env.build());
  std::string e = env.extrainfo();
  ASSERT_FALSE(e.empty()) << "written again without statistics";
  EXPECT_EQ(std::string::npos, e.find("dirreq-stats-end")) << e;
  EXPECT_TRUE(logs.has("We just generated an extra-info descriptor with "
                       "statistics that we can't parse. Not adding "
                       "statistics to this or any future extra-info "
                       "descriptors."))
      << logs.dump();
  // A good file later changes nothing.
  std::ofstream(stats / "dirreq-stats") << stats_file(now, "");
  ASSERT_EQ(1, env.build());
  e = env.extrainfo();
  EXPECT_EQ(std::string::npos, e.find("dirreq-stats-end")) << e;
  extrainfo_t *ei = extrainfo_parse_entry_from_string(e.c_str(), nullptr, 1,
                                                      nullptr, nullptr);
  EXPECT_NE(nullptr, ei);
  extrainfo_free(ei);
}

}  // namespace
