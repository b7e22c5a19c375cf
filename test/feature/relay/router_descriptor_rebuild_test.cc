// When a relay rebuilds its descriptor on its own, at faked times: a live
// consensus that leaves it out or lists its descriptor as stale (only once
// the descriptor is 90 minutes old), and an observed bandwidth that more
// than doubled or halved within the first day (not twice within 3 hours,
// unless the descriptor said 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/dos/dos_options.h"
#include "core/or/sched/scheduler.h"
#include "core/or/dos/dos_options_st.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/router.h"
#include "feature/stats/bwhist.h"
#include "feature/stats/bwhist_internal.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_authority.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/log_capture.h"
#include "support/own_descriptor_env.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

constexpr time_t kMinute = 60;
constexpr char kBandwidthRebuild[] =
    "Measured bandwidth has changed; rebuilding descriptor.";

class DescriptorRebuild : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, crypto_early_init());
    update_approx_time(time(nullptr));
    // A relay takes its DoS defences anew from each consensus.
    dos_set_options(&dos_);
    hs_circuitmap_init();
    env_.emplace();
    ASSERT_TRUE(env_->ok());
    // A new consensus makes the scheduler choose again among these.
    options()->Schedulers_ = smartlist_new();
    auto *vanilla = static_cast<int *>(vek_malloc(sizeof(int)));
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(options()->Schedulers_, vanilla);
    ASSERT_EQ(1, env_->build());
    built_ = time(nullptr);
  }
  void TearDown() override {
    nodelist_free_all();
    networkstatus_free_all();
    authcert_free_all();
    clear_dir_servers();
    env_.reset();
    hs_circuitmap_free_all();
    dos_options_forget();
  }

  // Installs a microdescriptor consensus valid from VALID_AFTER listing
  // three other relays and, when LISTED, us too (STALE: with the
  // stale-descriptor flag).
  void install_consensus(time_t valid_after, bool listed, bool stale) {
    static const std::vector<dirdocs_authority> auths =
        dirdocs_make_authorities(1, 53);
    std::vector<dirdocs_relay> relays =
        dirdocs_make_keyed_relays(3, 59, valid_after, false);
    if (listed) {
      dirdocs_relay me = relays.front();
      me.nickname = "ownrelay";
      me.identity.assign(router_get_my_id_digest(), 20);
      if (stale)
        me.flags.push_back("StaleDesc");
      relays.push_back(me);
      std::sort(relays.begin(), relays.end(),
                [](const dirdocs_relay &a, const dirdocs_relay &b) {
                  return a.identity < b.identity;
                });
    }
    options()->DisableNetwork = 1;  // no fetch follows the install
    clear_dir_servers();
    dirdocs_add_trusted_dir_servers(auths, auths.size());
    for (const dirdocs_authority &a : auths)
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       a.certificate(valid_after).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
    const std::string text = dirdocs_render(dirdocs_consensus(
        dirdocs_kind::consensus_md, auths, relays, valid_after));
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     text.data(), text.size(), "microdesc", 0, nullptr));
  }

  // Why the descriptor now in use was built: rebuilds it first when it
  // was marked dirty.
  static std::string current_reason() {
    EXPECT_EQ(1, router_rebuild_descriptor(0));
    return router_get_descriptor_gen_reason();
  }

  or_options_t *options() { return env_->options(); }

  log_capture logs_;
  temp_dir cache_;  // the installed consensus is written there
  scoped_options scoped_{cache_.path().c_str()};
  std::optional<own_descriptor_env> env_;
  time_t built_ = 0;
  dos_options_t dos_{};
};

// The consensus is valid from just after the build, so that a stale flag
// in it is news to this descriptor.
TEST_F(DescriptorRebuild, LiveConsensusRebuildsAfterNinetyMinutes) {
  const struct {
    const char *name;
    bool listed, stale;
    const char *reason;  // null: never rebuilt before 18 hours
  } rows[] = {
      {"left out", false, false, "not listed in consensus"},
      {"listed as stale", true, true, "listed as stale in consensus"},
      {"listed, fresh", true, false, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(1, env_->build());
    built_ = time(nullptr);
    install_consensus(built_ + 1, row.listed, row.stale);
    mark_my_descriptor_dirty_if_too_old(built_ + 89 * kMinute);
    EXPECT_EQ("test build", current_reason());
    mark_my_descriptor_dirty_if_too_old(built_ + 91 * kMinute);
    EXPECT_EQ(row.reason ? row.reason : "test build", current_reason());
    nodelist_free_all();
    networkstatus_free_all();
  }
}

// The observed bandwidth is the highest 10-second rate of both directions;
// each step notes bytes in a second of its own, then closes that second.
TEST_F(DescriptorRebuild, BandwidthChangeInTheFirstDay) {
  options()->TestingMinTimeToReportBandwidth = 0;  // today's rate counts
  const time_t t0 = built_;
  time_t second = t0;
  const auto observe = [&](uint64_t bytes_per_second) {
    second += 20;  // past the last step's window
    for (auto note : {bwhist_note_bytes_read, bwhist_note_bytes_written}) {
      note(size_t(bytes_per_second * 10), second, false);
      note(0, second + 1, false);
    }
  };
  bwhist_init_at(t0);
  ASSERT_EQ(1, env_->build());
  ASSERT_EQ(0u, router_get_my_routerinfo()->bandwidthcapacity);

  struct step_t {
    const char *name;
    uint64_t observed;  // bytes per second
    time_t at;          // when checked, after t0
    bool rebuilt;
  };
  const step_t steps[] = {
      {"from 0: at once", 10000, 60, true},
      {"exactly doubled", 20000, 3 * 3600 + 60, false},
      {"doubled plus one, 3 hours after the last", 20001, 3 * 3600 + 61, true},
      {"doubled again within 3 hours", 40003, 3 * 3600 + 120, false},
      {"halved within 3 hours", 1000, 3 * 3600 + 180, false},
      {"halved 3 hours after the last", 1000, 6 * 3600 + 62, true},
  };
  for (const step_t &s : steps) {
    SCOPED_TRACE(s.name);
    if (s.observed < uint64_t(bwhist_bandwidth_assess())) {
      bwhist_init_at(second);  // the history's highest rate drops only so
      second = second - 20;
    }
    observe(s.observed);
    ASSERT_EQ(int(s.observed), bwhist_bandwidth_assess());
    const int before = logs_.count(kBandwidthRebuild);
    check_descriptor_bandwidth_changed(t0 + s.at);
    EXPECT_EQ(s.rebuilt, logs_.count(kBandwidthRebuild) == before + 1);
    const uint32_t advertised = router_get_my_routerinfo()->bandwidthcapacity;
    EXPECT_EQ(s.rebuilt, current_reason() == "bandwidth has changed" &&
                             router_get_my_routerinfo()->bandwidthcapacity ==
                                 s.observed &&
                             advertised != s.observed);
  }
  // A descriptor that said 0 is rebuilt whenever a rate appears.
  bwhist_init_at(second);
  ASSERT_EQ(1, env_->build());
  ASSERT_EQ(0u, router_get_my_routerinfo()->bandwidthcapacity);
  second -= 20;
  observe(5000);
  check_descriptor_bandwidth_changed(t0 + 6 * 3600 + 63);
  EXPECT_EQ("bandwidth has changed", current_reason());
  EXPECT_EQ(5000u, router_get_my_routerinfo()->bandwidthcapacity);
}

}  // namespace
