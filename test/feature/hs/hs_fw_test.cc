// The load-balancing front end on an instance: "fw_config", the master
// keys, the subcredentials and INTRODUCE2 cells made for a master address.
#include "feature/hs/hs_fw.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "feature/hs/hs_cell_fixture.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_map.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// A front-end identity: its key pair and the address text that goes with it. The address carries
// no ".onion", so tests append the suffix themselves when they write a config line.
struct master_t {
  ed25519_keypair_t kp;
  char address[HS_SERVICE_ADDR_BUFLEN];
};

// EXPECT is used because a fatal ASSERT returns without a value and does not compile in a function
// that returns one.
master_t new_master() {
  master_t m;
  EXPECT_EQ(0, ed25519_keypair_generate(&m.kp, 0));
  hs_build_address(&m.kp.pubkey, HS_VERSION_THREE, m.address);
  return m;
}

// Blinds the identity for one period, with no extra secret, and derives the subcredential from
// both keys. The library's own helpers do the work, so comparisons with it check which keys and
// periods were used and in what order, not the derivation.
hs_subcredential_t subcred_for(const ed25519_public_key_t *pk,
                               uint64_t period) {
  ed25519_public_key_t blinded;
  hs_build_blinded_pubkey(pk, nullptr, 0, period, &blinded);
  hs_subcredential_t out;
  hs_get_subcredential(pk, &blinded, &out);
  return out;
}

bool same(const hs_subcredential_t &a, const hs_subcredential_t &b) {
  return memcmp(a.subcred, b.subcred, sizeof(a.subcred)) == 0;
}

// Member order matters here. Log capture and crypto start before the temporary directory and the
// options, and dir_ comes after tmp_ because its initializer calls it. The destructor body runs
// before any member goes away, so options_ is still there when its lines are freed.
class HsFw : public ::testing::Test {
 protected:
  // Logging and the crypto library are ready before anything else.
  log_capture logs_;
  const bool crypto_ready_ = crypto_early_init() == 0;
  HsFw() {
    update_approx_time(time(nullptr));
    options_.get()->TestingVekNetwork = 1;
    hs_service_init();
  }
  ~HsFw() override {
    config_free_lines(options_.get()->HiddenServiceOptions);
    hs_service_free_all();
  }

  // Configures and loads the one service of dir_, an instance when
  // INSTANCE; the result of the configuration or of the key load.
  int configure(bool instance) {
    // A reference to the option's own pointer, so the appended lines land in the options. The old
    // lines go first, which keeps a second call from configuring the service twice.
    config_line_t *&list = options_.get()->HiddenServiceOptions;
    config_free_lines(list);
    // The directory line has to lead, because it opens the service block to which the lines after
    // it belong.
    config_line_append(&list, "HiddenServiceDir", dir_.c_str());
    config_line_append(&list, "HiddenServicePort", "80");
    if (instance)
      config_line_append(&list, "HiddenServiceFanweaveInstance", "1");
    if (hs_config_service_all(options_.get(), 0) < 0)
      return -1;
    // Zero therefore means that both the configuration and the key load succeeded.
    return hs_service_load_all_keys();
  }
  hs_service_t *service() {
    // Stays null when the map is empty. The map keeps ownership, and a later configure() can
    // replace the object, so callers fetch the pointer again after a reload.
    hs_service_t *found = nullptr;
    for_each_service(hs_service_global_map(),
                     [&](hs_service_t *s) { found = s; });
    return found;
  }
  void write_fw_config(const std::string &text) {
    std::filesystem::create_directories(dir_);
    // Sets mode 0700 whatever the umask gave, since the directory is made here before the service
    // code has seen it.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    tmp_.put("svc/fw_config", text);
  }
  // Both descriptors of S, for the current and the next period.
  static void give_descriptors(hs_service_t *s) {
    // A local copy that includes the secret key, which is why it is wiped at the end.
    ed25519_keypair_t identity = {s->keys.identity_pk, s->keys.identity_sk};
    const uint64_t tp = hs_get_time_period_num(0);
    // The descriptors are zeroed except for their blinded keys. They belong to the service from
    // here on.
    s->desc_current = vek_new_zero<hs_service_descriptor_t>();
    s->desc_next = vek_new_zero<hs_service_descriptor_t>();
    hs_build_blinded_keypair(&identity, nullptr, 0, tp,
                             &s->desc_current->blinded_kp);
    hs_build_blinded_keypair(&identity, nullptr, 0, tp + 1,
                             &s->desc_next->blinded_kp);
    memwipe(&identity, 0, sizeof(identity));
  }
  // Whether an INTRODUCE1 made with SUBCRED opens with S's fw_subcreds.
  static bool opens(const hs_service_t *s, const hs_subcredential_t &subcred) {
    // A new fixture for each call brings its own introduction point and replay cache, so an
    // earlier call cannot make a cell look replayed.
    hs_cell_fixture f;
    // The sending side encrypts with this one subcredential, while the parser below gets the
    // service's whole list. Parsing succeeds when the list holds a match.
    f.subcreds[0] = subcred;
    const std::vector<uint8_t> cell = f.introduce1({});
    hs_cell_fixture::parsed out;
    out.data.auth_pk = &f.ip.auth_key_kp.pubkey;
    out.data.enc_kp = &f.ip.enc_key_kp;
    out.data.n_subcredentials = s->state.fw_subcred_count;
    out.data.subcredentials = s->state.fw_subcreds;
    out.data.payload = cell.data();
    out.data.payload_len = cell.size();
    out.data.replay_cache = f.ip.replay_cache;
    out.data.link_specifiers = smartlist_new();
    return hs_cell_parse_introduce2(&out.data, &f.circ, s, &f.ip) == 0;
  }

  temp_dir tmp_;
  scoped_options options_;
  const std::string dir_ = tmp_.sub("svc");
};

TEST_F(HsFw, TwoMastersGiveEightSubcredentialsInOrder) {
  const master_t m1 = new_master(), m2 = new_master();
  // The comment line and the unknown keyword must neither fail the load nor count as masters: two
  // keys are expected from four lines.
  write_fw_config(std::string("# front end\nMasterOnionAddress ") +
                  m1.address + ".onion\nMasterOnionAddress " + m2.address +
                  ".onion\nSomethingElse 1\n");
  ASSERT_EQ(0, configure(true));
  hs_service_t *s = service();
  ASSERT_TRUE(s);
  ASSERT_TRUE(hs_fw_service_is_instance(s));
  ASSERT_EQ(2, smartlist_len(s->config.fw_master_keys));
  // Without descriptors there is nothing to refresh.
  hs_fw_refresh_keys(s);
  EXPECT_EQ(0u, s->state.fw_subcred_count);

  give_descriptors(s);
  hs_fw_refresh_keys(s);
  ASSERT_EQ(8u, s->state.fw_subcred_count);
  const uint64_t tp = hs_get_time_period_num(0);
  // Masters are grouped by period, in the order current, previous, next, and the instance's own
  // two come last. With two masters that is 2 * 3 + 2 = 8 entries.
  const hs_subcredential_t expected[] = {
      subcred_for(&m1.kp.pubkey, tp),     subcred_for(&m2.kp.pubkey, tp),
      subcred_for(&m1.kp.pubkey, tp - 1), subcred_for(&m2.kp.pubkey, tp - 1),
      subcred_for(&m1.kp.pubkey, tp + 1), subcred_for(&m2.kp.pubkey, tp + 1),
      subcred_for(&s->keys.identity_pk, tp),
      subcred_for(&s->keys.identity_pk, tp + 1)};
  for (size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(same(expected[i], s->state.fw_subcreds[i]));
  }
  // The second master's previous period is entry 3 of the list. One period further back is in no
  // entry, so that cell must stay shut.
  EXPECT_TRUE(opens(s, subcred_for(&m2.kp.pubkey, tp - 1)));
  EXPECT_FALSE(opens(s, subcred_for(&m2.kp.pubkey, tp - 2)));
}

TEST_F(HsFw, ReloadThatMakesAnInstanceOpensMasterCellsAtOnce) {
  const master_t m = new_master();
  ASSERT_EQ(0, configure(false));
  hs_service_t *before = service();
  ASSERT_FALSE(hs_fw_service_is_instance(before));
  // These are set on the old object; finding them on the new one below shows that the reload
  // carried them over.
  give_descriptors(before);

  write_fw_config(std::string("MasterOnionAddress ") + m.address + ".onion\n");
  ASSERT_EQ(0, configure(true));
  hs_service_t *after = service();
  // The old pointer is compared as an address and not read, since the reload has replaced that
  // service.
  ASSERT_NE(before, after);
  ASSERT_TRUE(after->desc_current);
  // One master gives 1 * 3 + 2 = 5. The test makes no refresh call of its own, so the reload must
  // have filled the list.
  ASSERT_EQ(5u, after->state.fw_subcred_count);
  EXPECT_TRUE(opens(after,
                    subcred_for(&m.kp.pubkey, hs_get_time_period_num(0) - 1)));
}

TEST_F(HsFw, FrontEndFilesThatRefuseTheBlock) {
  const master_t m = new_master();
  struct row {
    const char *name;
    std::string text;
    int expected;  // of the configuration
    bool instance;
    const char *warning;
  };
  // A well-formed value has 56 + 6 = 62 characters; the extra "a" makes 63. The row that alters
  // character 55 picks "a" or "d" by what is there, so the text really changes while its length
  // stays right. The last two rows load but name no master, so the service is not an instance
  // although the option asks for it.
  const std::vector<row> rows = {
      {"no .onion", std::string("MasterOnionAddress ") + m.address, -1, false,
       "Fanweave: MasterOnionAddress"},
      {"63 characters",
       std::string("MasterOnionAddress ") + m.address + "a.onion", -1, false,
       "is invalid"},
      {"all-zero key",
       "MasterOnionAddress " + std::string(56, 'a') + ".onion", -1, false,
       "is invalid"},
      {"bad checksum",
       std::string("MasterOnionAddress ") +
           std::string(m.address).replace(55, 1, m.address[55] == 'd' ? "a" : "d") +
           ".onion",
       -1, false, "is invalid"},
      {"no master line", "Other value\n", 0, false, nullptr},
      {"empty file", "", 0, false, nullptr},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    write_fw_config(r.text);
    // A capture per row, so a warning from an earlier row cannot satisfy this one.
    log_capture logs;
    const int result = configure(true);
    EXPECT_EQ(r.expected, result);
    if (r.warning) {
      EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
    }
    // After a refused configuration there is no new service whose flag could be checked.
    if (result == 0) {
      EXPECT_EQ(r.instance, hs_fw_service_is_instance(service()));
    }
  }
}

}  // namespace
