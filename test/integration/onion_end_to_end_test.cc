// A client reaching an onion service end to end on a private network on
// loopback: seven relays, five of them onion-service directories, the
// service (its port 80 leading to an HTTP fixture) and a client whose
// SocksPort reports extended errors. Once the service has an upload
// answered, curl through the client fetches a file from the service byte
// for byte; a second fetch reuses the cached descriptor; an address nobody
// published ends in the "descriptor not found" SOCKS reply. A second
// service of the same daemon admits one client: without a key, and with a
// wrong one, curl gets the matching SOCKS replies; with the right one, the
// file. Controllers on both control ports: a service added on the
// service's port is reached with curl, fetched again with HSFETCH (its
// descriptor events on the client's port), kept from other connections
// and removed with the connection that added it unless detached; the
// client's authorization commands answer as a table. Every wait is
// bounded; no process reaches outside 127.0.0.1.
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "integration/testnet_fixture.h"
#include "lib/crypt_ops/crypto_curve25519.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/encoding/binascii.h"
#include "support/control_client.h"
#include "support/count_of.h"
#include "support/dirdocs/dirdocs_hsdesc.h"
#include "support/wait_until.h"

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
    // No warning came back over the whole run.
    for (const dirdocs_testnet::process &r : net_->docs.relays)
      EXPECT_EQ("", repeated_warnings(r));
    for (const dirdocs_testnet::process *p :
         {&net_->docs.service, &net_->docs.client})
      EXPECT_EQ("", repeated_warnings(*p));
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
  static testing::AssertionResult wait_uploaded() {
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
    return wait_until("the services' descriptor uploads", done, 60s, 250ms);
  }
  // Gives the client KEY for the locked service and reloads it; waits
  // (bounded) for the reload.
  static testing::AssertionResult client_holds(
      const curve25519_secret_key_t &key) {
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
    return wait_until(
        "the client's reload",
        [&] {
          return count_of(client_info(), "Received reload signal") != reloads;
        },
        30s, 100ms);
  }
  // curl of URL through the client, the body into OUT.
  static std::string fetch(const std::string &url, const fs::path &out,
                           int *status) {
    return curl_via(net_->docs.client.port, url, status,
                    "--max-time 40 -o " + out.string());
  }

  // The control port of P from its port file; 0 when it does not show
  // up in time.
  static int control_port(const dirdocs_testnet::process &p) {
    return control_client::port_from_file(
        (p.data_dir / "control_port").string());
  }
  // The Port argument of ADD_ONION leading to the HTTP fixture.
  static std::string site_port() {
    return "Port=80,127.0.0.1:" + std::to_string(net_->http.port());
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
    // The service a controller added, its address (without ".onion") and
    // key, and the connection that owns it.
    std::string added, added_key;
    std::unique_ptr<control_client> owner;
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
      // Every relay builds circuits of its own, the exits too: each needs
      // an exit other than itself.
      req.exits = 2;
      req.hsdirs = 5;
      req.onion_port = uint16_t(http.port());
      if (std::string err = start_relays(scratch, req, &docs, &relays);
          !err.empty())
        return err;
      if (std::string err = add_locked_service(); !err.empty())
        return err;
      for (const dirdocs_testnet::process *p : {&docs.service, &docs.client})
        std::ofstream(p->data_dir / "vekrc", std::ios::app)
            << "ControlPort auto\nControlPortWriteToFile "
            << (p->data_dir / "control_port").string() << "\n";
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

using message = control_client::message;

std::string text_of(const std::vector<message> &messages) {
  std::string out;
  for (const message &m : messages)
    for (const std::string &line : m)
      out += line + "\n";
  return out;
}

// True once every descriptor upload of ADDRESS started so far was
// answered with success, for both of its descriptors.
bool every_upload_answered(const std::vector<message> &events,
                  const std::string &address) {
  const std::regex upload("650 HS_DESC UPLOAD " + address +
                          " UNKNOWN \\S+ (\\S+) HSDIR_INDEX=[0-9A-F]{64}");
  const std::string uploaded = "650 HS_DESC UPLOADED " + address + " UNKNOWN ";
  std::set<std::string> descriptors;
  size_t started = 0, answered = 0;
  for (const message &m : events) {
    std::smatch found;
    if (std::regex_match(m[0], found, upload)) {
      descriptors.insert(found[1]);
      ++started;
    } else if (m[0].starts_with(uploaded)) {
      ++answered;
    }
  }
  return descriptors.size() >= 2 && started == answered;
}

// The tests below run in order on the service added first.
TEST_F(OnionEndToEnd, AServiceAddedByAControllerIsReachedWithCurl) {
  const int port = control_port(net_->docs.service);
  ASSERT_GT(port, 0) << service_info();
  net_->owner = std::make_unique<control_client>(port);
  control_client &owner = *net_->owner;
  ASSERT_TRUE(owner.ok());
  ASSERT_EQ(message{"250 OK"}, owner.command("SETEVENTS HS_DESC"));
  const message added = owner.command("ADD_ONION NEW:BEST " + site_port());
  ASSERT_EQ(3u, added.size()) << text_of({added});
  std::smatch m;
  ASSERT_TRUE(std::regex_match(added[0], m,
                               std::regex("250-ServiceID=([a-z2-7]{56})")))
      << added[0];
  net_->added = m[1];
  ASSERT_TRUE(std::regex_match(
      added[1], m,
      std::regex("250-PrivateKey=ED25519-V3:([A-Za-z0-9+/]{86}==)")))
      << added[1];
  net_->added_key = m[1];
  EXPECT_EQ("250 OK", added[2]);

  {
    control_client other(port);
    const message discarded = other.command(
        "ADD_ONION NEW:ED25519-V3 Flags=DiscardPK " + site_port());
    ASSERT_EQ(2u, discarded.size()) << text_of({discarded});
    EXPECT_TRUE(std::regex_match(discarded[0],
                                 std::regex("250-ServiceID=[a-z2-7]{56}")))
        << discarded[0];
    EXPECT_EQ("250 OK", discarded[1]);
  }

  ASSERT_TRUE(owner.wait_events(
      [](const std::vector<message> &events) {
        return every_upload_answered(events, net_->added);
      },
      60s))
      << text_of(owner.events());
  ASSERT_TRUE(wait_bootstrapped(net_->docs.client, 30s)) << client_info();
  const fs::path out = fs::path(net_->scratch.path()) / "added";
  int status = -1;
  const std::string said =
      fetch("http://" + net_->added + ".onion/file", out, &status);
  EXPECT_EQ(0, status) << said << "\nclient:\n" << client_info();
  EXPECT_TRUE(file_bytes(out) == net_->file);
}

TEST_F(OnionEndToEnd, HsfetchReportsTheFetchAsEvents) {
  ASSERT_FALSE(net_->added.empty());
  const std::string &address = net_->added;
  control_client c(control_port(net_->docs.client));
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(message{"250 OK"}, c.command("SETEVENTS HS_DESC HS_DESC_CONTENT"));
  ASSERT_EQ(message{"250 OK"}, c.command("HSFETCH " + address));
  const size_t before_reply = c.events_before_reply();
  const std::string content_head = "650+HS_DESC_CONTENT " + address + " ";
  ASSERT_TRUE(c.wait_events(
      [&](const std::vector<message> &events) {
        for (const message &e : events)
          if (e[0].starts_with(content_head))
            return true;
        return false;
      },
      30s))
      << text_of(c.events());

  // Which directory was asked for which descriptor, as each event says.
  const std::string dir = "(\\$[0-9A-F]{40}[~=][A-Za-z0-9]+)";
  const std::string id = "([A-Za-z0-9+/]{43})";
  const std::regex requested("650 HS_DESC REQUESTED " + address + " NO_AUTH " +
                             dir + " " + id + " HSDIR_INDEX=[0-9A-F]{64}");
  const std::regex received("650 HS_DESC RECEIVED " + address + " NO_AUTH " +
                            dir + " " + id);
  const std::regex content("650\\+HS_DESC_CONTENT " + address + " " + id +
                           " " + dir);
  std::set<std::pair<std::string, std::string>> asked;
  int got = 0, contents = 0;
  for (const message &e : c.events()) {
    SCOPED_TRACE(text_of({e}));
    std::smatch m;
    if (e[0].find(address) == std::string::npos) {
      continue;  // the client's own fetches of other services
    }
    // The reply comes first, then what the fetch does.
    EXPECT_GE(size_t(&e - c.events().data()), before_reply);
    if (std::regex_match(e[0], m, requested)) {
      asked.insert({m[1], m[2]});
    } else if (std::regex_match(e[0], m, received)) {
      EXPECT_TRUE(asked.contains({m[1], m[2]}));
      ++got;
    } else if (std::regex_match(e[0], m, content)) {
      EXPECT_TRUE(asked.contains({m[2], m[1]}));
      ASSERT_GE(e.size(), 4u);
      EXPECT_TRUE(e[1].starts_with("hs-descriptor 3"));
      EXPECT_EQ(".", e[e.size() - 2]);
      EXPECT_EQ("650 OK", e.back());
      ++contents;
    } else {
      ADD_FAILURE() << "an event of another shape";
    }
  }
  EXPECT_EQ(1, got) << text_of(c.events());
  EXPECT_EQ(1, contents) << text_of(c.events());
}

TEST_F(OnionEndToEnd, OnlyItsOwnerSeesAndDeletesTheAddedService) {
  ASSERT_TRUE(net_->owner && net_->owner->ok());
  const std::string &address = net_->added;
  control_client other(control_port(net_->docs.service));
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(message{"552 Unknown Onion Service id"},
            other.command("DEL_ONION " + address));
  EXPECT_EQ((message{"250-onions/current=", "250 OK"}),
            other.command("GETINFO onions/current"));
  EXPECT_EQ((message{"250-onions/current=" + address, "250 OK"}),
            net_->owner->command("GETINFO onions/current"));
}

TEST_F(OnionEndToEnd, ClosingTheOwnerRemovesTheAddedService) {
  ASSERT_TRUE(net_->owner);
  const std::string &address = net_->added;
  net_->owner.reset();
  control_client fresh(control_port(net_->docs.service));
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((message{"250-onions/current=", "250 OK"}),
            fresh.command("GETINFO onions/current"));
  EXPECT_EQ((message{"250-onions/detached=", "250 OK"}),
            fresh.command("GETINFO onions/detached"));
  // Its key adds the same service again only once the old one is gone
  // (the close may take a moment to be noticed).
  const std::string add_again =
      "ADD_ONION ED25519-V3:" + net_->added_key + " " + site_port();
  message again;
  EXPECT_TRUE(wait_until(
      "the old service's removal",
      [&] {
        again = fresh.command(add_again);
        return again != message{"550 Onion address collision"};
      },
      30s, 200ms));
  EXPECT_EQ((message{"250-ServiceID=" + address, "250 OK"}), again);
  EXPECT_EQ(message{"250 OK"}, fresh.command("DEL_ONION " + address));
}

TEST_F(OnionEndToEnd, ADetachedServiceOutlivesItsConnection) {
  const int port = control_port(net_->docs.service);
  std::string address, key;
  {
    control_client adder(port);
    const message added =
        adder.command("ADD_ONION NEW:BEST Flags=Detach " + site_port());
    std::smatch m;
    ASSERT_EQ(3u, added.size()) << text_of({added});
    ASSERT_TRUE(std::regex_match(added[0], m,
                                 std::regex("250-ServiceID=([a-z2-7]{56})")))
        << added[0];
    address = m[1];
    ASSERT_TRUE(added[1].starts_with("250-PrivateKey=")) << added[1];
    key = added[1].substr(15);
    EXPECT_EQ((message{"250-onions/current=", "250 OK"}),
              adder.command("GETINFO onions/current"));
  }
  control_client other(port);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((message{"250-onions/detached=" + address, "250 OK"}),
            other.command("GETINFO onions/detached"));
  // Still running: its key cannot add it again.
  const std::string add_again = "ADD_ONION " + key + " " + site_port();
  EXPECT_EQ(message{"550 Onion address collision"}, other.command(add_again));
  EXPECT_EQ(message{"250 OK"}, other.command("DEL_ONION " + address));
  EXPECT_EQ((message{"250-onions/detached=", "250 OK"}),
            other.command("GETINFO onions/detached"));
  EXPECT_EQ((message{"250-ServiceID=" + address, "250 OK"}),
            other.command(add_again));
}

// After the locked service's test: the client has a key directory, so
// permanent credentials can be stored.
TEST_F(OnionEndToEnd, ClientAuthorizationCommandsAnswerInTurn) {
  control_client c(control_port(net_->docs.client));
  ASSERT_TRUE(c.ok());
  dirdocs_hsdesc_params p;
  const std::string address = dirdocs_hsdesc(p).onion_address();
  const auto base64_of = [](const std::string &bytes) {
    char out[64];
    EXPECT_EQ(44,
              base64_encode(out, sizeof(out), bytes.data(), bytes.size(), 0));
    return std::string(out);
  };
  const std::string key = base64_of(random_bytes(32));
  const std::string other_key = base64_of(random_bytes(32));
  const std::string zero_key = base64_of(std::string(32, '\0'));
  const std::string view = "250-ONION_CLIENT_AUTH_VIEW " + address;
  const std::string add = "ONION_CLIENT_AUTH_ADD " + address + " ";
  // Where the client keeps a permanent key for ADDRESS.
  const fs::path file =
      net_->docs.client.data_dir / "auth" / (address + ".auth_private");
  struct step {
    const char *name;
    std::string command;
    message reply;
    bool stored;  // whether FILE exists afterwards
  };
  const step steps[] = {
      {"nothing is held at first", "ONION_CLIENT_AUTH_VIEW " + address,
       {view, "250 OK"}, false},
      {"a named key is added", add + "x25519:" + key + " ClientName=alice",
       {"250 OK"}, false},
      {"the view shows it", "ONION_CLIENT_AUTH_VIEW " + address,
       {view, "250-CLIENT " + address + " x25519:" + key + " ClientName=alice",
        "250 OK"},
       false},
      {"a permanent key replaces it",
       add + "x25519:" + other_key + " Flags=Permanent",
       {"251 Client for onion existed and replaced"}, true},
      {"the view shows the permanent key", "ONION_CLIENT_AUTH_VIEW " + address,
       {view,
        "250-CLIENT " + address + " x25519:" + other_key + " Flags=Permanent",
        "250 OK"},
       true},
      {"a name too long",
       add + "x25519:" + key + " ClientName=" + std::string(17, 'n'),
       {"512 ClientName longer than 16 chars"}, true},
      {"an all-zero key", add + "x25519:" + zero_key,
       {"553 Invalid private key \"" + zero_key + "\""}, true},
      {"another key type", add + "ed25519:" + key,
       {"552 Unrecognized key type \"ed25519\""}, true},
      {"a bad address", "ONION_CLIENT_AUTH_ADD nowhere x25519:" + key,
       {"512 Invalid v3 address \"nowhere\""}, true},
      {"the failed adds changed nothing", "ONION_CLIENT_AUTH_VIEW " + address,
       {view,
        "250-CLIENT " + address + " x25519:" + other_key + " Flags=Permanent",
        "250 OK"},
       true},
      {"removing it", "ONION_CLIENT_AUTH_REMOVE " + address, {"250 OK"},
       false},
      {"removing it again", "ONION_CLIENT_AUTH_REMOVE " + address,
       {"251 No credentials for \"" + address + "\""}, false},
      {"nothing is held at last", "ONION_CLIENT_AUTH_VIEW " + address,
       {view, "250 OK"}, false},
  };
  for (const step &s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.reply, c.command(s.command));
    EXPECT_EQ(s.stored, fs::exists(file));
  }
}

}  // namespace
}  // namespace testnet
