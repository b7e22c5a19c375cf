// Test helper: an installed microdescriptor consensus of generated keyed
// relays (signed by three configured authorities) on a temporary cache
// directory, and their microdescriptors added to the cache on demand.
// Everything, the sufficiency answer included, is forgotten after each
// test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/sched/scheduler.h"
#include "feature/dirclient/dirclient.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/nodelist_dirinfo_internal.h"
#include "feature/nodelist/routerlist.h"
#include "lib/malloc/malloc.h"
#include "support/dirdocs/dirdocs_microdesc.h"
#include "lib/time/compat_time.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/event_base.h"
#include "support/launched_connections.h"
#include "feature/client/predict_ports.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

struct DirInfoFixture : testing::Test {
  static constexpr int kDirInfoAuths = 3;

  void SetUp() override {
    monotime_init();
    update_approx_time(now);
    options.get()->Schedulers_ = smartlist_new();
    auto *vanilla = static_cast<int *>(vek_malloc(sizeof(int)));
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(options.get()->Schedulers_, vanilla);
    dirinfo_reset_for_testing();
    // Fetches launch for real: connects in progress, or tunnels waiting.
    ensure_event_base();
    dirclient_clear_requests_for_testing();
    // A client that was just asked for something is not too idle to fetch.
    rep_hist_note_used_port(now, 443);
  }
  void TearDown() override {
    predicted_ports_free_all();
    close_launched_connections();
    nodelist_free_all();
    microdesc_free_all();
    networkstatus_free_all();
    authcert_free_all();
    clear_dir_servers();
    dirinfo_reset_for_testing();
    dirclient_clear_requests_for_testing();
  }

  static const std::vector<dirdocs_authority> &dirinfo_auths() {
    static const std::vector<dirdocs_authority> all =
        dirdocs_make_authorities(kDirInfoAuths, 47);
    return all;
  }
  // Ten keyed relays (four exits, four guards, one both, one neither);
  // unless EXITS_ALLOW, the Exit-flagged ones reject every port.
  static std::vector<dirdocs_relay> dirinfo_relays(bool exits_allow) {
    static const std::vector<dirdocs_relay> keyed =
        dirdocs_make_keyed_relays(10, 29, time(nullptr), false);
    std::vector<dirdocs_relay> relays = keyed;
    if (!exits_allow) {
      for (dirdocs_relay &r : relays)
        r.md_policy = r.exit_summary = "reject 1-65535";
    }
    return relays;
  }

  // Installs a microdescriptor consensus of RELAYS, fetches and all quiet
  // while it goes in.
  void install_dirinfo_consensus(const std::vector<dirdocs_relay> &relays) {
    options.get()->DisableNetwork = 1;
    dirdocs_add_trusted_dir_servers(dirinfo_auths(), kDirInfoAuths);
    for (const dirdocs_authority &a : dirinfo_auths())
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       a.certificate(now).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
    const std::string text = dirdocs_render(dirdocs_consensus(
        dirdocs_kind::consensus_md, dirinfo_auths(), relays, now - 600));
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     text.data(), text.size(), "microdesc", 0, nullptr));
    options.get()->DisableNetwork = 0;
    dirclient_clear_requests_for_testing();
  }
  // Adds the microdescriptors of RELAYS as a download; how many went in.
  static int add_microdescs(const std::vector<dirdocs_relay> &relays) {
    const std::string text = dirdocs_microdescs(relays);
    smartlist_t *added = microdescs_add_to_cache(
        get_microdesc_cache(), text.data(), text.data() + text.size(),
        SAVED_NOWHERE, 0, -1, nullptr);
    const int n = smartlist_len(added);
    smartlist_free(added);
    return n;
  }

  // Every message, and the log set up for a test run on its own.
  log_capture fixture_logs;
  const time_t now = time(nullptr);
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
};
