// Hosted onion services: keys and files on disk, client keys, the reload
// that replaces the service map, ephemeral services and the mapping of
// rendezvous streams.
#include "feature/hs/hs_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/or/circuit/circuit_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_config.h"
#include "feature/hs/hs_ident.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/hs/hs_service_map.h"
#include "lib/crypt_ops/crypto_rand.h"
#include "lib/encoding/binascii.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "lib/wallclock/approx_time.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

// A 52-character base32 client key.
std::string client_key_b32() {
  // 32 bytes are 256 bits, which base32 writes five to a character: 51.2, rounded up to 52. With
  // the closing NUL that is 53, so b32[60] is large enough. Random bytes will do as a public key
  // because no test here needs the private half.
  uint8_t key[32];
  crypto_rand(reinterpret_cast<char *>(key), sizeof(key));
  char b32[60];
  base32_encode(b32, sizeof(b32), key, sizeof(key));
  return b32;
}

smartlist_t *ports_of(std::vector<const char *> specs) {
  smartlist_t *ports = smartlist_new();
  for (const char *s : specs)
    smartlist_add(ports, hs_parse_port_config(s, " ", nullptr));
  return ports;
}

// The key is on the heap because the tests give it to hs_service_add_ephemeral() and do not free
// it themselves. The check is an EXPECT since gtest's ASSERT macros return without a value and
// cannot be used in a function that returns one.
ed25519_secret_key_t *new_secret_key() {
  auto *sk = vek_new_zero<ed25519_secret_key_t>();
  EXPECT_EQ(0, ed25519_secret_key_generate(sk, 0));
  return sk;
}

// Runs the two steps of a configuration load, parsing and key loading, on options that belong to
// the test. gtest builds a new fixture for each test, so a service map does not pass from one test
// to the next. Calling configure() a second time within a test acts as a reload.
class HsService : public ::testing::Test {
 protected:
  // Logging and the crypto library are ready before anything else.
  log_capture logs_;
  // Initialised through a member because members are set up in the order of their declaration,
  // before the constructor body. Moving it below tmp_ or options_, or into the body, would change
  // that order.
  const bool crypto_ready_ = crypto_early_init() == 0;
  // options_ is declared last but is already built when this body runs. The testing option is set
  // before hs_service_init(), so the service code starts with it in place.
  HsService() {
    options_.get()->TestingVekNetwork = 1;
    hs_service_init();
  }
  // The body of a destructor runs before the members are destroyed, so options_ still holds the
  // option lines that configure() appended. They are freed here, ahead of the service map.
  ~HsService() override {
    config_free_lines(options_.get()->HiddenServiceOptions);
    hs_service_free_all();
  }

  // Configures and loads the services of LINES (key, value pairs).
  int configure(const std::vector<std::pair<const char *, std::string>> &l) {
    // A reference to the pointer, so that freeing and appending work on the option itself and not
    // on a copy. The old lines go first: the new configuration is exactly L, and a service missing
    // from L counts as removed.
    config_line_t *&list = options_.get()->HiddenServiceOptions;
    config_free_lines(list);
    // The order of the pairs matters. HiddenServiceDir opens a block, and the lines after it
    // belong to that service until the next HiddenServiceDir.
    for (const auto &[k, v] : l)
      config_line_append(&list, k, v.c_str());
    // Parsing comes first and ends the call when it refuses a line, so no keys are loaded for a
    // configuration that did not parse.
    if (hs_config_service_all(options_.get(), 0) < 0)
      return -1;
    // Returned as it is, so a caller sees -1 whether the parsing or the key loading failed.
    return hs_service_load_all_keys();
  }
  // Tests call this again with the same DIR and another port to get a reload in which the service
  // stays and only its settings differ.
  int configure_one(const std::string &dir, const char *port = "80") {
    return configure({{"HiddenServiceDir", dir}, {"HiddenServicePort", port}});
  }
  // The one service of the map configured in DIR.
  static hs_service_t *service_in(const std::string &dir) {
    // The result points into the service map and is null when no service uses DIR. A reload
    // replaces the map, so look the service up again afterwards instead of keeping the pointer.
    hs_service_t *found = nullptr;
    for_each_service(hs_service_global_map(), [&](hs_service_t *s) {
      // The null test comes first because an ephemeral service has no directory, and comparing a
      // std::string with a null pointer is undefined.
      if (s->config.directory_path && dir == s->config.directory_path)
        found = s;
    });
    return found;
  }
  // Adds a service with a new key, on virtual port 80 unless PORTS is given, and returns its
  // address without ".onion". That is the form hs_service_del_ephemeral() takes.
  std::string add_ephemeral(smartlist_t *ports = nullptr) {
    char *address = nullptr;
    EXPECT_EQ(RSAE_OKAY,
              hs_service_add_ephemeral(new_secret_key(),
                                       ports ? ports : ports_of({"80"}), 0, 0,
                                       0, 250, 2500, nullptr, &address));
    // The address is copied before the C string is freed. After a failed add the pointer is still
    // null, which must not reach the std::string constructor, so an empty string stands in.
    std::string out = address ? address : "";
    vek_free(address);
    return out;
  }

  temp_dir tmp_;
  scoped_options options_;
};

// The first load has to create everything; the second, with another port, has to find the key on
// disk and leave the files alone.
TEST_F(HsService, NewServiceDirectoryGetsKeysAndHostname) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure_one(dir));
  ASSERT_EQ(1u, hs_service_get_num_services());
  const hs_service_t *s = service_in(dir);
  ASSERT_TRUE(s);
  EXPECT_EQ(0700, mode_of(dir));
  // onion_address holds the bare label; the suffix and the newline exist only in the file.
  EXPECT_EQ(std::string(s->onion_address) + ".onion\n",
            slurp(dir + "/hostname"));
  char built[HS_SERVICE_ADDR_BUFLEN];
  // Builds the address again from the identity key, so that the key, the stored address and the
  // lookup in the map are shown to agree.
  hs_build_address(&s->keys.identity_pk, HS_VERSION_THREE, built);
  EXPECT_STREQ(built, s->onion_address);
  EXPECT_EQ(s, hs_service_find(&s->keys.identity_pk));
  // Without client files the list is there but empty, so code that walks it needs no null check.
  ASSERT_TRUE(s->config.clients);
  EXPECT_EQ(0, smartlist_len(s->config.clients));
  // A second load finds the same key; the files stay as they are.
  const std::string secret = slurp(dir + "/hs_ed25519_secret_key");
  struct stat before;
  ASSERT_EQ(0, stat((dir + "/hostname").c_str(), &before));
  // A copy and not a pointer, because the reload below replaces the map that the service was found
  // in.
  const ed25519_public_key_t pk = service_in(dir)->keys.identity_pk;
  ASSERT_EQ(0, configure_one(dir, "81"));
  EXPECT_TRUE(ed25519_pubkey_eq(&pk, &service_in(dir)->keys.identity_pk));
  EXPECT_EQ(secret, slurp(dir + "/hs_ed25519_secret_key"));
  struct stat after;
  ASSERT_EQ(0, stat((dir + "/hostname").c_str(), &after));
  // Seconds alone would miss a rewrite that happens within the same second, so the nanoseconds are
  // compared too.
  EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

// The option widens both modes by group access only: 0700 becomes 0750 for the directory and 0600
// becomes 0640 for the hostname file. It stands after HiddenServiceDir because it belongs to that
// block.
TEST_F(HsService, GroupReadableDirectoryAndHostname) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure({{"HiddenServiceDir", dir},
                          {"HiddenServicePort", "80"},
                          {"HiddenServiceDirGroupReadable", "1"}}));
  EXPECT_EQ(0750, mode_of(dir));
  EXPECT_EQ(0640, mode_of(dir + "/hostname"));
}

// One good client file lies among five bad ones. Each bad file costs a warning and is skipped; the
// load itself still succeeds with the one client.
TEST_F(HsService, ClientFilesBecomeClients) {
  const std::string dir = tmp_.sub("svc");
  const std::string clients = dir + "/authorized_clients";
  std::filesystem::create_directories(clients);
  // create_directories() leaves the mode to the umask. These calls set 0700, the mode the load
  // gives to a service directory it makes itself.
  chmod(dir.c_str(), 0700);
  chmod(clients.c_str(), 0700);
  const std::string good = client_key_b32();
  tmp_.put("svc/authorized_clients/alice.auth",
           "descriptor:x25519:" + good + "\n");
  struct file_row {
    const char *name;
    std::string content;
    const char *warning;
  };
  // Each row breaks one thing. The first two have good contents, so only the file name can be the
  // reason: ".auth" has nothing before the ending and "x.txt" has another ending. The others have
  // a good name with an unsupported key type, two fields instead of three, or a key of 51
  // characters, since substr(1) drops one of the 52.
  const std::vector<file_row> bad = {
      {".auth", "descriptor:x25519:" + client_key_b32(),
       "Client authorization unrecognized filename .auth."},
      {"x.txt", "descriptor:x25519:" + client_key_b32(),
       "Client authorization unrecognized filename x.txt."},
      {"type.auth", "descriptor:x448:" + client_key_b32(),
       "Client authorization key type 'x448' not supported."},
      {"two.auth", "descriptor:" + client_key_b32(),
       "Unknown format of client authorization file."},
      {"short.auth", "descriptor:x25519:" + client_key_b32().substr(1),
       "Client authorization encoded base32 public key length is invalid"},
  };
  for (const file_row &f : bad)
    tmp_.put(std::string("svc/authorized_clients/") + f.name, f.content);
  log_capture logs;
  // Expects 0 although five of the six files are unusable: a bad client file does not stop the
  // service from loading.
  ASSERT_EQ(0, configure_one(dir));
  const hs_service_t *s = service_in(dir);
  ASSERT_TRUE(s);
  ASSERT_EQ(1, smartlist_len(s->config.clients));
  const auto *client = static_cast<const hs_service_authorized_client_t *>(
      smartlist_get(s->config.clients, 0));
  char b32[60];
  // The stored key is binary, so it is encoded again to compare it with the text in alice.auth. A
  // match shows that the one client came from the good file.
  base32_encode(b32, sizeof(b32), client->client_pk.public_key, 32);
  EXPECT_EQ(good, b32);
  for (const file_row &f : bad) {
    SCOPED_TRACE(f.name);
    EXPECT_TRUE(logs.has(LOG_WARN, f.warning));
  }
}

// Calls the parser directly, without a service or a directory, so it needs no HsService fixture.
// Only null or not null is checked; what the accepted key holds is covered by
// ClientFilesBecomeClients.
TEST(HsServiceClientFile, ParsesItsThreeFields) {
  struct row {
    const char *name;
    std::string content;
    bool ok;
  };
  const std::string key = client_key_b32();
  // Blanks around a field and a final newline are accepted, but a fourth field is not, even after
  // three good ones. The "bad base32" row has the right length of 52, so it is the '!' characters
  // that must make it fail.
  const std::vector<row> rows = {
      {"plain", "descriptor:x25519:" + key, true},
      {"spaces around fields", " descriptor : x25519 :" + key + " \n", true},
      {"other auth type", "intro:x25519:" + key, false},
      {"four fields", "descriptor:x25519:" + key + ":x", false},
      {"bad base32", "descriptor:x25519:" + std::string(52, '!'), false},
      {"empty", "", false},
  };
  log_capture logs;
  scoped_options options;  // the messages go through SafeLogging
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    hs_service_authorized_client_t *c = parse_authorized_client(r.content.c_str());
    EXPECT_EQ(r.ok, c != nullptr);
    // Also reached with a null pointer, for the rows that the parser refuses.
    service_authorized_client_free(c);
  }
}

// A service with hand-made running state, as if it had been running.
void give_running_state(hs_service_t *s) {
  // Fills both descriptor slots for the neighbouring numbers 100 and 101. The values set below are
  // arbitrary but not zero, so a state that was started afresh instead of carried over would show
  // up in the comparisons after a reload.
  build_service_descriptor(s, 100, &s->desc_current);
  build_service_descriptor(s, 101, &s->desc_next);
  // A failing ASSERT returns from this helper only; the test that called it goes on.
  ASSERT_TRUE(s->desc_current && s->desc_next);
  s->state.next_rotation_time = 12345;
  s->state.launches_in_window = 7;
  s->state.launch_window_start = 1000;
}

// A reload builds new service objects from the configuration and moves the running state of a kept
// service into them. Three services go in: one is kept with a new port, one is dropped from the
// configuration, and one is ephemeral and was never in it.
TEST_F(HsService, ReloadKeepsRunningStateOfKeptServices) {
  const std::string dir1 = tmp_.sub("one"), dir2 = tmp_.sub("two");
  ASSERT_EQ(0, configure({{"HiddenServiceDir", dir1},
                          {"HiddenServicePort", "80"},
                          {"HiddenServiceDir", dir2},
                          {"HiddenServicePort", "80"}}));
  const std::string ephemeral = add_ephemeral();
  ASSERT_EQ(3u, hs_service_get_num_services());
  hs_service_t *old = service_in(dir1);
  give_running_state(old);
  // The addresses are noted to prove identity later: equal pointers mean the descriptors and the
  // replay cache were moved over and not rebuilt with equal contents.
  const hs_service_descriptor_t *current = old->desc_current;
  const hs_service_descriptor_t *next = old->desc_next;
  const replaycache_t *cache = old->state.rend_cookie_replay_cache;
  // The second service is gone after the reload, so its key has to be copied while it still
  // exists.
  const ed25519_public_key_t pk2 = service_in(dir2)->keys.identity_pk;

  // Only the port of the first changes; the second block is gone.
  ASSERT_EQ(0, configure_one(dir1, "8080"));
  // Of the three services the first and the ephemeral one remain.
  EXPECT_EQ(2u, hs_service_get_num_services());
  hs_service_t *kept = service_in(dir1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(current, kept->desc_current);
  EXPECT_EQ(next, kept->desc_next);
  // Losing this cache would make the service forget the rendezvous cookies it had already seen.
  EXPECT_EQ(cache, kept->state.rend_cookie_replay_cache);
  EXPECT_EQ(12345, kept->state.next_rotation_time);
  EXPECT_EQ(7u, kept->state.launches_in_window);
  EXPECT_EQ(1000, kept->state.launch_window_start);
  // The port comes from the new configuration while the state above comes from the old service:
  // settings are replaced, state is kept.
  const auto *port = static_cast<const hs_port_config_t *>(
      smartlist_get(kept->config.ports, 0));
  EXPECT_EQ(8080, port->virtual_port);
  EXPECT_EQ(nullptr, hs_service_find(&pk2));
  // Returns 0 only for an ephemeral service found in the map, which shows that the reload kept it
  // although no configuration line names it.
  EXPECT_EQ(0, hs_service_del_ephemeral(ephemeral.c_str()));
}

// The port stays the same and only a client file is new, so the change in clients alone must cause
// what is checked below.
TEST_F(HsService, ReloadWithOtherClientsRebuildsTheDescriptors) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure_one(dir));
  hs_service_t *old = service_in(dir);
  give_running_state(old);
  hs_service_descriptor_t *current = old->desc_current, *next = old->desc_next;
  // Puts the next upload far ahead and records a directory as already served. Without this the
  // reset after the reload could not be told from the initial state.
  for (hs_service_descriptor_t *d : {current, next}) {
    d->next_upload_time = approx_time() + 4000;
    smartlist_add(d->previous_hsdirs, vek_strdup("somewhere"));
  }
  // The directory may already be there from the first load; create_directories() accepts that.
  std::filesystem::create_directories(dir + "/authorized_clients");
  tmp_.put("svc/authorized_clients/a.auth",
           "descriptor:x25519:" + client_key_b32());
  ASSERT_EQ(0, configure_one(dir));
  const hs_service_t *s = service_in(dir);
  EXPECT_EQ(1, smartlist_len(s->config.clients));
  // Both descriptors stay, with new client entries, and go out again to
  // every directory at the next step.
  EXPECT_EQ(current, s->desc_current);
  EXPECT_EQ(next, s->desc_next);
  for (const hs_service_descriptor_t *d : {current, next}) {
    // The time drops from 4000 seconds ahead to the present, which makes the upload due. The exact
    // comparison needs approx_time() to give the same second here as during the reload.
    EXPECT_EQ(approx_time(), d->next_upload_time);
    // The list is emptied so that no directory is passed over as one that already has the
    // descriptor.
    EXPECT_EQ(0, smartlist_len(d->previous_hsdirs));
    // There is one real client but 16 entries: the list is padded, so its length does not tell how
    // many clients are authorized.
    EXPECT_EQ(16, smartlist_len(d->desc->superencrypted_data.clients));
  }
  // New clients do not disturb the rotation schedule.
  EXPECT_EQ(12345, s->state.next_rotation_time);
}

// A load must take effect as a whole or not at all. The good block stands before the bad one, so a
// load that installed services one by one would have replaced the first before failing on the
// second.
TEST_F(HsService, FailedKeyLoadKeepsTheOldMap) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure_one(dir));
  hs_service_t *before = service_in(dir);
  // A directory that cannot be made: its parent is a file.
  tmp_.put("file", "x");
  log_capture logs;
  EXPECT_EQ(-1, configure({{"HiddenServiceDir", dir},
                           {"HiddenServicePort", "80"},
                           {"HiddenServiceDir", tmp_.sub("file/svc")},
                           {"HiddenServicePort", "80"}}));
  // The same pointer, so this is the old service object itself and not an equal one built again.
  EXPECT_EQ(before, service_in(dir));
  EXPECT_EQ(1u, hs_service_get_num_services());
  // Nothing of the failed change is installed by the next one.
  EXPECT_EQ(nullptr, hs_service_staging_list());
  // The second block is gone from the configuration. A count of two after this load would mean
  // that a service staged by the failed load had slipped in.
  ASSERT_EQ(0, configure_one(dir, "8080"));
  EXPECT_EQ(1u, hs_service_get_num_services());
}

// Walks through the results of an add with one address in hand: accepted, the key already in use,
// no port, and an unusable key. A refused add must leave both the address pointer and the number
// of services as they were.
TEST_F(HsService, EphemeralStatuses) {
  log_capture logs;
  // A good key.
  ed25519_secret_key_t sk;
  ASSERT_EQ(0, ed25519_secret_key_generate(&sk, 0));
  char *address = nullptr;
  // The call takes the key over, so it gets a copy; sk stays here for the second attempt with the
  // same key.
  auto *copy = static_cast<ed25519_secret_key_t *>(vek_memdup(&sk, sizeof(sk)));
  smartlist_t *clients = smartlist_new();
  smartlist_add(clients, parse_authorized_client_key(client_key_b32().c_str(),
                                                     LOG_WARN));
  // A null entry is passed on purpose. It is left out, so the service ends up with one client from
  // a list of two.
  smartlist_add(clients, nullptr);
  ASSERT_EQ(RSAE_OKAY,
            hs_service_add_ephemeral(copy, ports_of({"80", "443"}), 2, 1, 0,
                                     250, 2500, clients, &address));
  ASSERT_TRUE(address);
  EXPECT_EQ(56u, strlen(address));
  ed25519_public_key_t pk;
  // Turns the address back into the public key, which is how the service can be looked up in the
  // map.
  ASSERT_EQ(0, hs_parse_address(address, &pk, nullptr, nullptr));
  const hs_service_t *s = hs_service_find(&pk);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->config.is_ephemeral);
  EXPECT_EQ(1, smartlist_len(s->config.clients));
  // The 2 and the 1 after the port list in the call come back here as the stream limit and the
  // close flag.
  EXPECT_EQ(2u, s->config.max_streams_per_circuit);
  EXPECT_TRUE(s->config.close_circuit_on_max_streams);

  // The same key again collides.
  char *again = nullptr;
  // A new copy, because the first one went to the service that was accepted.
  copy = static_cast<ed25519_secret_key_t *>(vek_memdup(&sk, sizeof(sk)));
  EXPECT_EQ(RSAE_ADDREXISTS,
            hs_service_add_ephemeral(copy, ports_of({"80"}), 0, 0, 0, 250,
                                     2500, nullptr, &again));
  EXPECT_TRUE(logs.has(LOG_WARN, "Onion Service private key collides with "
                                 "an existing v3 service."));
  // Still null after the refusal. The later refusals use the same pointer and are checked in the
  // same way.
  EXPECT_EQ(nullptr, again);
  // No port.
  EXPECT_EQ(RSAE_BADVIRTPORT,
            hs_service_add_ephemeral(new_secret_key(), smartlist_new(), 0, 0,
                                     0, 250, 2500, nullptr, &again));
  EXPECT_TRUE(logs.has(LOG_WARN, "At least one VIRTPORT/TARGET must be "
                                 "specified for v3 service."));
  // A zero scalar: its public key is the neutral element.
  EXPECT_EQ(RSAE_BADPRIVKEY,
            hs_service_add_ephemeral(vek_new_zero<ed25519_secret_key_t>(),
                                     ports_of({"80"}), 0, 0, 0, 250, 2500,
                                     nullptr, &again));
  EXPECT_TRUE(logs.has(LOG_WARN, "Bad ed25519 private key was provided"));
  EXPECT_EQ(nullptr, again);
  // Only the first add counts; none of the refused ones left a service behind.
  EXPECT_EQ(1u, hs_service_get_num_services());
  EXPECT_EQ(0, hs_service_del_ephemeral(address));
  EXPECT_EQ(nullptr, hs_service_find(&pk));
  // The address belongs to the caller, and deleting the service does not free it.
  vek_free(address);
}

// Four addresses fail for four different reasons, each with its own warning, and no refusal may
// remove a service.
TEST_F(HsService, DeletingIsRefusedWithReasons) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure_one(dir));
  // Kept as a std::string, so it does not depend on the service object.
  const std::string configured = service_in(dir)->onion_address;
  const std::string ephemeral = add_ephemeral();
  // A valid address of no service here.
  ed25519_keypair_t other;
  ASSERT_EQ(0, ed25519_keypair_generate(&other, 0));
  char unknown[HS_SERVICE_ADDR_BUFLEN];
  // Built from a fresh key, so the checksum is right and only the lookup in the map can fail.
  hs_build_address(&other.pubkey, HS_VERSION_THREE, unknown);
  // The same label with version 4 (its checksum no longer matters).
  uint8_t raw[HS_SERVICE_ADDR_LEN];
  // The 56 characters of the label carry 280 bits, which is 35 bytes: a 32-byte key, a 2-byte
  // checksum and the version in the last byte.
  ASSERT_EQ(int(sizeof(raw)), base32_decode(raw, sizeof(raw), unknown,
                                            HS_SERVICE_ADDR_LEN_BASE32));
  raw[sizeof(raw) - 1] = 4;
  char other_version[HS_SERVICE_ADDR_BUFLEN];
  base32_encode(other_version, sizeof(other_version), raw, sizeof(raw));
  struct row {
    const char *name;
    std::string address;
    const char *warning;
  };
  const std::vector<row> rows = {
      {"malformed", "not-an-address",
       "Requested malformed v3 onion address for removal."},
      {"other version", other_version,
       "Requested version of onion address for removal is not supported."},
      {"unknown", unknown, "Requested non-existent v3 hidden service for "
                           "removal."},
      {"configured", configured, "Requested non-ephemeral v3 hidden service "
                                 "for removal."},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A new capture for each row, started before the call, so the warning is looked for among the
    // messages of this deletion.
    log_capture logs;
    EXPECT_EQ(-1, hs_service_del_ephemeral(r.address.c_str()));
    EXPECT_TRUE(logs.has(LOG_WARN, r.warning));
  }
  // The configured service and the ephemeral one are both still there after the four refusals.
  EXPECT_EQ(2u, hs_service_get_num_services());
  EXPECT_EQ(0, hs_service_del_ephemeral(ephemeral.c_str()));
  // The second deletion fails because the first one took the service out of the map.
  EXPECT_EQ(-1, hs_service_del_ephemeral(ephemeral.c_str()));
}

// Checks how the port asked for on a rendezvous circuit is turned into the service's real target,
// and what happens when there is none or the stream limit is reached.
TEST_F(HsService, RendezvousStreamsMapToTheirTargets) {
  char *address = nullptr;
  ASSERT_EQ(RSAE_OKAY,
            hs_service_add_ephemeral(new_secret_key(),
                                     ports_of({"80 127.0.0.1:8080"}), 0, 0, 0,
                                     250, 2500, nullptr, &address));
  ed25519_public_key_t pk;
  ASSERT_EQ(0, hs_parse_address(address, &pk, nullptr, nullptr));
  vek_free(address);
  hs_service_t *s = hs_service_find(&pk);
  ASSERT_TRUE(s);
  ed25519_keypair_t nobody;
  ASSERT_EQ(0, ed25519_keypair_generate(&nobody, 0));

  struct row {
    const char *name;
    uint16_t port;
    bool allow_unknown;
    uint64_t max_streams;
    bool close_circuit;
    uint64_t streams;  // already on the circuit
    bool unknown_service;
    int expected;
  };
  // 0 means the stream is mapped, -1 that only this stream is refused, and -2 that the whole
  // circuit should close. With a limit of 2, one stream on the circuit leaves room for another,
  // while two streams do not. A limit of 0 means no limit: the first row has 0 streams against a
  // limit of 0 and is still mapped.
  const std::vector<row> rows = {
      {"mapped", 80, false, 0, false, 0, false, 0},
      {"unknown port closes", 81, false, 0, false, 0, false, -2},
      {"unknown port allowed", 81, true, 0, false, 0, false, -1},
      {"under the limit", 80, false, 2, false, 1, false, 0},
      {"limit refuses the stream", 80, false, 2, false, 2, false, -1},
      {"limit closes the circuit", 80, false, 2, true, 2, false, -2},
      {"unknown service", 80, false, 0, false, 0, true, -2},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // All rows share one service, so each sets all three settings again; otherwise a limit from
    // one row would carry over into the next.
    s->config.allow_unknown_ports = r.allow_unknown;
    s->config.max_streams_per_circuit = r.max_streams;
    s->config.close_circuit_on_max_streams = r.close_circuit;
    // The circuit lives on the stack and starts zeroed. Only its purpose and its identifier are
    // filled in for the call.
    origin_circuit_t circ{};
    circ.base_.purpose = CIRCUIT_PURPOSE_S_REND_ACTIVE;
    // The service is found through the key in this identifier. The key of nobody belongs to no
    // service in the map.
    circ.hs_ident = hs_ident_circuit_new(r.unknown_service ? &nobody.pubkey
                                                           : &pk);
    circ.hs_ident->num_rdv_streams = r.streams;
    auto *conn = static_cast<edge_connection_t *>(
        vek_malloc_zero(sizeof(edge_connection_t)));
    conn->base_.port = r.port;
    log_capture logs;
    EXPECT_EQ(r.expected, hs_service_set_conn_addr_port(&circ, conn));
    // A mapped stream has its port rewritten in place, here from the virtual port 80 to the target
    // port 8080.
    if (r.expected == 0) {
      EXPECT_EQ(8080, conn->base_.port);
    }
    // A successful mapping also gives the connection an address string, which must be freed before
    // the connection that points to it. In rows that map nothing the pointer may still be null.
    vek_free(conn->base_.address);
    vek_free(conn);
    // circ was not allocated, so its identifier has to be freed by hand.
    hs_ident_circuit_free(circ.hs_ident);
  }
}

TEST_F(HsService, ExportedCircuitIdAndStatisticsDump) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure({{"HiddenServiceDir", dir},
                          {"HiddenServicePort", "80"},
                          {"HiddenServiceExportCircuitID", "haproxy"}}));
  // The address is not needed. The service is there so that the dump below has one without a
  // directory to print.
  add_ephemeral();
  EXPECT_EQ(HS_CIRCUIT_ID_PROTOCOL_HAPROXY,
            hs_service_exports_circuit_id(&service_in(dir)->keys.identity_pk));
  ed25519_keypair_t nobody;
  ASSERT_EQ(0, ed25519_keypair_generate(&nobody, 0));
  // A key without a service gives the same answer as a service that does not export the circuit
  // ID, so a caller need not treat it apart.
  EXPECT_EQ(HS_CIRCUIT_ID_PROTOCOL_NONE,
            hs_service_exports_circuit_id(&nobody.pubkey));
  log_capture logs;
  hs_service_dump_stats(LOG_NOTICE);
  // A service with a directory is named by its quoted path, and one without by the fixed text
  // [EPHEMERAL].
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Service configured in \"" + dir + "\":"));
  EXPECT_TRUE(logs.has(LOG_NOTICE, "Service configured in [EPHEMERAL]:"));
}

TEST_F(HsService, SandboxListsNameTheServiceFiles) {
  const std::string dir = tmp_.sub("svc");
  ASSERT_EQ(0, configure_one(dir));
  // Has no files on disk, so it must add nothing to the lists. The exact comparison at the end
  // would show any extra name.
  add_ephemeral();
  smartlist_t *files = smartlist_new(), *dirs = smartlist_new();
  hs_service_lists_fnames_for_sandbox(files, dirs);
  std::vector<std::string> f, d;
  for (int i = 0; i < smartlist_len(files); ++i) {
    auto *p = static_cast<char *>(smartlist_get(files, i));
    // The strings in the list belong to the caller. Each is copied and then freed, and the lists
    // themselves are freed afterwards, since smartlist_free() does not free the elements.
    f.push_back(p);
    vek_free(p);
  }
  for (int i = 0; i < smartlist_len(dirs); ++i) {
    auto *p = static_cast<char *>(smartlist_get(dirs, i));
    d.push_back(p);
    vek_free(p);
  }
  smartlist_free(files);
  smartlist_free(dirs);
  // Compares whole vectors, so the order of the names is checked as well as the names.
  EXPECT_EQ((std::vector<std::string>{dir + "/hostname",
                                      dir + "/hs_ed25519_secret_key",
                                      dir + "/hs_ed25519_public_key"}),
            f);
  EXPECT_EQ((std::vector<std::string>{dir, dir + "/authorized_clients"}), d);
}

}  // namespace
