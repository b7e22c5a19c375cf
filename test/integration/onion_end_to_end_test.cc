// A client reaching an onion service end to end on a private network on
// loopback: seven relays, five of them onion-service directories, the
// service (its port 80 leading to an HTTP fixture) and a client whose
// SocksPort reports extended errors. Once the service has an upload
// answered, curl through the client fetches a file from the service byte
// for byte; a second fetch reuses the cached descriptor; an address nobody
// published ends in the "descriptor not found" SOCKS reply. Every wait is
// bounded; no process reaches outside 127.0.0.1.
#include <string>
#include <vector>

#include "integration/testnet_fixture.h"
#include "lib/crypt_ops/crypto_init.h"
#include "support/count_of.h"
#include "support/dirdocs/dirdocs_hsdesc.h"

namespace testnet {
namespace {

constexpr char kServiceUploaded[] =
    "Uploading hidden service descriptor: finished with status 200";
constexpr char kClientFetches[] = "Descriptor fetch request for service";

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
  // The service's address, as its hostname file holds it.
  static std::string service_address() {
    std::string name =
        file_bytes(net_->docs.service.data_dir / "hs" / "hostname");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
      name.pop_back();
    return name;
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
      service = start_daemon(docs.service);
      client = start_daemon(docs.client);
      return "";
    }
  };
  static end_to_end_net *net_;
};

OnionEndToEnd::end_to_end_net *OnionEndToEnd::net_ = nullptr;

// Waits (bounded) until READ() holds WHAT.
template <typename Read>
bool wait_for_text(Read read, const std::string &what,
                   std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (read().find(what) != std::string::npos)
      return true;
    std::this_thread::sleep_for(250ms);
  }
  return read().find(what) != std::string::npos;
}

// The tests run in order: the first fetch caches the descriptor.
TEST_F(OnionEndToEnd, CurlFetchesTheServicesFileByteForByte) {
  ASSERT_TRUE(wait_for_text(service_info, kServiceUploaded, 60s))
      << service_info();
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

}  // namespace
}  // namespace testnet
