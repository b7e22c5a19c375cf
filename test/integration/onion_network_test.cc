// Onion services on a private network on loopback: three relays, the first
// an onion-service directory. The probe uploads a descriptor to it over
// two hops and fetches it back byte for byte, each request on a circuit
// of its own; a second upload of the same revision is refused; one-hop
// requests are refused; a client configuration with two credential files
// for one service does not verify. Every wait is bounded; no process
// reaches outside 127.0.0.1.
#include <string>
#include <vector>

#include "integration/testnet_fixture.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_hsdesc.h"

namespace testnet {
namespace {

class OnionNetwork : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new onion_net;
    dirdocs_testnet_request req;
    req.dir = fs::path(net_->scratch.path()) / "net";
    req.relays = 3;
    req.exits = 1;
    req.hsdirs = 1;
    net_->failure =
        start_relays(net_->scratch, req, &net_->docs, &net_->relays);
  }
  static void TearDownTestSuite() {
    stop_cleanly(net_->relays);
    delete net_;
  }
  void SetUp() override {
    ASSERT_EQ("", net_->failure);
    // Descriptors made here are certified from now on.
    update_approx_time(time(nullptr));
  }

  // The HTTP answer to REQUEST sent on a BEGIN_DIR stream at the onion-
  // service directory, over HOPS hops (2: through relay2), on a circuit of
  // its own.
  static std::string ask_hsdir(const std::string &name,
                               const std::string &request, int hops,
                               bool again = false,
                               std::string *log_out = nullptr) {
    int status = 0;
    std::string log;
    const std::string got = begin_dir_request(
        net_->scratch, name, request, net_->docs.relays[0],
        hops == 2 ? &net_->docs.relays[1] : nullptr, again, &log, &status);
    if (log_out)
      *log_out = log;
    else
      EXPECT_EQ(0, status) << log;
    return got;
  }

  static std::string post(const std::string &desc) {
    return "POST /vek/hs/3/publish HTTP/1.0\r\nContent-Length: " +
           std::to_string(desc.size()) + "\r\n\r\n" + desc;
  }
  static std::string get(const dirdocs_hsdesc &desc) {
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &desc.blinded.pubkey);
    return std::string("GET /vek/hs/3/") + b64 + " HTTP/1.0\r\n\r\n";
  }
  // The body of an HTTP answer.
  static std::string body_of(const std::string &answer) {
    const size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }

  struct onion_net {
    temp_dir scratch;
    scoped_options options;
    dirdocs_testnet docs;
    std::vector<std::unique_ptr<vek_process>> relays;
    std::string failure;
  };
  static onion_net *net_;
};

OnionNetwork::onion_net *OnionNetwork::net_ = nullptr;

TEST_F(OnionNetwork, DescriptorIsStoredAndServedOverAnonymousCircuits) {
  dirdocs_hsdesc_params p;
  p.n_intro_points = 3;
  p.revision = 7;
  dirdocs_hsdesc desc(p);
  const std::string text = desc.encode();

  const std::string stored = ask_hsdir("post", post(text), 2);
  EXPECT_EQ(0u, stored.find("HTTP/1.0 200 HS descriptor stored "
                            "successfully.\r\n"))
      << stored;
  const std::string fetched = ask_hsdir("get", get(desc), 2);
  EXPECT_EQ(0u, fetched.find("HTTP/1.0 200 OK\r\n")) << fetched;
  EXPECT_EQ(text, body_of(fetched));
  const std::string again = ask_hsdir("post-again", post(text), 2);
  EXPECT_EQ(0u, again.find("HTTP/1.0 400 Invalid HS descriptor. Rejected."))
      << again;
  const std::string garbage = ask_hsdir("post-garbage", post("hello\n"), 2);
  EXPECT_EQ(0u, garbage.find("HTTP/1.0 400 ")) << garbage;

  // Unknown blinded keys are not found.
  dirdocs_hsdesc other(p);
  const std::string missing = ask_hsdir("get-missing", get(other), 2);
  EXPECT_EQ(0u, missing.find("HTTP/1.0 404 Not found")) << missing;
}

// A second request on a circuit that carried one is not answered: the
// directory closes the circuit.
TEST_F(OnionNetwork, SecondRequestOnACircuitIsClosedUnanswered) {
  dirdocs_hsdesc_params p;
  dirdocs_hsdesc desc(p);
  const std::string text = desc.encode();
  std::string log;
  const std::string got =
      ask_hsdir("post-twice", post(text), 2, /*again=*/true, &log);
  EXPECT_NE(std::string::npos, log.find("again")) << log;
  EXPECT_NE(std::string::npos, log.find("destroyed")) << log;
  // One answer only, to the first request.
  EXPECT_EQ(0u, got.find("HTTP/1.0 200 HS descriptor stored successfully."))
      << got;
  EXPECT_EQ(std::string::npos, got.find("HTTP/1.0", 1)) << got;
}

TEST_F(OnionNetwork, OneHopRequestsAreRefused) {
  dirdocs_hsdesc_params p;
  dirdocs_hsdesc desc(p);
  const std::string got = ask_hsdir("get-one-hop", get(desc), 1);
  EXPECT_EQ(0u, got.find("HTTP/1.0 503 Rejecting single hop HS v3 "
                         "descriptor request"))
      << got;
  const std::string posted = ask_hsdir("post-one-hop", post(desc.encode()), 1);
  EXPECT_EQ(0u,
            posted.find("HTTP/1.0 503 Rejecting single hop HS descriptor post"))
      << posted;
}

TEST_F(OnionNetwork, TwoCredentialFilesForOneServiceDoNotVerify) {
  dirdocs_hsdesc_params p;
  dirdocs_hsdesc desc(p);
  const fs::path dir = fs::path(net_->scratch.path()) / "verify";
  const fs::path auth = dir / "auth";
  fs::create_directories(auth);
  fs::permissions(dir, fs::perms::owner_all);
  fs::permissions(auth, fs::perms::owner_all);
  const std::string line = desc.onion_address() +
                           ":descriptor:x25519:"
                           "gbqwk3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2a\n";
  std::ofstream(auth / "a.auth_private") << line;
  const std::string rc = "DataDirectory " + (dir / "data").string() + "\n" +
                         net_->docs.dir_authority_line +
                         "SocksPort 0\nClientOnionAuthDir " + auth.string() +
                         "\n";
  std::ofstream(dir / "vekrc") << rc;
  {
    vek_process check(dir, {"-f", (dir / "vekrc").string(), "--verify-config"},
                      "verify-one.log");
    EXPECT_EQ(0, check.wait_exit(30s)) << check.log();
  }
  std::ofstream(auth / "b.auth_private") << line;
  vek_process check(dir, {"-f", (dir / "vekrc").string(), "--verify-config"},
                    "verify-two.log");
  EXPECT_NE(0, check.wait_exit(30s)) << check.log();
  EXPECT_NE(std::string::npos,
            check.log().find("Duplicate authorization for the same hidden "
                             "service address"))
      << check.log();
}

}  // namespace
}  // namespace testnet
