// Test helper: an installed microdescriptor consensus of keyed relays,
// onion-service directories among them, valid from a time of day the test
// chooses (near the real clock, so that certificates stay valid), with
// optional shared-random values.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "feature/nodelist/dirinfo_fixture.h"
#include "lib/encoding/binascii.h"

struct HsDirInfoFixture : DirInfoFixture {
 protected:
  static constexpr time_t kDayLen = 86400;
  static std::string srv_b64(const std::string &raw) {
    char out[64];
    base64_encode(out, sizeof(out), raw.data(), raw.size(), 0);
    return out;
  }
  // The keyed relays, every one an onion-service directory unless only
  // the first HSDIRS are.
  static std::vector<dirdocs_relay> hsdir_relays(size_t hsdirs = 10) {
    std::vector<dirdocs_relay> relays = dirinfo_relays(false);
    for (size_t i = 0; i < relays.size() && i < hsdirs; ++i) {
      // Versions this old announce the directory protocol without being
      // relied on for it.
      relays[i].version = "Vek 0.4.8.0";
      relays[i].flags.push_back("HSDir");
      std::sort(relays[i].flags.begin(), relays[i].flags.end());
    }
    return relays;
  }
  // The time of day AT (seconds after midnight UTC) nearest the real
  // clock, so that the generated certificates stay valid around it.
  time_t nearest(time_t at) const {
    const time_t midnight = now - now % kDayLen;
    time_t best = midnight - kDayLen + at;
    for (time_t t = best; t <= midnight + kDayLen + at; t += kDayLen) {
      if (std::llabs(t - now) < std::llabs(best - now))
        best = t;
    }
    return best;
  }
  // Installs a consensus of RELAYS valid from VALID_AFTER (the clock a
  // minute later), with the given shared-random values, and their
  // microdescriptors.
  void install(time_t valid_after, const std::vector<dirdocs_relay> &relays,
               const std::string &srv_prev = "",
               const std::string &srv_cur = "", int fresh = 3600) {
    update_approx_time(valid_after + 60);
    options.get()->DisableNetwork = 1;
    dirdocs_add_trusted_dir_servers(dirinfo_auths(), kDirInfoAuths);
    for (const dirdocs_authority &a : dirinfo_auths())
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       a.certificate(valid_after).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
    dirdocs_netstatus doc = dirdocs_consensus(
        dirdocs_kind::consensus_md, dirinfo_auths(), relays, valid_after);
    doc.fresh_seconds = fresh;
    if (!srv_prev.empty())
      doc.srv_previous = "9 " + srv_b64(srv_prev);
    if (!srv_cur.empty())
      doc.srv_current = "9 " + srv_b64(srv_cur);
    const std::string text = dirdocs_render(doc);
    ASSERT_EQ(0, networkstatus_set_current_consensus(
                     text.data(), text.size(), "microdesc", 0, nullptr));
    options.get()->DisableNetwork = 0;
    ASSERT_EQ(int(relays.size()), add_microdescs(relays));
  }
};
