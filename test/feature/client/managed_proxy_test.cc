// Managed transport proxies without a child process: the line protocol
// fed line by line to a proxy put in its launched state, the environment
// a proxy would start with, the reload rules, and what a bridge publishes
// of its server transports.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/statefile.h"
#include "feature/client/managed_proxy.h"
#include "feature/client/transports.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/malloc/malloc.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/own_descriptor_env.h"
#include "support/relay_keys_env.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace {

constexpr int DESTROYED = -1;

// The proxy list's only proxy, or null.
managed_proxy_t *only_proxy() {
  smartlist_t *list = managed_proxy_list_get();
  if (!list || smartlist_len(list) != 1)
    return nullptr;
  return static_cast<managed_proxy_t *>(smartlist_get(list, 0));
}

int proxy_count() {
  smartlist_t *list = managed_proxy_list_get();
  return list ? smartlist_len(list) : 0;
}

// Registers a proxy for NAMES run as PROGRAM (not started).
void kickstart(bool server, const std::vector<std::string> &names,
               const char *program = "/usr/lib/plain-pt") {
  smartlist_t *list = smartlist_new();
  for (const std::string &n : names)
    smartlist_add_strdup(list, n.c_str());
  auto **argv = static_cast<char **>(vek_calloc(2, sizeof(char *)));
  argv[0] = vek_strdup(program);
  pt_kickstart_proxy(list, argv, server);
  smartlist_free_all(list);
}

// A proxy for NAMES whose child is running and has said nothing yet.
managed_proxy_t *launched(bool server, const std::vector<std::string> &names) {
  kickstart(server, names);
  managed_proxy_t *mp = only_proxy();
  managed_proxy_set_state(mp, PT_PROTO_WAITING);
  managed_proxy_set_state(mp, PT_PROTO_LAUNCHED);
  return mp;
}

// The environment of MP as a map.
std::map<std::string, std::string> environment_of(const managed_proxy_t *mp) {
  smartlist_t *env = create_managed_proxy_environment(mp);
  std::map<std::string, std::string> out;
  for (int i = 0; i < smartlist_len(env); ++i) {
    const std::string entry = static_cast<const char *>(smartlist_get(env, i));
    const size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  smartlist_free_all(env);
  return out;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ManagedProxyTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(0, or_state_load()); }
  void TearDown() override {
    pt_free_all();
    or_state_free_all();
  }
  // Sends LINES to MP, checking the proxy counter after each one.
  void feed(managed_proxy_t *mp, const std::vector<std::string> &lines) {
    for (const std::string &line : lines) {
      SCOPED_TRACE(line);
      ASSERT_NE(nullptr, only_proxy()) << "destroyed before this line";
      handle_proxy_line(line.c_str(), mp);
      managed_proxy_assert_counter_ok();
    }
  }
  void use_socks5_proxy(const char *user = nullptr, const char *pass = nullptr) {
    or_options_t *o = options.get();
    o->Socks5Proxy = vek_strdup("127.0.0.1:1080");
    vek_addr_parse(&o->Socks5ProxyAddr_, "127.0.0.1");
    o->Socks5ProxyPort_ = 1080;
    if (user) {
      o->Socks5ProxyUsername = vek_strdup(user);
      o->Socks5ProxyPassword = vek_strdup(pass);
    }
  }

  temp_dir dir;
  scoped_options options{dir.path().c_str()};
  log_capture logs;
};

TEST_F(ManagedProxyTest, LineProtocol) {
  struct row_t {
    const char *name;
    bool server;
    bool upstream_proxy;  // Socks5Proxy is set
    std::vector<std::string> lines;
    int state;            // afterwards, or DESTROYED
    const char *log;      // expected in the log
    const char *registered;  // a client transport now registered, or null
  };
  const row_t rows[] = {
      {"client configured", false, false,
       {"VERSION 1", "CMETHOD plain socks5 127.0.0.1:5555", "CMETHODS DONE"},
       PT_PROTO_COMPLETED, "Successfully registered transport plain",
       "plain"},
      {"version 2 refused", false, false, {"VERSION 2"}, DESTROYED,
       "We only support version '1'", nullptr},
      {"malformed version", false, false, {"VERSION"}, DESTROYED,
       "Managed proxy sent us malformed VERSION line.", nullptr},
      {"method error keeps the proxy", false, false,
       {"VERSION 1", "CMETHOD-ERROR plain it broke"},
       PT_PROTO_ACCEPTING_METHODS,
       "Client managed proxy encountered a method error. (plain it broke)",
       nullptr},
      {"method error without message", false, false,
       {"VERSION 1", "CMETHOD-ERROR"}, PT_PROTO_ACCEPTING_METHODS,
       "Managed proxy sent us an CMETHOD-ERROR without an error message.",
       nullptr},
      {"proxy error breaks it", false, false,
       {"VERSION 1", "PROXY-ERROR cannot reach"}, DESTROYED,
       "outgoing proxy. (cannot reach)", nullptr},
      {"env error", false, false, {"ENV-ERROR no state location"}, DESTROYED,
       "environment variables. (no state location)", nullptr},
      {"no version", false, false, {"VERSION-ERROR no-version"}, DESTROYED,
       "could not pick a configuration protocol version", nullptr},
      {"method before version", false, false,
       {"CMETHOD plain socks5 127.0.0.1:5555"}, DESTROYED,
       "failed the configuration protocol", nullptr},
      {"done before version", false, false, {"CMETHODS DONE"}, DESTROYED,
       "failed the configuration protocol", nullptr},
      {"too few arguments", false, false,
       {"VERSION 1", "CMETHOD plain socks5"}, DESTROYED,
       "CMETHOD line with too few arguments", nullptr},
      {"name not an identifier", false, false,
       {"VERSION 1", "CMETHOD pl-ain socks5 127.0.0.1:5555"}, DESTROYED,
       "Transport name is not a C identifier (pl-ain).", nullptr},
      {"unknown proxy protocol", false, false,
       {"VERSION 1", "CMETHOD plain socks6 127.0.0.1:5555"}, DESTROYED,
       "proxy protocol we don't recognize. (socks6)", nullptr},
      {"address without port", false, false,
       {"VERSION 1", "CMETHOD plain socks5 127.0.0.1"}, DESTROYED,
       "Transport address '127.0.0.1' has no port.", nullptr},
      {"host not an address", false, false,
       {"VERSION 1", "CMETHOD plain socks5 example.com:80"}, DESTROYED,
       "Error parsing transport address 'example.com'", nullptr},
      {"upstream proxy not confirmed", false, true,
       {"VERSION 1", "CMETHOD plain socks5 127.0.0.1:5555", "CMETHODS DONE"},
       DESTROYED, "did not configure the specified outgoing proxy", nullptr},
      {"upstream proxy confirmed", false, true,
       {"VERSION 1", "PROXY DONE", "CMETHOD plain socks4 127.0.0.1:5555",
        "CMETHODS DONE"},
       PT_PROTO_COMPLETED, "Successfully registered transport plain",
       "plain"},
      {"proxy done without upstream", false, false,
       {"VERSION 1", "PROXY DONE"}, PT_PROTO_ACCEPTING_METHODS,
       "Unknown line received by managed proxy (PROXY DONE).", nullptr},
      {"bare LOG is unknown", false, false, {"LOG"}, PT_PROTO_LAUNCHED,
       "Unknown line received by managed proxy (LOG).", nullptr},
      {"log line", false, false,
       {"LOG SEVERITY=notice MESSAGE=\"hello there\""}, PT_PROTO_LAUNCHED,
       "Managed proxy \"/usr/lib/plain-pt\": hello there", nullptr},
      {"log without severity", false, false, {"LOG MESSAGE=x"},
       PT_PROTO_LAUNCHED, "wrote a LOG line without SEVERITY", nullptr},
      {"log with a bad severity", false, false,
       {"LOG SEVERITY=loud MESSAGE=x"}, PT_PROTO_LAUNCHED,
       "with an invalid severity level: loud", nullptr},
      {"status with two types", false, false, {"STATUS TYPE=a TYPE=b"},
       PT_PROTO_LAUNCHED, "has multiple TYPE key", nullptr},
      {"version status without implementation", false, false,
       {"STATUS TYPE=version VERSION=1.0"}, PT_PROTO_LAUNCHED,
       "missing IMPLEMENTATION field", nullptr},
      {"client ignores server methods", false, false,
       {"VERSION 1", "SMETHOD plain 127.0.0.1:5555", "CMETHODS DONE"},
       PT_PROTO_COMPLETED,
       "didn't launch any pluggable transport listeners", nullptr},
      {"server configured", true, false,
       {"VERSION 1", "SMETHOD plain 127.0.0.1:5555 ARGS:k=v,x=y",
        "SMETHODS DONE"},
       PT_PROTO_COMPLETED, "Registered server transport 'plain' at "
                           "'127.0.0.1:5555'", nullptr},
      {"server ignores client methods", true, false,
       {"VERSION 1", "CMETHOD plain socks5 127.0.0.1:5555"},
       PT_PROTO_ACCEPTING_METHODS, "Unknown line received by managed proxy",
       nullptr},
      {"server method error", true, false,
       {"VERSION 1", "SMETHOD-ERROR plain no"}, PT_PROTO_ACCEPTING_METHODS,
       "Server managed proxy encountered a method error. (plain no)",
       nullptr},
      {"line after completion breaks it", false, false,
       {"VERSION 1", "CMETHODS DONE", "VERSION 1"}, DESTROYED,
       "failed the configuration protocol", nullptr},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    SetUp();
    if (row.upstream_proxy)
      use_socks5_proxy();
    mark_transport_list();
    sweep_transport_list();
    managed_proxy_t *mp = launched(row.server, {"plain"});
    feed(mp, row.lines);
    if (row.state == DESTROYED) {
      EXPECT_EQ(0, proxy_count());
    } else {
      ASSERT_EQ(mp, only_proxy());
      EXPECT_EQ(row.state, mp->conf_state);
    }
    EXPECT_TRUE(logs.has(row.log));
    const transport_t *t = transport_get_by_name("plain");
    if (row.registered) {
      ASSERT_NE(nullptr, t);
      EXPECT_EQ(5555, t->port);
    } else {
      EXPECT_EQ(nullptr, t);
    }
    managed_proxy_assert_counter_ok();
    vek_free(options.get()->Socks5Proxy);
  }
}

TEST_F(ManagedProxyTest, VersionStatusIsKeptAndLogLinesAreRelayed) {
  managed_proxy_t *mp = launched(true, {"plain"});
  feed(mp, {"STATUS TYPE=version VERSION=1.2 IMPLEMENTATION=\"plain pt\"",
            "LOG SEVERITY=warning MESSAGE=careful"});
  EXPECT_STREQ("1.2", mp->pt_version);
  EXPECT_STREQ("plain pt", mp->pt_implementation);
  EXPECT_TRUE(logs.has(LOG_WARN, "Managed proxy \"/usr/lib/plain-pt\": "
                                 "careful"));
}

TEST_F(ManagedProxyTest, ServerEnvironment) {
  or_options_t *o = options.get();
  config_line_append(&o->ServerTransportOptions, "ServerTransportOptions",
                     "plain a=b:c;d\\e x=y");
  config_line_append(&o->ServerTransportListenAddr,
                     "ServerTransportListenAddr", "plain 127.0.0.1:4444");
  kickstart(true, {"plain", "other"});
  auto env = environment_of(only_proxy());
  EXPECT_EQ(dir.path() + "/pt_state/", env["VEK_PT_STATE_LOCATION"]);
  EXPECT_EQ("1", env["VEK_PT_MANAGED_TRANSPORT_VER"]);
  EXPECT_EQ("plain,other", env["VEK_PT_SERVER_TRANSPORTS"]);
  EXPECT_EQ("plain-127.0.0.1:4444,other-0.0.0.0:0",
            env["VEK_PT_SERVER_BINDADDR"]);
  EXPECT_EQ("plain:a=b\\:c\\;d\\\\e;plain:x=y",
            env["VEK_PT_SERVER_TRANSPORT_OPTIONS"]);
  ASSERT_TRUE(env.count("VEK_PT_EXTENDED_SERVER_PORT"));
  EXPECT_EQ("", env["VEK_PT_EXTENDED_SERVER_PORT"]);
  EXPECT_FALSE(env.count("VEK_PT_AUTH_COOKIE_FILE"));
  EXPECT_EQ("1", env["VEK_PT_EXIT_ON_STDIN_CLOSE"]);
  EXPECT_FALSE(env.count("VEK_PT_CLIENT_TRANSPORTS"));
  EXPECT_FALSE(env.count("VEK_PT_OUTBOUND_BIND_ADDRESS_V4"));
}

TEST_F(ManagedProxyTest, ClientEnvironmentNamesTheUpstreamProxy) {
  use_socks5_proxy("user", "secret");
  kickstart(false, {"plain"});
  auto env = environment_of(only_proxy());
  EXPECT_EQ("plain", env["VEK_PT_CLIENT_TRANSPORTS"]);
  EXPECT_EQ("socks5://user:secret@127.0.0.1:1080", env["VEK_PT_PROXY"]);
  EXPECT_FALSE(env.count("VEK_PT_EXTENDED_SERVER_PORT"));
  EXPECT_FALSE(env.count("VEK_PT_SERVER_TRANSPORTS"));
}

TEST_F(ManagedProxyTest, UpstreamProxyUris) {
  struct row_t {
    const char *name;
    const char *option;  // "socks4", "socks5", "https"
    const char *auth;    // may be null
    const char *uri;
  };
  const row_t rows[] = {
      {"socks4", "socks4", nullptr, "socks4a://127.0.0.1:1080"},
      {"socks5", "socks5", nullptr, "socks5://127.0.0.1:1080"},
      {"https", "https", nullptr, "http://127.0.0.1:1080"},
      {"https with authenticator", "https", "me:pw",
       "http://me:pw@127.0.0.1:1080"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    scoped_options scope;
    or_options_t *o = scope.get();
    const std::string kind = row.option;
    char **field = kind == "socks4"   ? &o->Socks4Proxy
                   : kind == "socks5" ? &o->Socks5Proxy
                                      : &o->HTTPSProxy;
    *field = vek_strdup("127.0.0.1:1080");
    for (vek_addr_t *a :
         {&o->Socks4ProxyAddr_, &o->Socks5ProxyAddr_, &o->HTTPSProxyAddr_})
      vek_addr_parse(a, "127.0.0.1");
    o->Socks4ProxyPort_ = o->Socks5ProxyPort_ = o->HTTPSProxyPort_ = 1080;
    if (row.auth)
      o->HTTPSProxyAuthenticator = vek_strdup(row.auth);
    char *uri = get_pt_proxy_uri();
    EXPECT_STREQ(row.uri, uri);
    vek_free(uri);
  }
  char *none = get_pt_proxy_uri();
  EXPECT_EQ(nullptr, none);
}

// A completed client proxy for "plain", as after its launch.
managed_proxy_t *completed_client(ManagedProxyTest *) {
  managed_proxy_t *mp = launched(false, {"plain"});
  for (const char *line : {"VERSION 1", "CMETHOD plain socks5 127.0.0.1:5555",
                           "CMETHODS DONE"})
    handle_proxy_line(line, mp);
  return mp;
}

// A reload: every proxy and transport is marked, the lines are read
// again (KICKSTART), and what stayed marked is swept.
template <class Fn>
void reload(Fn kickstart_lines) {
  mark_transport_list();
  pt_prepare_proxy_list_for_config_read();
  kickstart_lines();
  sweep_transport_list();
  sweep_proxy_list();
  if (pt_proxies_configuration_pending())
    pt_configure_remaining_proxies();
  managed_proxy_assert_counter_ok();
}

TEST_F(ManagedProxyTest, ReloadKeepsRestartsOrEndsProxies) {
  managed_proxy_t *mp = completed_client(this);
  reload([] { kickstart(false, {"plain"}); });
  ASSERT_EQ(mp, only_proxy());
  EXPECT_EQ(PT_PROTO_COMPLETED, mp->conf_state);
  EXPECT_TRUE(logs.has("Nothing changed for managed proxy "
                       "'/usr/lib/plain-pt' after HUP: not restarting."));
  EXPECT_NE(nullptr, transport_get_by_name("plain"));
  EXPECT_FALSE(pt_proxies_configuration_pending());

  ensure_event_base();  // the restarted proxy's launch is scheduled
  reload([] { kickstart(false, {"plain", "more"}); });
  ASSERT_EQ(mp, only_proxy());
  EXPECT_EQ(PT_PROTO_WAITING, mp->conf_state);
  EXPECT_TRUE(logs.has("Preparing managed proxy '/usr/lib/plain-pt' for "
                       "restart."));
  EXPECT_EQ(nullptr, transport_get_by_name("plain"));
  EXPECT_TRUE(pt_proxies_configuration_pending());

  reload([] {});
  EXPECT_EQ(0, proxy_count());
  EXPECT_FALSE(pt_proxies_configuration_pending());
}

TEST_F(ManagedProxyTest, SameCommandLineCollectsNames) {
  kickstart(false, {"a", "b"});
  kickstart(false, {"b", "c"});
  kickstart(true, {"a"});
  EXPECT_EQ(2, proxy_count());
  EXPECT_EQ(2, managed_proxy_unconfigured_count());
  EXPECT_TRUE(managed_proxy_has_transport("C"));
  EXPECT_FALSE(managed_proxy_has_transport("d"));
  const auto *first = static_cast<managed_proxy_t *>(
      smartlist_get(managed_proxy_list_get(), 0));
  char *names = smartlist_join_strings(first->transports_to_launch, ",", 0,
                                       nullptr);
  EXPECT_STREQ("a,b,c", names);
  vek_free(names);
}

class PublishedTransportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(keys.ok());
    ASSERT_EQ(0, or_state_load());
  }
  void TearDown() override {
    pt_free_all();
    or_state_free_all();
  }
  std::string bridgelines() {
    return read_file(std::string(get_options()->DataDirectory_) +
                     "/bridgelines");
  }
  relay_keys_env keys{true};
  log_capture logs;
};

TEST_F(PublishedTransportsTest, ArgumentsInExtraInfoAndBridgeLines) {
  managed_proxy_t *mp = launched(true, {"plain", "wild"});
  for (const char *line :
       {"VERSION 1", "STATUS TYPE=version VERSION=2.0 IMPLEMENTATION=pt",
        "SMETHOD plain 127.0.0.1:5555 ARGS:k=v,x=y", "SMETHOD wild 0.0.0.0:6666",
        "SMETHODS DONE"})
    handle_proxy_line(line, mp);
  ASSERT_EQ(PT_PROTO_COMPLETED, mp->conf_state);
  char *extra = pt_get_extra_info_descriptor_string();
  EXPECT_STREQ("transport plain 127.0.0.1:5555 k=v,x=y\n"
               "transport-info version=2.0 implementation=pt\n",
               extra);
  vek_free(extra);
  EXPECT_TRUE(logs.has("Unable to find address for transport wild"));
  const std::string lines = bridgelines();
  EXPECT_NE(std::string::npos,
            lines.find("Bridge plain 127.0.0.1:5555 "));
  EXPECT_NE(std::string::npos, lines.find(" k=v x=y\n"));
  EXPECT_NE(std::string::npos, lines.find("Bridge wild <IP ADDRESS>:6666 "));
  char *state_value = get_stored_bindaddr_for_server_transport("plain");
  EXPECT_STREQ("127.0.0.1:5555", state_value);
  vek_free(state_value);
  smartlist_t *ports = get_transport_proxy_ports();
  ASSERT_NE(nullptr, ports);
  char *joined = smartlist_join_strings(ports, " ", 0, nullptr);
  EXPECT_STREQ("5555:5555 6666:6666", joined);
  vek_free(joined);
  smartlist_free_all(ports);
}

// A transport on the all-zero address is published at the relay's known
// address, in the extra-info document too.
TEST(PublishedWildcardTransport, TakesTheRelayAddress) {
  scoped_options scope;
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  config_line_append(&env.options()->ServerTransportPlugin,
                     "ServerTransportPlugin", "wild exec /usr/lib/plain-pt");
  ASSERT_EQ(0, or_state_load());
  managed_proxy_t *mp = launched(true, {"wild"});
  for (const char *line :
       {"VERSION 1", "SMETHOD wild 0.0.0.0:6666 ARGS:a=b", "SMETHODS DONE"})
    handle_proxy_line(line, mp);
  char *extra = pt_get_extra_info_descriptor_string();
  EXPECT_STREQ("transport wild 203.0.113.20:6666 a=b\ntransport-info\n",
               extra);
  vek_free(extra);
  ASSERT_EQ(1, env.build());  // rebuilt
  EXPECT_NE(std::string::npos,
            env.extrainfo().find("\ntransport wild 203.0.113.20:6666 a=b\n"
                                 "transport-info\n"))
      << env.extrainfo();
  pt_free_all();
  or_state_free_all();
}

TEST_F(PublishedTransportsTest, NothingPublishedWithoutConfiguredProxies) {
  EXPECT_EQ(nullptr, pt_get_extra_info_descriptor_string());
  EXPECT_EQ(nullptr, get_transport_proxy_ports());
  launched(true, {"plain"});
  EXPECT_EQ(nullptr, pt_get_extra_info_descriptor_string());
}

}  // namespace
