// Discovery of the relay's own address: the methods in order with their
// refusals and messages, the usability rules, the remembered addresses
// with their announcements, suggestions, subnet checks and method names.
// The host (interfaces, host name, name lookups) and the daemon's
// listeners (relay code, controllers, bridge lines) are fakes.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/ports.h"
#include "app/config/resolve_addr.h"
#include "app/config/resolve_addr_internal.h"
#include "lib/err/util_bug.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "options_lines_util.h"
#include "support/addr_of.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"

namespace {

// ---- The fake host and daemon ---------------------------------------------

struct fake_host_t {
  const char *interface_v4 = nullptr;  // null: no interface address
  const char *interface_v6 = nullptr;
  const char *host_name = nullptr;     // null: gethostname fails
  // Counts the requests, including those that find no address, so a test can tell whether the
  // search got as far as the interfaces.
  int interface_calls = 0;
  int address_changed_calls = 0;
  std::string last_seen_by_relay;      // our address when it was told
  std::vector<std::string> events;     // STATUS_SERVER bodies, at notice
  int bridge_line_updates = 0;
};
// The hooks in fake_env are plain functions without captures, so they reach the running test's
// fake through this pointer. They use it unchecked: it must be set for as long as fake_env is
// installed.
fake_host_t *host = nullptr;

// Names the fake resolver knows, per family.
const std::map<std::string, std::pair<const char *, const char *>>
    fake_names = {
        {"relay.example", {"203.0.113.9", "[2001:db8::9]"}},
        {"private.example", {"10.0.0.1", "[fd00::1]"}},
        {"public-host", {"203.0.113.77", "[2001:db8::77]"}},
        {"private-host", {"10.1.1.1", "[fd00::2]"}},
};

// The text is copied out of the local buffer into the returned string. The final 0 asks for no
// brackets, which is why the tests expect "2001:db8::9" although they write "[2001:db8::9]" as
// input.
std::string text_of(const vek_addr_t &a) {
  char buf[VEK_ADDR_BUF_LEN];
  const char *s = vek_addr_to_str(buf, &a, sizeof(buf), 0);
  return s ? s : "<none>";
}

// The entries are positional and must keep the field order of resolve_addr_env_t: a name,
// interface lookup, host name, name resolution, address change, status event and bridge line
// update.
const resolve_addr_env_t fake_env = {
    "fake",
    [](int, sa_family_t family, vek_addr_t *out) {
      // Counted before the address check, so that a failed lookup also counts as having asked. The
      // row "no interface and no host name" depends on it.
      ++host->interface_calls;
      const char *a = family == AF_INET ? host->interface_v4
                                        : host->interface_v6;
      if (!a)
        return -1;
      *out = addr_of(a);
      return 0;
    },
    [](char *name, size_t len) {
      if (!host->host_name)
        return -1;
      // snprintf cuts a longer name to len and still terminates it.
      snprintf(name, len, "%s", host->host_name);
      return 0;
    },
    [](const char *name, uint16_t family, vek_addr_t *out) {
      const auto it = fake_names.find(name);
      // An unknown name fails with -1 and leaves an unspecified address in the output, not
      // whatever was there before.
      if (it == fake_names.end()) {
        vek_addr_make_unspec(out);
        return -1;
      }
      *out = addr_of(family == AF_INET ? it->second.first
                                       : it->second.second);
      return 0;
    },
    [] {
      // The remembered address is read back from inside the hook, which lets a test show that the
      // new address is stored before the relay code is told.
      ++host->address_changed_calls;
      vek_addr_t now;
      resolved_addr_get_last(AF_INET, &now);
      host->last_seen_by_relay = text_of(now);
    },
    [](int severity, const char *text) {
      // The severity is checked here because the recorded events keep the text alone.
      EXPECT_EQ(LOG_NOTICE, severity);
      host->events.push_back(text);
    },
    [] { ++host->bridge_line_updates; },
};

// Options with the defaults that matter here: PublishServerDescriptor "1",
// AssumeReachableIPv6 "auto", EnforceDistinctSubnets 1.
class relay_options {
 public:
  relay_options() {
    set_publish("1");
    // -1 is the "auto" setting. Without a published descriptor it is enough for a private IPv6
    // literal, but it does nothing for an IPv4 one.
    o_->AssumeReachableIPv6 = -1;
    o_->EnforceDistinctSubnets = 1;
  }
  // This body runs before o_ is destroyed, and bare_options frees just the line options added to
  // it, so the list is released once.
  ~relay_options() { smartlist_free(publish_); }
  relay_options(const relay_options &) = delete;
  relay_options &operator=(const relay_options &) = delete;

  void set_publish(const char *value) {
    smartlist_free(publish_);
    publish_ = smartlist_new();
    // The list stores the pointer and not a copy, so value has to outlive it; the string literals
    // used in these tests do.
    smartlist_add(publish_, const_cast<char *>(value));
    // The options must be pointed at the new list after each replacement, since the old one has
    // been freed.
    o_->PublishServerDescriptor = publish_;
  }
  // One alternate authority line is enough to make the authorities count as custom, which changes
  // whether private addresses are accepted.
  void custom_authorities() {
    o_.add(&or_options_t::AlternateDirAuthority,
           "alt 192.0.2.1:80 0123456789ABCDEF0123456789ABCDEF01234567");
  }
  // Lines add up: calling this twice gives two Address lines, which is how the rows with two
  // addresses of one family are built.
  void address(const char *value) { o_.add(&or_options_t::Address, value); }
  // Records the line and no more; parse_ports() of the fixture also turns it into a configured
  // listener.
  void orport(const char *value) { o_.add(&or_options_t::ORPort_lines, value); }
  or_options_t *get() { return o_.get(); }
  or_options_t *operator->() { return o_.get(); }

 private:
  bare_options o_;
  smartlist_t *publish_ = nullptr;
};

class resolve_addr_fixture : public ::testing::Test {
 protected:
  // State left by another test is cleared first, and host is set before the hooks that use it are
  // installed.
  void SetUp() override {
    resolve_addr_clear_for_testing();
    host = &fake_;
    resolve_addr_set_env_for_testing(&fake_env);
  }
  // The reverse order of SetUp: the hooks are taken out before host becomes null. The port list is
  // freed because parse_ports() may have filled it.
  void TearDown() override {
    resolve_addr_set_env_for_testing(nullptr);
    resolve_addr_clear_for_testing();
    host = nullptr;
    config_ports_free_all();
  }

  // find_my_address at warn; the address text, or "" when none.
  std::string find(relay_options &o, int family,
                   resolved_addr_method_t *method = nullptr,
                   std::string *hostname = nullptr) {
    vek_addr_t addr;
    resolved_addr_method_t m;
    // Starts as a non-null junk pointer so that the null check below proves find_my_address wrote
    // to it. A value left at 1 would also end up in vek_free().
    char *h = reinterpret_cast<char *>(1);
    const bool ok = find_my_address(o.get(), family, LOG_WARN, &addr, &m, &h);
    // Holds both ways: success comes with an address of the wanted family, and failure without
    // one.
    EXPECT_EQ(ok, vek_addr_family(&addr) == family);
    // After a failure the three outputs are reset: an unspecified address, the method NONE and no
    // host name.
    if (!ok) {
      EXPECT_EQ(AF_UNSPEC, vek_addr_family(&addr));
      EXPECT_EQ(RESOLVED_ADDR_NONE, m);
      EXPECT_EQ(nullptr, h);
    }
    if (method)
      *method = m;
    // A missing host name is given as "", so callers can compare strings without a null case.
    if (hostname)
      *hostname = h ? h : "";
    vek_free(h);
    return ok ? text_of(addr) : "";
  }
  // Parses in act mode, so that the ORPort enters the configured list and ORPort_set is filled in.
  // It returns void because the ASSERT macros need that; a failed one leaves this helper but not
  // the calling test.
  void parse_ports(relay_options &o, const char *orport) {
    o.orport(orport);
    char *msg = nullptr;
    int n = 0;
    ASSERT_EQ(0, parse_listener_ports(o.get(), 0, &msg, &n, nullptr))
        << (msg ? msg : "");
    ASSERT_TRUE(o->ORPort_set);
  }

  fake_host_t fake_;
  // Collects the log of the whole test, so a test with several searches has to clear it or count
  // messages.
  log_capture log_;
};

constexpr const char *PRIVATE_MSG =
    "Address '10.0.0.1' is a private IP address. Vek relays that use the "
    "default DirAuthorities must have public IP addresses.";
constexpr const char *HINT_MSG =
    "Address set with an internal address. Vek will not work unless custom "
    "directory authorities are defined (AlternateDirAuthority). It is also "
    "possible to use an internal address if PublishServerDescriptor is set "
    "to 0 and AssumeReachable(IPv6) to 1.";
constexpr const char *UNABLE_MSG = "Unable to find our IP address.";

// ---- The methods in order ---------------------------------------------------

struct discovery_row_t {
  // Rows use designated initialisers and name just what differs from the defaults. C++ requires
  // the designators in declaration order, so moving a field here means reordering the rows as
  // well.
  const char *name;
  std::vector<const char *> address_lines = {};
  int family = AF_INET;
  bool custom_authorities = false;
  bool authority = false;
  bool disable_ipv6 = false;
  // With the default authorities a private IPv4 literal passes when publish is "0" and this is
  // set. One of the two is not enough, as the last rows show.
  bool assume_reachable = false;
  const char *publish = "1";
  const char *interface = nullptr;  // of the wanted family
  const char *host_name = nullptr;
  // Expected:
  std::string address = "";  // "" when none is found
  resolved_addr_method_t method = RESOLVED_ADDR_NONE;
  std::string hostname = "";
  std::vector<const char *> warned = {};      // logged at warn
  // These are searched as parts of messages: the AddressDisableIPv6 row uses "Attempting" to show
  // that no method was even tried.
  std::vector<const char *> not_logged = {};  // at any severity
  bool interfaces_asked = false;
};

TEST_F(resolve_addr_fixture, DiscoveryTable) {
  // UNABLE_MSG separates a search that ran out of methods from one that was stopped. For
  // private-host it is logged with default authorities, where the last method passes on, and
  // absent with custom ones, where the refusal stops the search.
  const discovery_row_t rows[] = {
      {.name = "private literal, default authorities",
       .address_lines = {"10.0.0.1"},
       .interface = "203.0.113.5",
       .warned = {PRIVATE_MSG, HINT_MSG},
       .not_logged = {UNABLE_MSG}},
      {.name = "private literal, custom authorities",
       .address_lines = {"10.0.0.1"},
       .custom_authorities = true,
       .address = "10.0.0.1",
       .method = RESOLVED_ADDR_CONFIGURED},
      {.name = "host name resolving to a private address, custom authorities",
       .address_lines = {"private.example"},
       .custom_authorities = true,
       .interface = "203.0.113.5",
       .warned = {"Address 10.0.0.1 was resolved and thus not explicitly "
                  "set. Even if DirAuthorities are custom, this is not "
                  "allowed."},
       .not_logged = {HINT_MSG}},
      {.name = "host name resolving to a private address, default "
               "authorities",
       .address_lines = {"private.example"},
       .warned = {PRIVATE_MSG, HINT_MSG}},
      {.name = "public host name",
       .address_lines = {"relay.example"},
       .address = "203.0.113.9",
       .method = RESOLVED_ADDR_RESOLVED,
       .hostname = "relay.example"},
      {.name = "public IPv6 host name",
       .address_lines = {"relay.example"},
       .family = AF_INET6,
       .address = "2001:db8::9",
       .method = RESOLVED_ADDR_RESOLVED,
       .hostname = "relay.example"},
      {.name = "two IPv4 lines",
       .address_lines = {"203.0.113.1", "203.0.113.2"},
       .interface = "203.0.113.5",
       .warned = {"Found 2 Address statement of address family IPv4. Only "
                  "one is allowed."}},
      {.name = "a literal and a host name of one family",
       .address_lines = {"203.0.113.1", "relay.example"},
       .warned = {"Found 2 Address statement of address family IPv4. Only "
                  "one is allowed."}},
      {.name = "IPv4 and IPv6 lines, IPv4 wanted",
       .address_lines = {"203.0.113.1", "[2001:db8::1]"},
       .address = "203.0.113.1",
       .method = RESOLVED_ADDR_CONFIGURED},
      {.name = "IPv4 and IPv6 lines, IPv6 wanted",
       .address_lines = {"203.0.113.1", "2001:db8::1"},
       .family = AF_INET6,
       .address = "2001:db8::1",
       .method = RESOLVED_ADDR_CONFIGURED},
      {.name = "unresolvable host name stops",
       .address_lines = {"nowhere.example"},
       .interface = "203.0.113.5",
       .warned = {"Could not resolve local Address 'nowhere.example'. "
                  "Failing."}},
      {.name = "one good line beside an unresolvable one",
       .address_lines = {"nowhere.example", "203.0.113.1"},
       .address = "203.0.113.1",
       .method = RESOLVED_ADDR_CONFIGURED},
      {.name = "only the other family configured: on to the interfaces",
       .address_lines = {"[2001:db8::1]"},
       .interface = "203.0.113.5",
       .address = "203.0.113.5",
       .method = RESOLVED_ADDR_INTERFACE,
       .interfaces_asked = true},
      {.name = "authority without Address nor ORPort",
       .authority = true,
       .interface = "203.0.113.5",
       .host_name = "public-host",
       .warned = {UNABLE_MSG}},
      {.name = "public interface",
       .interface = "203.0.113.5",
       .address = "203.0.113.5",
       .method = RESOLVED_ADDR_INTERFACE,
       .interfaces_asked = true},
      {.name = "private interface, then the host name",
       .interface = "192.168.1.2",
       .host_name = "public-host",
       .address = "203.0.113.77",
       .method = RESOLVED_ADDR_GETHOSTNAME,
       .hostname = "public-host",
       .warned = {"Address '192.168.1.2' is a private IP address."},
       .not_logged = {HINT_MSG},
       .interfaces_asked = true},
      {.name = "no interface and no host name",
       .warned = {"Could not get local interface IP address.",
                  "Error obtaining local hostname"},
       .not_logged = {UNABLE_MSG},
       .interfaces_asked = true},
      {.name = "unresolvable host name: next, then nothing left",
       .host_name = "nowhere-host",
       .warned = {"Could not resolve local hostname 'nowhere-host'. Failing.",
                  UNABLE_MSG},
       .interfaces_asked = true},
      {.name = "private host name, default authorities: next",
       .host_name = "private-host",
       .warned = {"Address '10.1.1.1' is a private IP address.", UNABLE_MSG},
       .interfaces_asked = true},
      {.name = "private host name, custom authorities: stop",
       .custom_authorities = true,
       .host_name = "private-host",
       .warned = {"Address 10.1.1.1 was resolved and thus not explicitly "
                  "set."},
       .not_logged = {UNABLE_MSG},
       .interfaces_asked = true},
      {.name = "AddressDisableIPv6",
       .address_lines = {"[2001:db8::1]"},
       .family = AF_INET6,
       .disable_ipv6 = true,
       .interface = "2001:db8::5",
       .not_logged = {UNABLE_MSG, "Attempting"}},
      {.name = "private literal, no descriptor and AssumeReachable",
       .address_lines = {"10.0.0.1"},
       .assume_reachable = true,
       .publish = "0",
       .address = "10.0.0.1",
       .method = RESOLVED_ADDR_CONFIGURED},
      {.name = "private literal, AssumeReachable but publishing",
       .address_lines = {"10.0.0.1"},
       .assume_reachable = true,
       .warned = {PRIVATE_MSG}},
      {.name = "private IPv6 literal, no descriptor, AssumeReachableIPv6 "
               "auto",
       .address_lines = {"[fd00::1]"},
       .family = AF_INET6,
       .publish = "0",
       .address = "fd00::1",
       .method = RESOLVED_ADDR_CONFIGURED},
      {.name = "private IPv4 literal, no descriptor, only "
               "AssumeReachableIPv6",
       .address_lines = {"10.0.0.1"},
       .publish = "0",
       .warned = {PRIVATE_MSG}},
  };
  for (const discovery_row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Both the remembered address and the once-given hint outlive a search. Without this reset a
    // later row would lack the hint it expects, and an address equal to the remembered one would
    // raise no event.
    resolve_addr_clear_for_testing();
    // Assigned in place, so host keeps pointing at the same object.
    fake_ = {};
    // The interface address is offered for the wanted family alone; the other family reports none.
    fake_.interface_v4 = row.family == AF_INET ? row.interface : nullptr;
    fake_.interface_v6 = row.family == AF_INET6 ? row.interface : nullptr;
    fake_.host_name = row.host_name;
    relay_options o;
    for (const char *line : row.address_lines)
      o.address(line);
    if (row.custom_authorities)
      o.custom_authorities();
    o->AuthoritativeDirectory = row.authority;
    o->AddressDisableIPv6 = row.disable_ipv6;
    o->AssumeReachable = row.assume_reachable;
    o.set_publish(row.publish);
    // Cleared last before the search, so that what setting up the row may have logged does not
    // count.
    log_.clear();

    resolved_addr_method_t method;
    std::string hostname;
    EXPECT_EQ(row.address, find(o, row.family, &method, &hostname));
    EXPECT_EQ(row.method, method);
    EXPECT_EQ(row.hostname, hostname);
    for (const char *text : row.warned)
      EXPECT_TRUE(log_.has(LOG_WARN, text)) << text << "\n" << log_.dump();
    for (const char *text : row.not_logged)
      EXPECT_FALSE(log_.has(text)) << text << "\n" << log_.dump();
    EXPECT_EQ(row.interfaces_asked, fake_.interface_calls > 0);
    // A found address is remembered, with its announcement.
    vek_addr_t last;
    resolved_addr_get_last(row.family, &last);
    // A row that finds nothing must leave the slot null and raise no event. A found address is the
    // first of its family after the reset, so it raises exactly one.
    EXPECT_EQ(row.address.empty(), vek_addr_is_null(&last) != 0);
    EXPECT_EQ(row.address.empty() ? 0u : 1u, fake_.events.size());
  }
}

TEST_F(resolve_addr_fixture, FailuresAreLoggedAtTheCallersSeverity) {
  relay_options o;
  o.address("10.0.0.1");
  vek_addr_t addr;
  // The method and host name outputs may be null when the caller has no use for them.
  EXPECT_FALSE(
      find_my_address(o.get(), AF_INET, LOG_INFO, &addr, nullptr, nullptr));
  EXPECT_TRUE(log_.has(LOG_INFO, PRIVATE_MSG)) << log_.dump();
  EXPECT_FALSE(log_.has(LOG_WARN, PRIVATE_MSG));
  // The hint is a warning whatever the caller asked for.
  EXPECT_TRUE(log_.has(LOG_WARN, HINT_MSG));
}

TEST_F(resolve_addr_fixture, InternalAddressHintIsGivenOnce) {
  relay_options o;
  o.address("10.0.0.1");
  EXPECT_EQ("", find(o, AF_INET));
  EXPECT_EQ("", find(o, AF_INET));
  EXPECT_EQ(2, log_.count(PRIVATE_MSG));
  // The hint is remembered across searches, while the refusal itself is logged each time.
  // resolve_addr_clear_for_testing() makes the hint available again.
  EXPECT_EQ(1, log_.count(HINT_MSG));
}

TEST_F(resolve_addr_fixture, OrPortAddress) {
  relay_options o;
  parse_ports(o, "203.0.113.20:9001");
  fake_.interface_v4 = "203.0.113.5";
  resolved_addr_method_t method;
  EXPECT_EQ("203.0.113.20", find(o, AF_INET, &method));
  EXPECT_EQ(RESOLVED_ADDR_CONFIGURED_ORPORT, method);
  // An address taken from the ORPort counts as configured, just like one from an Address line.
  EXPECT_TRUE(resolved_addr_is_configured(AF_INET));
  EXPECT_TRUE(log_.has(LOG_WARN, "Address found from ORPort: 203.0.113.20"));
  // The interface has a usable address too, but the search ended before reaching it.
  EXPECT_EQ(0, fake_.interface_calls);
  // An Address line comes first.
  o.address("203.0.113.30");
  // The Address line was added to the same options without parsing the ports again; the next
  // search picks it up and prefers it to the ORPort.
  EXPECT_EQ("203.0.113.30", find(o, AF_INET, &method));
  EXPECT_EQ(RESOLVED_ADDR_CONFIGURED, method);
}

TEST_F(resolve_addr_fixture, OrPortWithoutAnAddressIsSkippedQuietly) {
  relay_options o;
  parse_ports(o, "9001");
  fake_.interface_v4 = "203.0.113.5";
  EXPECT_EQ("203.0.113.5", find(o, AF_INET));
  EXPECT_FALSE(log_.has("0.0.0.0")) << log_.dump();
  // With custom authorities the wildcard is not taken as explicit.
  resolve_addr_clear_for_testing();
  o.custom_authorities();
  // With the interface gone no other source is left, so a wildcard wrongly accepted as an explicit
  // private address would show up as the result.
  fake_.interface_v4 = nullptr;
  EXPECT_EQ("", find(o, AF_INET));
}

TEST_F(resolve_addr_fixture, PrivateOrPortAddress) {
  relay_options o;
  parse_ports(o, "10.0.0.1:9001");
  fake_.interface_v4 = "203.0.113.5";
  // Unlike a private Address line, a private ORPort address does not end the search, and it does
  // not bring the hint either.
  EXPECT_EQ("203.0.113.5", find(o, AF_INET));  // default authorities: next
  EXPECT_TRUE(log_.has(LOG_WARN, PRIVATE_MSG));
  EXPECT_FALSE(log_.has(HINT_MSG));
  resolve_addr_clear_for_testing();
  o.custom_authorities();
  resolved_addr_method_t method;
  EXPECT_EQ("10.0.0.1", find(o, AF_INET, &method));
  EXPECT_EQ(RESOLVED_ADDR_CONFIGURED_ORPORT, method);
}

TEST_F(resolve_addr_fixture, AuthorityUsesItsOrPort) {
  relay_options o;
  o->AuthoritativeDirectory = 1;
  parse_ports(o, "203.0.113.20:9001");
  EXPECT_EQ("203.0.113.20", find(o, AF_INET));
  // The search ends at the ORPort. The table's authority row shows the other side: without Address
  // or ORPort an authority does not go on to its interfaces.
  EXPECT_EQ(0, fake_.interface_calls);
}

// ---- Remembered addresses and their announcements ---------------------------

TEST_F(resolve_addr_fixture, ChangeNoticeAndExternalAddressEvent) {
  const char *const changed = "Your IP address seems to have changed";
  const vek_addr_t first = addr_of("203.0.113.5");
  // The first address of a family is announced as an event but is not a change: no notice is
  // logged and the relay code is not told.
  resolved_addr_set_last(&first, RESOLVED_ADDR_CONFIGURED, nullptr);
  EXPECT_EQ(std::vector<std::string>{"EXTERNAL_ADDRESS ADDRESS=203.0.113.5 "
                                     "METHOD=CONFIGURED"},
            fake_.events);
  EXPECT_FALSE(log_.has(changed));
  EXPECT_EQ(0, fake_.address_changed_calls);
  EXPECT_TRUE(resolved_addr_is_configured(AF_INET));

  // The same address again: nothing at all.
  resolved_addr_set_last(&first, RESOLVED_ADDR_INTERFACE, nullptr);
  EXPECT_EQ(1u, fake_.events.size());
  EXPECT_FALSE(log_.has(changed));
  // The repeat came with INTERFACE, yet the address still counts as configured, because an
  // unchanged address leaves the stored method alone.
  EXPECT_TRUE(resolved_addr_is_configured(AF_INET));

  // A new one: the notice, the relay code (which already sees it) and the
  // event.
  const vek_addr_t second = addr_of("203.0.113.6");
  resolved_addr_set_last(&second, RESOLVED_ADDR_GETHOSTNAME, "myhost");
  EXPECT_TRUE(log_.has_message(
      LOG_NOTICE, "Your IP address seems to have changed to 203.0.113.6 "
                  "(METHOD=GETHOSTNAME HOSTNAME=myhost). Updating."))
      << log_.dump();
  EXPECT_EQ(1, fake_.address_changed_calls);
  EXPECT_EQ("203.0.113.6", fake_.last_seen_by_relay);
  ASSERT_EQ(2u, fake_.events.size());
  EXPECT_EQ("EXTERNAL_ADDRESS ADDRESS=203.0.113.6 METHOD=GETHOSTNAME "
            "HOSTNAME=myhost",
            fake_.events[1]);
  // The changed address also replaced the method, and GETHOSTNAME does not count as configured.
  EXPECT_FALSE(resolved_addr_is_configured(AF_INET));
  vek_addr_t last;
  resolved_addr_get_last(AF_INET, &last);
  EXPECT_EQ("203.0.113.6", text_of(last));

  // The other family has its own first address.
  const vek_addr_t v6 = addr_of("[2001:db8::1]");
  resolved_addr_set_last(&v6, RESOLVED_ADDR_CONFIGURED_ORPORT, nullptr);
  // Still 1 from the IPv4 change: a first IPv6 address is no change, even though an IPv4 address
  // is already known.
  EXPECT_EQ(1, fake_.address_changed_calls);
  ASSERT_EQ(3u, fake_.events.size());
  EXPECT_EQ("EXTERNAL_ADDRESS ADDRESS=2001:db8::1 METHOD=CONFIGURED_ORPORT",
            fake_.events[2]);
  EXPECT_TRUE(resolved_addr_is_configured(AF_INET6));
  // The methods are kept per family, so setting the IPv6 one did not alter the answer for IPv4.
  EXPECT_FALSE(resolved_addr_is_configured(AF_INET));
}

TEST_F(resolve_addr_fixture, RepeatedDiscoveryAnnouncesOnce) {
  relay_options o;
  o.address("relay.example");
  EXPECT_EQ("203.0.113.9", find(o, AF_INET));
  EXPECT_EQ("203.0.113.9", find(o, AF_INET));
  EXPECT_EQ(std::vector<std::string>{"EXTERNAL_ADDRESS ADDRESS=203.0.113.9 "
                                     "METHOD=RESOLVED HOSTNAME=relay.example"},
            fake_.events);
  // The address came from an Address line, but through a host name; its method is RESOLVED, which
  // does not count as configured.
  EXPECT_FALSE(resolved_addr_is_configured(AF_INET));
}

TEST_F(resolve_addr_fixture, ResetLastKeepsTheFamilyAndCountsAsAChange) {
  const vek_addr_t a = addr_of("203.0.113.5");
  resolved_addr_set_last(&a, RESOLVED_ADDR_INTERFACE, nullptr);
  resolved_addr_reset_last(AF_INET);
  vek_addr_t last;
  resolved_addr_get_last(AF_INET, &last);
  EXPECT_EQ(AF_INET, vek_addr_family(&last));
  EXPECT_TRUE(vek_addr_is_null(&last));
  // Found again after the reset: reported as a change.
  resolved_addr_set_last(&a, RESOLVED_ADDR_INTERFACE, nullptr);
  // The address equals the one from before the reset, but the comparison is with the null address
  // now, so the relay code is told and a second event follows.
  EXPECT_EQ(1, fake_.address_changed_calls);
  EXPECT_EQ(2u, fake_.events.size());
}

TEST_F(resolve_addr_fixture, SuggestedAddress) {
  const char *const notice =
      "External address seen and suggested by a directory authority: "
      "203.0.113.50";
  const vek_addr_t suggested = addr_of("203.0.113.50");
  resolved_addr_set_suggested(&suggested);
  // The same suggestion again is silent: one notice and one bridge line update for the two calls.
  resolved_addr_set_suggested(&suggested);
  EXPECT_EQ(1, log_.count_message(LOG_NOTICE, notice)) << log_.dump();
  EXPECT_EQ(1, fake_.bridge_line_updates);
  vek_addr_t got;
  resolved_addr_get_suggested(AF_INET, &got);
  EXPECT_EQ("203.0.113.50", text_of(got));
  resolved_addr_get_suggested(AF_INET6, &got);
  // Suggestions are kept per family, so the IPv6 slot is still empty.
  EXPECT_TRUE(vek_addr_is_null(&got));

  // Once an address is resolved, suggestions are only stored.
  const vek_addr_t ours = addr_of("203.0.113.5");
  resolved_addr_set_last(&ours, RESOLVED_ADDR_CONFIGURED, nullptr);
  const vek_addr_t other = addr_of("203.0.113.51");
  resolved_addr_set_suggested(&other);
  // The earlier notice ends in .50, so this search would find just a notice for the second
  // suggestion.
  EXPECT_FALSE(log_.has("203.0.113.51"));
  EXPECT_EQ(1, fake_.bridge_line_updates);
  resolved_addr_get_suggested(AF_INET, &got);
  EXPECT_EQ("203.0.113.51", text_of(got));
}

TEST_F(resolve_addr_fixture, OtherFamiliesAreBugReports) {
  vek_addr_t unspec;
  vek_addr_make_unspec(&unspec);
  // The counter is shared by the whole process, so the test compares it with its value at the
  // start.
  const uint64_t bugs = vek_bug_get_count();
  resolved_addr_set_last(&unspec, RESOLVED_ADDR_CONFIGURED, nullptr);
  resolved_addr_set_suggested(&unspec);
  EXPECT_TRUE(fake_.events.empty());
  EXPECT_EQ(0, fake_.bridge_line_updates);
  EXPECT_FALSE(resolved_addr_is_configured(AF_UNIX));
  vek_addr_t got;
  resolved_addr_get_last(AF_UNIX, &got);
  relay_options o;
  EXPECT_FALSE(find_my_address(o.get(), AF_UNIX, LOG_WARN, &got, nullptr,
                               nullptr));
  // Five calls got a family that is neither IPv4 nor IPv6: setting the last and the suggested
  // address, the configured query, reading the last address and the search. Each must report at
  // least once; more reports are allowed.
  EXPECT_GE(vek_bug_get_count(), bugs + 5);
  // The IP slots were not touched.
  resolved_addr_get_last(AF_INET, &got);
  // AF_UNSPEC is the state after clearing, so the refused calls did not write into the IPv4 slot.
  EXPECT_EQ(AF_UNSPEC, vek_addr_family(&got));
}

// ---- Our network --------------------------------------------------------------

TEST_F(resolve_addr_fixture, IsLocalToResolveAddr) {
  relay_options o;
  // is_local_to_resolve_addr takes no options argument, so they have to be installed for it. They
  // are borrowed: o stays the owner, and being declared earlier it outlives the installation.
  scoped_options installed(o.get(), scoped_options::borrowed);
  struct row_t {
    const char *name;
    const char *addr;
    bool enforce;
    bool local;
  } const rows[] = {
      {"same /24", "203.0.113.200", true, true},
      {"next /24", "203.0.114.1", true, false},
      {"same /24, not enforced", "203.0.113.200", false, false},
      {"internal", "10.0.0.5", false, true},
      {"same /48", "[2001:db8:1:ffff::1]", true, true},
      {"next /48", "[2001:db8:2::1]", true, false},
      {"internal IPv6", "[fe80::1]", true, true},
  };
  const vek_addr_t v4 = addr_of("203.0.113.7");
  // IPv6 is compared by /48, that is the first three groups: 2001:db8:1:ffff::1 matches this
  // address, 2001:db8:2::1 does not.
  const vek_addr_t v6 = addr_of("[2001:db8:1:2::7]");
  resolved_addr_set_last(&v4, RESOLVED_ADDR_CONFIGURED, nullptr);
  resolved_addr_set_last(&v6, RESOLVED_ADDR_CONFIGURED, nullptr);
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    // Takes effect at once, because the installed options are this same object.
    o->EnforceDistinctSubnets = row.enforce;
    const vek_addr_t a = addr_of(row.addr);
    EXPECT_EQ(row.local, is_local_to_resolve_addr(&a));
  }
  // With no IPv6 address of our own, an IPv4-mapped one shares nothing.
  o->EnforceDistinctSubnets = 1;
  // The reset slot holds ::, and a mapped address starts with 80 zero bits. Compared by /48 the
  // two would look like one network, so a null address of our own must not be compared at all.
  resolved_addr_reset_last(AF_INET6);
  const vek_addr_t mapped = addr_of("[::ffff:198.51.100.1]");
  EXPECT_FALSE(is_local_to_resolve_addr(&mapped));
}

// ---- Method names -------------------------------------------------------------

TEST(ResolveAddrMethod, Names) {
  struct row_t {
    resolved_addr_method_t method;
    const char *name;
  } const rows[] = {
      {RESOLVED_ADDR_NONE, "NONE"},
      {RESOLVED_ADDR_CONFIGURED, "CONFIGURED"},
      {RESOLVED_ADDR_CONFIGURED_ORPORT, "CONFIGURED_ORPORT"},
      {RESOLVED_ADDR_GETHOSTNAME, "GETHOSTNAME"},
      {RESOLVED_ADDR_INTERFACE, "INTERFACE"},
      {RESOLVED_ADDR_RESOLVED, "RESOLVED"},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(row.name, resolved_addr_method_to_str(row.method));
  }
  log_capture log;
  const uint64_t bugs = vek_bug_get_count();
  EXPECT_STREQ("???",
               resolved_addr_method_to_str(resolved_addr_method_t(6)));
  EXPECT_STREQ("???",
               resolved_addr_method_to_str(resolved_addr_method_t(-1)));
  // Checks that the count grew and leaves open by how much.
  EXPECT_GT(vek_bug_get_count(), bugs);
  EXPECT_TRUE(log.has("This line should not have been reached.")) << log.dump();
}

}  // namespace
