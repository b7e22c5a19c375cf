// A client reaching an onion service end to end on a private network on
// loopback: seven relays, five of them onion-service directories, the
// service (its port 80 leading to an HTTP fixture) and a client whose
// SocksPort reports extended errors. Once the service has an upload
// answered, curl through the client fetches a file from the service byte
// for byte; a second fetch reuses the cached descriptor; an address nobody
// published ends in the "descriptor not found" SOCKS reply. A second
// service of the same daemon admits one client: without a key, and with a
// wrong one, curl gets the matching SOCKS replies; with the right one, the
// file. Every wait is bounded; no process reaches outside 127.0.0.1.
#include <string>
#include <vector>

#include "integration/testnet_fixture.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "support/count_of.h"
#include "support/dirdocs/dirdocs_hsdesc.h"

namespace testnet {
namespace {

constexpr char kServiceUploaded[] =
    "Uploading hidden service descriptor: finished with status 200";
constexpr char kUploadStarted[] = " initiated upload request to ";
constexpr char kClientFetches[] = "Descriptor fetch request for service";

// KEY in base32, as the client-authorization files hold keys.
std::string key_base32(const uint8_t (&key)[CURVE25519_PUBKEY_LEN]) {
  char out[64];
  base32_encode(out, sizeof(out), key, sizeof(key));
  return out;
}

class OnionEndToEnd : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new end_to_end_net;
    ASSERT_EQ(0, crypto_early_init());
    net_->failure = net_->start();
  }
  static void TearDownTestSuite() {
    std::vector<std::unique_ptr<vek_process>> ends;
    if (net_->client)
      ends.push_back(std::move(net_->client));
    if (net_->service)
      ends.push_back(std::move(net_->service));
    stop_cleanly(ends);
    stop_cleanly(net_->relays);
    delete net_;
  }
  void SetUp() override { ASSERT_EQ("", net_->failure); }

  static std::string client_info() {
    return file_bytes(net_->docs.client.data_dir / "info.log");
  }
  static std::string service_info() {
    return file_bytes(net_->docs.service.data_dir / "info.log");
  }
  // The address of the service in directory DIR, as its hostname file
  // holds it.
  static std::string service_address(const std::string &dir = "hs") {
    std::string name =
        file_bytes(net_->docs.service.data_dir / dir / "hostname");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
      name.pop_back();
    return name;
  }
  // The same without ".onion", as logs and key files name it.
  static std::string bare_address(const std::string &dir) {
    std::string name = service_address(dir);
    return name.ends_with(".onion") ? name.substr(0, name.size() - 6) : "";
  }
  // Waits (bounded) until both services have started uploads and every
  // upload started so far was answered with 200.
  static bool wait_uploaded() {
    const auto done = [] {
      const std::string log = service_info();
      for (const char *dir : {"hs", "locked"}) {
        const std::string address = bare_address(dir);
        if (address.empty() ||
            log.find("Service " + address + " current descriptor") ==
                std::string::npos)
          return false;
      }
      return count_of(log, kServiceUploaded) == count_of(log, kUploadStarted);
    };
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }
  // Gives the client KEY for the locked service and reloads it; waits
  // (bounded) for the reload.
  static bool client_holds(const curve25519_secret_key_t &key) {
    const fs::path dir = net_->docs.client.data_dir / "auth";
    std::ofstream(dir / "locked.auth_private", std::ios::trunc)
        << bare_address("locked") << ":descriptor:x25519:" << key_base32(key.secret_key)
        << "\n";
    const fs::path rc = net_->docs.client.data_dir / "vekrc";
    if (file_bytes(rc).find("ClientOnionAuthDir") == std::string::npos)
      std::ofstream(rc, std::ios::app)
          << "ClientOnionAuthDir " << dir.string() << "\n";
    const int reloads = count_of(client_info(), "Received reload signal");
    net_->client->signal(SIGHUP);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (count_of(client_info(), "Received reload signal") == reloads) {
      if (std::chrono::steady_clock::now() >= end)
        return false;
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }
  // curl of URL through the client, the body into OUT.
  static std::string fetch(const std::string &url, const fs::path &out,
                           int *status) {
    return curl_via(net_->docs.client.port, url, status,
                    "--max-time 40 -o " + out.string());
  }

  struct end_to_end_net {
    temp_dir scratch;
    temp_dir site;
    http_fixture http{site.path(), kSiteLifetimeSeconds};
    scoped_options options;
    dirdocs_testnet docs;
    std::vector<std::unique_ptr<vek_process>> relays;
    std::unique_ptr<vek_process> service;
    std::unique_ptr<vek_process> client;
    std::string file;  // what the fixture serves as "file"
    // The locked service's one client and a key it does not know.
    curve25519_keypair_t admitted{}, stranger{};
    std::string failure;

    std::string start() {
      if (http.port() <= 0)
        return "the HTTP fixture did not start";
      file = random_bytes(100 * 1024);
      site.put("file", file);
      dirdocs_testnet_request req;
      req.dir = fs::path(scratch.path()) / "net";
      req.relays = 7;
      req.exits = 1;
      req.hsdirs = 5;
      req.onion_port = uint16_t(http.port());
      if (std::string err = start_relays(scratch, req, &docs, &relays);
          !err.empty())
        return err;
      if (std::string err = add_locked_service(); !err.empty())
        return err;
      service = start_daemon(docs.service);
      client = start_daemon(docs.client);
      return "";
    }
    // A second service block leading to the same site, with one client
    // file; the client's key directory, empty.
    std::string add_locked_service() {
      if (curve25519_keypair_generate(&admitted, 0) < 0 ||
          curve25519_keypair_generate(&stranger, 0) < 0)
        return "no client keys";
      const fs::path locked = docs.service.data_dir / "locked";
      const fs::path clients = locked / "authorized_clients";
      const fs::path auth = docs.client.data_dir / "auth";
      for (const fs::path &dir : {locked, clients, auth}) {
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
      }
      std::ofstream(clients / "admitted.auth")
          << "descriptor:x25519:" << key_base32(admitted.pubkey.public_key)
          << "\n";
      std::ofstream(docs.service.data_dir / "vekrc", std::ios::app)
          << "HiddenServiceDir " << locked.string() << "\n"
          << "HiddenServicePort 80 127.0.0.1:" << http.port() << "\n";
      return "";
    }
  };
  static end_to_end_net *net_;
};

OnionEndToEnd::end_to_end_net *OnionEndToEnd::net_ = nullptr;

// The tests run in order: the first fetch caches the descriptor.
TEST_F(OnionEndToEnd, CurlFetchesTheServicesFileByteForByte) {
  ASSERT_TRUE(wait_uploaded()) << service_info();
  ASSERT_TRUE(wait_bootstrapped(net_->docs.client, 30s)) << client_info();
  const std::string address = service_address();
  ASSERT_TRUE(address.ends_with(".onion")) << address;
  const fs::path out = fs::path(net_->scratch.path()) / "first";
  int status = -1;
  const std::string said =
      fetch("http://" + address + "/file", out, &status);
  EXPECT_EQ(0, status) << said << "\nclient:\n" << client_info();
  const std::string got = file_bytes(out);
  EXPECT_EQ(net_->file.size(), got.size());
  EXPECT_TRUE(got == net_->file);
}

TEST_F(OnionEndToEnd, ASecondFetchUsesTheCachedDescriptor) {
  const int fetches = count_of(client_info(), kClientFetches);
  ASSERT_GE(fetches, 1) << client_info();
  const fs::path out = fs::path(net_->scratch.path()) / "second";
  int status = -1;
  const std::string said =
      fetch("http://" + service_address() + "/file", out, &status);
  EXPECT_EQ(0, status) << said;
  EXPECT_TRUE(file_bytes(out) == net_->file);
  EXPECT_EQ(fetches, count_of(client_info(), kClientFetches));
}

TEST_F(OnionEndToEnd, AnUnpublishedAddressIsNotFound) {
  dirdocs_hsdesc_params p;
  const dirdocs_hsdesc nobody(p);
  const fs::path out = fs::path(net_->scratch.path()) / "unpublished";
  int status = -1;
  const std::string said =
      fetch("http://" + nobody.onion_address() + ".onion/file", out, &status);
  EXPECT_EQ(97, status) << said;
  EXPECT_NE(std::string::npos, said.find("(240)")) << said;
}

// The client's keys change with each reload: none, a wrong one, the
// right one.
TEST_F(OnionEndToEnd, ALockedServiceAnswersOnlyItsClient) {
  const std::string url = "http://" + service_address("locked") + "/file";
  const fs::path out = fs::path(net_->scratch.path()) / "locked";
  int status = -1;
  std::string said = fetch(url, out, &status);
  EXPECT_EQ(97, status) << said;
  EXPECT_NE(std::string::npos, said.find("(244)")) << said;

  ASSERT_TRUE(client_holds(net_->stranger.seckey)) << client_info();
  said = fetch(url, out, &status);
  EXPECT_EQ(97, status) << said;
  EXPECT_NE(std::string::npos, said.find("(245)")) << said;

  ASSERT_TRUE(client_holds(net_->admitted.seckey)) << client_info();
  said = fetch(url, out, &status);
  EXPECT_EQ(0, status) << said << "\nclient:\n" << client_info();
  EXPECT_TRUE(file_bytes(out) == net_->file);
}

}  // namespace
}  // namespace testnet
