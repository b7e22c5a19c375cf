// Router descriptors that a consensus names: those missing are fetched,
// those being fetched are not asked for again, and an old descriptor it
// names becomes current instead of being fetched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feature/dirclient/dirclient.h"
#include "feature/dirparse/routerdesc_fixture.h"
#include "feature/dirparse/routerparse.h"
#include "feature/nodelist/fake_dir_fetch.h"
#include "feature/nodelist/routerlist_fixture.h"
#include "lib/encoding/binascii.h"
#include "lib/time/compat_time.h"
#include "support/dirdocs/dirdocs_routerdesc.h"
#include "support/event_base.h"
#include "support/launched_connections.h"
#include "support/log_capture.h"

namespace {

// Download statuses start at the wall clock, which may have moved on from
// the fixture's time by a second.
constexpr time_t kDownloadSlack = 5;

// Runs update_consensus_router_descriptor_downloads against a list and a consensus from the base
// fixture, then reads back the requests it recorded. Recorded requests, failure counts and
// launched connections outlive a test, so they are cleared around each one.
struct RouterDescriptorDownloads : RouterListFixture {
  void SetUp() override {
    monotime_init();
    // Fetches launch for real: connects in progress, or tunnels waiting.
    ensure_event_base();
    dirclient_clear_requests_for_testing();
    router_reset_descriptor_download_failures();
  }
  void TearDown() override {
    close_launched_connections();
    dirclient_clear_requests_for_testing();
  }

  static std::string hex_of(const std::string &digest) {
    // Two hex digits for each of the DIGEST_LEN bytes and one place for the terminator: 41 for 20
    // bytes. The digest passed in must hold at least DIGEST_LEN bytes.
    char out[2 * DIGEST_LEN + 1];
    base16_encode(out, sizeof(out), digest.data(), DIGEST_LEN);
    return out;
  }
  static std::vector<std::string> resources() {
    std::vector<std::string> out;
    for (const directory_request_record_t &r :
         dirclient_fetches_for_testing()) {
      // EXPECT_EQ rather than ASSERT_EQ, which can't be used in a function that returns a value.
      EXPECT_EQ(r.dir_purpose, DIR_PURPOSE_FETCH_SERVERDESC);
      out.push_back(r.resource);
    }
    return out;
  }
  log_capture logs;
};

TEST_F(RouterDescriptorDownloads, MissingOnesAreFetchedOnce) {
  be_cache();
  const char *msg = nullptr;
  ASSERT_EQ(add(make_ri(1, 1, now), &msg, 1, 0), ROUTER_ADDED);
  // Digest 1 is held and 4 and 6 are not, so both missing ones go into one request, joined by a
  // plus sign.
  networkstatus_t *ns = install_consensus({{1, 1}, {3, 4}, {5, 6}});
  update_consensus_router_descriptor_downloads(now + kDownloadSlack, 0, ns);
  EXPECT_EQ(resources(), std::vector<std::string>{
                             "d/" + hex_of(bytes(4)) + "+" + hex_of(bytes(6)) +
                             ".z"});
  EXPECT_TRUE(logs.has("2 router descriptors downloadable. 0 delayed; 1 "
                       "present (0 of those were in old_routers); 0 "
                       "would_reject; 0 wouldnt_use; 0 in progress."));

  // One of them is being fetched: only the other is asked for.
  dirclient_clear_requests_for_testing();
  // Stands for a fetch of digest 4 already under way. The count drops from 2 to 1 downloadable,
  // with 1 in progress.
  fake_dir_fetches fetches;
  fetches.add(DIR_PURPOSE_FETCH_SERVERDESC,
              ("d/" + hex_of(bytes(4)) + ".z").c_str());
  update_consensus_router_descriptor_downloads(now + kDownloadSlack, 0, ns);
  EXPECT_EQ(resources(),
            std::vector<std::string>{"d/" + hex_of(bytes(6)) + ".z"});
  EXPECT_TRUE(logs.has("1 router descriptors downloadable. 0 delayed; 1 "
                       "present (0 of those were in old_routers); 0 "
                       "would_reject; 0 wouldnt_use; 1 in progress."));
  // Without a consensus nothing happens.
  dirclient_clear_requests_for_testing();
  update_consensus_router_descriptor_downloads(now, 0, nullptr);
  EXPECT_TRUE(resources().empty());
}

// Uses real descriptor texts, because an old descriptor is parsed again before it becomes current.
// The older is added first, so adding the newer one moves it to the old list.
TEST_F(RouterDescriptorDownloads, OldDescriptorNamedBecomesCurrent) {
  be_cache();
  dirdocs_routerdesc_fields older, newer;
  older.published = now - 7200;
  newer.published = now - 3600;
  const std::string old_text = dirdocs_routerdesc(alice(), older);
  const std::string new_text = dirdocs_routerdesc(alice(), newer);
  for (const std::string *text : {&old_text, &new_text}) {
    routerinfo_t *ri = router_parse_entry_from_string(
        text->c_str(), nullptr, 1, 0, nullptr, nullptr);
    ASSERT_NE(ri, nullptr);
    const char *msg = nullptr;
    ASSERT_EQ(add(ri, &msg, 1, 0), ROUTER_ADDED) << msg;
  }
  ASSERT_EQ(n_old(), 1);
  const std::string id = alice().id_digest();
  // The 0 means the newer one is not kept as old, which leaves the identity with only its older
  // descriptor.
  routerlist_remove(rl(), router_get_mutable_by_digest(id.data()), 0, now);
  ASSERT_EQ(router_get_by_id_digest(id.data()), nullptr);

  const std::string old_digest = dirdocs_signed_digest(old_text);
  networkstatus_t *ns = install_consensus_of({{id, old_digest}});
  update_consensus_router_descriptor_downloads(now + kDownloadSlack, 0, ns);
  EXPECT_TRUE(logs.has("1 router descriptors listed in consensus are "
                       "currently in old_routers; making them current."));
  const routerinfo_t *ri = router_get_by_id_digest(id.data());
  ASSERT_NE(ri, nullptr);
  EXPECT_EQ(std::string(ri->cache_info.signed_descriptor_digest, DIGEST_LEN),
            old_digest);
  EXPECT_EQ(n_old(), 0);
  EXPECT_TRUE(resources().empty());
  routerlist_assert_ok(rl());
}

// make_ri's text is not a real descriptor, so parsing digest 2 again fails. The failure must lose
// nothing: digest 2 stays old, digest 1 stays current, and no fetch is launched for a descriptor
// still held.
TEST_F(RouterDescriptorDownloads, UnparseableOldDescriptorStaysOld) {
  be_cache();
  const char *msg = nullptr;
  ASSERT_EQ(add(make_ri(1, 1, now), &msg, 1, 0), ROUTER_ADDED);
  // Ten seconds older than the current one, so it is refused as not new, yet a cache keeps it
  // among the old ones.
  ASSERT_EQ(add(make_ri(1, 2, now - 10), &msg, 0, 0), ROUTER_NOT_NEW);
  ASSERT_EQ(n_old(), 1);
  networkstatus_t *ns = install_consensus({{1, 2}});
  update_consensus_router_descriptor_downloads(now + kDownloadSlack, 0, ns);
  EXPECT_TRUE(logs.has(LOG_WARN, "Failed to re-parse a router."));
  EXPECT_EQ(n_old(), 1);
  // make_ri fills a digest with one value, so its first byte tells which descriptor this is.
  EXPECT_EQ(router_get_by_id_digest(bytes(1).data())
                ->cache_info.signed_descriptor_digest[0],
            1);
  EXPECT_TRUE(resources().empty());
}

}  // namespace
