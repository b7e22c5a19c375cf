// A hosted onion service on a private network on loopback: seven relays,
// five of them onion-service directories, and the service. It establishes
// three introduction points per descriptor, uploads both descriptors to
// every responsible directory, and a probe fetches the current one over
// two hops and decodes it. A reload adding a client file uploads again,
// locked to clients; a reload changing a port launches no introduction
// circuit. Every wait is bounded; no process reaches outside 127.0.0.1.
#include <regex>
#include <string>
#include <vector>

#include "feature/hs/hs_common.h"
#include "feature/hs/hs_descriptor.h"
#include "integration/testnet_fixture.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "lib/log/log.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "support/control_client.h"
#include "support/wait_until.h"

namespace testnet {
namespace {

constexpr char kEstablished[] =
    "Successfully received an INTRO_ESTABLISHED cell";
constexpr char kUploaded[] =
    "Uploading hidden service descriptor: finished with status 200";
constexpr char kLaunch[] = "Launching a circuit to intro point";
constexpr char kReloaded[] = "Received reload signal";

int count_of(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + 1))
    ++n;
  return n;
}

// One upload as the service logs it.
struct upload_line {
  std::string kind;  // "current" or "next"
  uint64_t revision;
  std::string blinded_hex;
};
std::vector<upload_line> uploads_in(const std::string &log) {
  static const std::regex line(
      "(current|next) descriptor of revision ([0-9]+) initiated upload "
      "request to .* with index [0-9A-F]+ \\(([0-9A-F]{64})\\)");
  std::vector<upload_line> out;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
       it != std::sregex_iterator(); ++it)
    out.push_back({(*it)[1], std::stoull((*it)[2]), (*it)[3]});
  return out;
}

class OnionService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    net_ = new service_net;
    // Decoding a descriptor here may log why it stays locked.
    init_logging(1);
    ASSERT_EQ(0, crypto_early_init());
    dirdocs_testnet_request req;
    req.dir = fs::path(net_->scratch.path()) / "net";
    req.relays = 7;
    req.exits = 1;
    req.hsdirs = 5;
    net_->failure =
        start_relays(net_->scratch, req, &net_->docs, &net_->relays);
    if (!net_->failure.empty())
      return;
    // The client of the network hosts the service.
    const dirdocs_testnet::process &host = net_->docs.client;
    net_->service_dir = host.data_dir / "service";
    std::ofstream(host.data_dir / "vekrc", std::ios::app)
        << "HiddenServiceDir " << net_->service_dir.string() << "\n"
        << "HiddenServicePort 80 127.0.0.1:1\n"
        << "ControlPort auto\nControlPortWriteToFile "
        << (host.data_dir / "control_port").string() << "\n";
    net_->service = start_daemon(host);
  }
  static void TearDownTestSuite() {
    // The service goes first, with its circuits open.
    std::vector<std::unique_ptr<vek_process>> service;
    if (net_->service)
      service.push_back(std::move(net_->service));
    stop_cleanly(service);
    stop_cleanly(net_->relays);
    delete net_;
  }
  void SetUp() override {
    ASSERT_EQ("", net_->failure);
    update_approx_time(time(nullptr));
  }

  static std::string info_log() {
    return file_bytes(net_->docs.client.data_dir / "info.log");
  }
  // Waits (bounded) until PRED(info log) holds.
  template <typename Pred>
  static testing::AssertionResult wait_info(Pred pred,
                                            std::chrono::seconds limit) {
    return wait_until(
        "the awaited info log lines", [&] { return pred(info_log()); },
        limit, 250ms);
  }
  // Every upload started so far was answered with 200, both descriptors
  // went out, and at least MIN uploads were answered.
  static bool all_uploaded(const std::string &log, int min) {
    const int answered = count_of(log, kUploaded);
    std::vector<upload_line> ups = uploads_in(log);
    bool current = false, next = false;
    for (const upload_line &u : ups) {
      current |= u.kind == "current";
      next |= u.kind == "next";
    }
    return current && next && answered >= min &&
           answered == int(ups.size());
  }

  static ed25519_public_key_t identity_key() {
    const std::string file = file_bytes(net_->service_dir /
                                        "hs_ed25519_public_key");
    ed25519_public_key_t pk{};
    if (file.size() == 64)
      memcpy(pk.pubkey, file.data() + 32, 32);
    return pk;
  }
  // The latest current descriptor as a directory serves it: the decode
  // status without client key; *POINTS gets its introduction points.
  static hs_desc_decode_status_t fetch_current(const std::string &name,
                                               int *points) {
    const std::vector<upload_line> ups = uploads_in(info_log());
    std::string hex;
    for (const upload_line &u : ups) {
      if (u.kind == "current")
        hex = u.blinded_hex;
    }
    EXPECT_FALSE(hex.empty());
    ed25519_public_key_t blinded{};
    base16_decode(reinterpret_cast<char *>(blinded.pubkey), 32, hex.data(),
                  hex.size());
    char b64[ED25519_BASE64_LEN + 1];
    ed25519_public_to_base64(b64, &blinded);
    const std::string request =
        std::string("GET /vek/hs/3/") + b64 + " HTTP/1.0\r\n\r\n";
    const ed25519_public_key_t identity = identity_key();
    hs_subcredential_t subcred;
    hs_get_subcredential(&identity, &blinded, &subcred);
    // The middle relay is no directory.
    const dirdocs_testnet::process &middle = net_->docs.relays[5];
    for (int i = 0; i < 5; ++i) {
      std::string log;
      int status = 0;
      const std::string answer = begin_dir_request(
          net_->scratch, name + std::to_string(i), request,
          net_->docs.relays[size_t(i)], &middle, false, &log, &status);
      if (answer.find("HTTP/1.0 200 OK\r\n") != 0)
        continue;
      const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
      hs_descriptor_t *desc = nullptr;
      const hs_desc_decode_status_t st =
          hs_desc_decode_descriptor(body.c_str(), &subcred, nullptr, &desc);
      *points = desc ? smartlist_len(desc->encrypted_data.intro_points) : 0;
      hs_descriptor_free(desc);
      return st;
    }
    ADD_FAILURE() << "no directory serves the descriptor";
    return HS_DESC_DECODE_GENERIC_ERROR;
  }
  static void reload_with(const std::string &from, const std::string &to) {
    const fs::path rc = net_->docs.client.data_dir / "vekrc";
    std::string text = file_bytes(rc);
    const size_t at = text.find(from);
    ASSERT_NE(std::string::npos, at);
    text.replace(at, from.size(), to);
    std::ofstream(rc, std::ios::trunc) << text;
    net_->service->signal(SIGHUP);
  }

  struct service_net {
    temp_dir scratch;
    scoped_options options;
    dirdocs_testnet docs;
    std::vector<std::unique_ptr<vek_process>> relays;
    std::unique_ptr<vek_process> service;
    fs::path service_dir;
    std::string failure;
  };
  static service_net *net_;
};

OnionService::service_net *OnionService::net_ = nullptr;

// The tests run in order on one service: published, then reloaded.
TEST_F(OnionService, PublishesBothDescriptorsWithThreePoints) {
  ASSERT_TRUE(wait_info([](const std::string &l) { return all_uploaded(l, 2); },
                        60s))
      << info_log();
  const std::string log = info_log();
  EXPECT_GE(count_of(log, kEstablished), 6);
  EXPECT_EQ(std::string::npos, log.find("http status 400"));
  EXPECT_NE(std::string::npos, log.find("current descriptor for service"));
  EXPECT_NE(std::string::npos, log.find("with 3/3 introduction points."));
  int points = 0;
  EXPECT_EQ(HS_DESC_DECODE_OK, fetch_current("get-open", &points));
  EXPECT_EQ(3, points);
}

TEST_F(OnionService, APortChangeLaunchesNoIntroCircuit) {
  control_client ctl(control_client::port_from_file(
      (net_->docs.client.data_dir / "control_port").string()));
  ASSERT_EQ(control_client::message{"250 OK"}, ctl.command("SETEVENTS BW"));
  const int launched = count_of(info_log(), kLaunch);
  const int reloads = count_of(info_log(), kReloaded);
  reload_with("HiddenServicePort 80 127.0.0.1:1",
              "HiddenServicePort 8080 127.0.0.1:1");
  ASSERT_TRUE(wait_info(
      [&](const std::string &l) { return count_of(l, kReloaded) > reloads; },
      20s));
  // Steps run every second, as the bandwidth events do: a few of them
  // would have launched by the fifth event after the reload.
  const size_t seconds = ctl.events().size();
  ASSERT_TRUE(ctl.wait_events(
      [&](const std::vector<control_client::message> &events) {
        return events.size() >= seconds + 5;
      },
      60s));
  EXPECT_EQ(launched, count_of(info_log(), kLaunch));
}

TEST_F(OnionService, ANewClientFileUploadsALockedDescriptorAgain) {
  std::vector<upload_line> before = uploads_in(info_log());
  ASSERT_FALSE(before.empty());
  uint64_t last_current = 0;
  for (const upload_line &u : before) {
    if (u.kind == "current")
      last_current = u.revision;
  }
  const int answered = count_of(info_log(), kUploaded);
  const fs::path clients = net_->service_dir / "authorized_clients";
  std::ofstream(clients / "a.auth")
      << "descriptor:x25519:"
         "gbqwk3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2ge3lcmn2a\n";
  net_->service->signal(SIGHUP);
  ASSERT_TRUE(wait_info(
      [&](const std::string &l) {
        return count_of(l, kUploaded) >= answered + 2 &&
               all_uploaded(l, answered + 2);
      },
      60s))
      << info_log();
  uint64_t now_current = 0;
  for (const upload_line &u : uploads_in(info_log())) {
    if (u.kind == "current")
      now_current = u.revision;
  }
  EXPECT_GT(now_current, last_current);
  int points = 0;
  EXPECT_EQ(HS_DESC_DECODE_NEED_CLIENT_AUTH,
            fetch_current("get-locked", &points));
}

}  // namespace
}  // namespace testnet
