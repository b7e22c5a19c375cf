// Descriptor downloads: how missing documents are cut into requests for
// each role, when a few missing ones wait, the resources' forms, and the
// microdescriptors a consensus names that the cache lacks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/directory.h"
#include "lib/container/smartlist.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "support/dirdocs/dirdocs_relay.h"
#include "feature/nodelist/dirinfo_fixture.h"
#include "feature/nodelist/fake_dir_fetch.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/encoding/binascii.h"

namespace {

// The digests RESOURCE (after "d/") names, decoded with FLAGS.
std::vector<std::string> named_digests(const std::string &resource,
                                       int flags) {
  // Skips the two characters of "d/" without checking them, so the resource must have that prefix.
  // The splitter fills the list with allocated binary digests that are freed here once copied.
  smartlist_t *sl = smartlist_new();
  dir_split_resource_into_fingerprints(resource.c_str() + 2, sl, nullptr,
                                       flags);
  // Digests may contain zero bytes, so each is copied by its fixed length, 32 bytes for SHA-256
  // and 20 otherwise, and not as a C string.
  const size_t len = (flags & DSR_DIGEST256) ? DIGEST256_LEN : DIGEST_LEN;
  std::vector<std::string> out;
  for (int i = 0; i < smartlist_len(sl); ++i) {
    auto *d = static_cast<char *>(smartlist_get(sl, i));
    out.emplace_back(d, len);
    vek_free(d);
  }
  smartlist_free(sl);
  return out;
}

struct DescriptorDownloads : DirInfoFixture {
  void SetUp() override {
    DirInfoFixture::SetUp();
    // The time of the last launch outlives a test. Unless it is forgotten here, a launch in an
    // earlier test could make a small batch wait in this one.
    router_reset_descriptor_download_failures();
  }

  // COUNT distinct digests of LEN bytes.
  static std::vector<std::string> fake_digests(int count, size_t len) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
      std::string d(len, '\0');
      // The index is spread over two bytes, so 300 becomes 1 and 44. That keeps digests distinct
      // for counts up to 65536, where one byte would repeat after 256.
      d[0] = char(i >> 8);
      d[1] = char(i);
      d[len - 1] = 'x';
      out.push_back(d);
    }
    return out;
  }
  // Launches DIGESTS for PURPOSE at NOW.
  static void launch(int purpose, const std::vector<std::string> &digests,
                     time_t now) {
    // Holds pointers into the caller's strings, so only the list is freed and the strings must
    // outlive the launch.
    smartlist_t *sl = smartlist_new();
    for (const std::string &d : digests)
      smartlist_add(sl, const_cast<char *>(d.data()));
    launch_descriptor_downloads(purpose, sl, nullptr, now);
    smartlist_free(sl);
  }
  // The number of digests in each recorded request of PURPOSE, checking
  // the resource's form on the way.
  static std::vector<int> batch_sizes(int purpose) {
    std::vector<int> sizes;
    const bool md = purpose == DIR_PURPOSE_FETCH_MICRODESC;
    for (const directory_request_record_t &r :
         dirclient_fetches_for_testing()) {
      EXPECT_EQ(r.dir_purpose, purpose);
      const std::string &res = r.resource;
      EXPECT_EQ(res.rfind("d/", 0), 0u) << res;
      EXPECT_EQ(res.substr(res.size() - 2), ".z") << res;
      // Hexadecimal digests are joined with "+"; base64 ones, which may
      // hold "+", with "-".
      if (!md) {
        EXPECT_EQ(res.find('-'), std::string::npos) << res;
      }
      // One more than the separators: two of them mean three digests. Decoding the resource must
      // then give the same number, which catches a malformed digest that counting alone would
      // accept.
      const int n = int(std::count(res.begin(), res.end(), md ? '-' : '+')) + 1;
      EXPECT_EQ(named_digests(res, md ? DSR_BASE64 | DSR_DIGEST256 : DSR_HEX)
                    .size(),
                size_t(n))
          << res;
      sizes.push_back(n);
    }
    return sizes;
  }
};

// With an ORPort set the process acts as a relay, and its requests are cut by a size limit rather
// than into a few tunnelled ones.
void as_downloading_relay(or_options_t *o) { o->ORPort_set = 1; }
// Leaves the options as they are, since the defaults already describe a client.
void as_downloading_client(or_options_t *) {}

TEST_F(DescriptorDownloads, BatchesForEachRole) {
  struct row {
    const char *name;
    int purpose, n;
    std::function<void(or_options_t *)> role;
    std::vector<int> expected;
  };
  const int MD = DIR_PURPOSE_FETCH_MICRODESC, RD = DIR_PURPOSE_FETCH_SERVERDESC;
  // 11 * 90 + 10 = 1000: full requests of 90 microdescriptors and one for the rest.
  const std::vector<int> twelve = {90, 90, 90, 90, 90, 90,
                                   90, 90, 90, 90, 90, 10};
  // A client's 1000 are shared among three requests, 1000 / 3 rounded up being 334, with 332 left
  // for the last. The relay's 94 descriptors are likewise cut in three, 32 + 32 + 30, although
  // they would fit in one request of 96; with 400 that limit decides, 4 * 96 + 16. Sixteen
  // microdescriptors are few enough to stay together.
  const std::vector<row> rows = {
      {"16 microdescs: one request", MD, 16, as_downloading_client, {16}},
      {"15 without enough directory information", MD, 15,
       as_downloading_client, {15}},
      {"1000 microdescs through tunnels", MD, 1000, as_downloading_client,
       {334, 334, 332}},
      {"1000 microdescs on a public relay", MD, 1000, as_downloading_relay,
       twelve},
      {"94 descriptors on a relay", RD, 94, as_downloading_relay,
       {32, 32, 30}},
      {"400 descriptors on a relay", RD, 400, as_downloading_relay,
       {96, 96, 96, 96, 16}},
      {"nothing missing", MD, 0, as_downloading_client, {}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    dirclient_clear_requests_for_testing();
    // Fresh options for each row, so the relay role of one does not carry over to the next.
    scoped_options role_options{dir.path().c_str()};
    r.role(role_options.get());
    const size_t len = r.purpose == MD ? DIGEST256_LEN : DIGEST_LEN;
    launch(r.purpose, fake_digests(r.n, len), now);
    EXPECT_EQ(batch_sizes(r.purpose), r.expected);
  }
}

TEST_F(DescriptorDownloads, FewMissingWaitWhileDirectoryInfoSuffices) {
  const std::vector<dirdocs_relay> relays = dirinfo_relays(true);
  install_dirinfo_consensus(relays);
  add_microdescs(relays);
  // A precondition of the waiting: without enough directory information even 15 go out at once, as
  // a row of the table above shows.
  ASSERT_TRUE(router_have_minimum_dir_info());
  const int MD = DIR_PURPOSE_FETCH_MICRODESC;
  // The launch of 16 is dated 300 seconds back, so the next attempt, at now, falls inside the
  // waiting time, and the one at launched + 600 falls after it.
  const time_t launched = now - 300;
  launch(MD, fake_digests(16, DIGEST256_LEN), launched);
  ASSERT_EQ(batch_sizes(MD), std::vector<int>{16});

  dirclient_clear_requests_for_testing();
  launch(MD, fake_digests(15, DIGEST256_LEN), now);
  EXPECT_TRUE(batch_sizes(MD).empty());
  launch(MD, fake_digests(15, DIGEST256_LEN), launched + 600);
  EXPECT_EQ(batch_sizes(MD), std::vector<int>{15});

  // Forgetting the failures forgets the last launch too.
  dirclient_clear_requests_for_testing();
  // Only one second after the previous launch, so the same 15 must wait again.
  launch(MD, fake_digests(15, DIGEST256_LEN), launched + 601);
  EXPECT_TRUE(batch_sizes(MD).empty());
  router_reset_descriptor_download_failures();
  launch(MD, fake_digests(15, DIGEST256_LEN), launched + 601);
  EXPECT_EQ(batch_sizes(MD), std::vector<int>{15});
}

TEST_F(DescriptorDownloads, MissingMicrodescriptorsOfTheConsensus) {
  const std::vector<dirdocs_relay> relays = dirinfo_relays(true);
  install_dirinfo_consensus(relays);
  // Four of the ten relays get their microdescriptors, which leaves six to be asked for.
  add_microdescs({relays.begin(), relays.begin() + 4});
  // Download statuses start at the wall clock, which may have moved on from
  // the fixture's time by a second.
  const time_t later = now + 5;
  update_approx_time(later);
  update_all_descriptor_downloads(later);
  ASSERT_EQ(batch_sizes(DIR_PURPOSE_FETCH_MICRODESC), std::vector<int>{6});
  // The request names exactly the six the cache lacks.
  std::vector<std::string> got =
      named_digests(dirclient_fetches_for_testing()[0].resource,
                    DSR_BASE64 | DSR_DIGEST256);
  std::vector<std::string> wanted;
  for (size_t i = 4; i < relays.size(); ++i)
    wanted.push_back(dirdocs_microdesc_digest(relays[i]));
  // The order of digests within a request is not part of what is tested, so both sides are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(wanted.begin(), wanted.end());
  EXPECT_EQ(got, wanted);

  // Delayed fetches launch nothing.
  dirclient_clear_requests_for_testing();
  // Both entry points are tried, the general one and the one for microdescriptors, while six are
  // still missing, so the empty record is due to the option.
  options.get()->DisableNetwork = 1;
  update_all_descriptor_downloads(later);
  update_microdesc_downloads(later);
  EXPECT_TRUE(dirclient_fetches_for_testing().empty());
}

TEST_F(DescriptorDownloads, OpenFetchesArePending) {
  const std::vector<std::string> md = fake_digests(4, DIGEST256_LEN);
  const std::vector<std::string> rd = fake_digests(2, DIGEST_LEN);
  char b64[4][BASE64_DIGEST256_LEN + 1];
  for (int i = 0; i < 4; ++i)
    digest256_to_base64(b64[i], md[i].data());
  char hex[2 * DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), rd[0].data(), DIGEST_LEN);
  fake_dir_fetches fetches;
  const int MD = DIR_PURPOSE_FETCH_MICRODESC;
  // One connection that names two digests: both have to be found pending.
  fetches.add(MD, (std::string("d/") + b64[0] + "-" + b64[1] + ".z").c_str());
  // A connection marked for close will not deliver, so its digest must count as missing again.
  fetches.add(MD, (std::string("d/") + b64[2] + ".z").c_str())
      ->base_.marked_for_close = 1;
  // The right purpose but not the "d/" prefix, so this resource names no digests to collect.
  fetches.add(MD, (std::string("x/") + b64[3] + ".z").c_str());
  fetches.add(DIR_PURPOSE_FETCH_SERVERDESC,
              (std::string("d/") + hex + ".z").c_str());

  digest256map_t *pending = digest256map_new();
  list_pending_microdesc_downloads(pending);
  // The size rules out extra entries, such as something from the server descriptor fetch; the loop
  // then shows that the two found are the first two.
  EXPECT_EQ(digest256map_size(pending), 2);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(digest256map_get(pending, reinterpret_cast<const uint8_t *>(
                                            md[i].data())) != nullptr,
              i < 2);
  }
  digest256map_free(pending, nullptr);

  digestmap_t *pending_rd = digestmap_new();
  list_pending_downloads(pending_rd, nullptr, DIR_PURPOSE_FETCH_SERVERDESC,
                         "d/");
  // Only rd[0] was put in a request. The microdescriptor fetches are open as well but have another
  // purpose, so they add nothing.
  EXPECT_EQ(digestmap_size(pending_rd), 1);
  EXPECT_NE(digestmap_get(pending_rd, rd[0].data()), nullptr);
  digestmap_free(pending_rd, nullptr);
}

TEST_F(DescriptorDownloads, ExtraInfoOnlyWhenAskedFor) {
  const std::vector<dirdocs_relay> relays = dirinfo_relays(true);
  install_dirinfo_consensus(relays);
  add_microdescs(relays);
  // Makes sure that missing directory information is not what keeps the first update quiet.
  ASSERT_TRUE(router_have_minimum_dir_info());
  options.get()->DownloadExtraInfo = 0;
  update_extrainfo_downloads(now);
  EXPECT_TRUE(dirclient_fetches_for_testing().empty());
  // Asked for, with no descriptors held: nothing to fetch either.
  options.get()->DownloadExtraInfo = 1;
  // The cache holds microdescriptors only, and extra-info documents are looked up from full
  // descriptors, so the option alone launches nothing.
  update_extrainfo_downloads(now);
  EXPECT_TRUE(dirclient_fetches_for_testing().empty());
}

}  // namespace
