// The relay's own descriptor and extra-info document as written, each
// parsed back with the parsers that read other relays' documents.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/resolve_addr.h"
#include "feature/dirparse/routerparse.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "feature/nodelist/extrainfo.h"
#include "feature/nodelist/extrainfo_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/routerinfo.h"
#include "feature/nodelist/routerinfo_st.h"
#include "feature/relay/dns.h"
#include "feature/relay/router.h"
#include "feature/relay/router_extrainfo.h"
#include "feature/relay/routerkeys.h"
#include "feature/dirparse/routerdesc_sig.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/malloc/malloc.h"
#include "support/event_base.h"
#include "support/log_capture.h"
#include "support/own_descriptor_env.h"
#include "support/scoped_options.h"

namespace {

// Builds the relay's own documents from options set for one case, then compares the text with the
// values the parsers read back. A case runs in a fixed order: an own_descriptor_env, changes to
// its options, build(), then checks on descriptor() and extrainfo(). Consensus parameters,
// accounting variables and the resolver state are reached through free functions and not through
// that environment, so a case that changes them also puts them back. The statistics cases write
// their files under the data directory before build(), which is when the extra-info document takes
// them in.
std::string my_hex() {
  char hex[HEX_DIGEST_LEN + 1];
  base16_encode(hex, sizeof(hex), router_get_my_id_digest(), DIGEST_LEN);
  return hex;
}

// Matches PREFIX only at the start of the document or right after a newline, so
// "onion-key-crosscert" is not found inside the line "ntor-onion-key-crosscert ...". A prefix that
// ends in "\n" pins the whole line; one without it accepts whatever follows.
bool has_line(const std::string &doc, const std::string &prefix) {
  return doc.rfind(prefix, 0) == 0 || doc.find("\n" + prefix) != std::string::npos;
}

// The descriptor parses back, with the fields it states.
routerinfo_t *parse_descriptor(const std::string &doc) {
  // The caller owns the result and frees it with routerinfo_free(). Null means the parser refused
  // the document, so callers assert on the pointer before they read a field.
  return router_parse_entry_from_string(doc.c_str(), nullptr, 1, 0, nullptr,
                                        nullptr);
}

class OwnDescriptor : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no key or digest work runs on a
  // library that did not start.
  void SetUp() override { ASSERT_EQ(0, crypto_early_init()); }
  // A failed ASSERT leaves a test body at once and skips the clearing at the end of a table row.
  // TearDown still runs, so an overridden parameter does not reach the next test.
  void TearDown() override { networkstatus_clear_params_for_testing(); }
  log_capture logs_;
  scoped_options options_;
};

// One case of WriterTable. setup changes the options or parameters before build(); check then gets
// the same descriptor twice, as text and as parsed, so a row can test both the exact line and the
// value a reader would take from it.
struct writer_row {
  const char *name;
  std::function<void(own_descriptor_env &)> setup;
  std::function<void(const std::string &, const routerinfo_t *)> check;
};

TEST_F(OwnDescriptor, WriterTable) {
  const writer_row rows[] = {
      {"family naming only us by digest",
       [](own_descriptor_env &env) {
         // my_hex() can be called here because the environment, and with it the relay's identity,
         // exists before setup runs. A family made up of the relay alone says nothing, so neither
         // a line nor a parsed family is expected.
         config_line_append(&env.options()->MyFamily_, "MyFamily",
                            ("$" + my_hex()).c_str());
       },
       [](const std::string &d, const routerinfo_t *ri) {
         EXPECT_FALSE(has_line(d, "family ")) << d;
         EXPECT_EQ(nullptr, ri->declared_family);
       }},
      {"family naming only us by nickname",
       [](own_descriptor_env &env) {
         // "ownrelay" is the nickname the environment gives this relay, as the router line in the
         // dirport row shows.
         config_line_append(&env.options()->MyFamily_, "MyFamily",
                            "ownrelay");
       },
       [](const std::string &d, const routerinfo_t *) {
         EXPECT_FALSE(has_line(d, "family ")) << d;
       }},
      {"family with an unknown nickname keeps it and us",
       [](own_descriptor_env &env) {
         config_line_append(&env.options()->MyFamily_, "MyFamily", "Friend");
       },
       [](const std::string &d, const routerinfo_t *) {
         // The configured value was just "Friend". The written line has the name in lower case and
         // the relay's own digest added in front of it.
         EXPECT_TRUE(has_line(d, "family $" + my_hex() + " friend\n")) << d;
       }},
      {"dummy tap key off",
       [](own_descriptor_env &) {
         // This parameter is not part of the options, so a new environment does not reset it. The
         // loop clears it after the row, which the next row, testing the default, depends on.
         networkstatus_set_param_for_testing("publish-dummy-tap-key", 0);
       },
       [](const std::string &d, const routerinfo_t *ri) {
         EXPECT_FALSE(has_line(d, "onion-key\n")) << d;
         // Without a trailing newline this would catch a crosscert line with anything after the
         // keyword. The ntor cross-certificate below must stay, since it belongs to the other
         // onion key.
         EXPECT_FALSE(has_line(d, "onion-key-crosscert")) << d;
         EXPECT_TRUE(has_line(d, "ntor-onion-key-crosscert ")) << d;
         // The parser accepts a descriptor that has no TAP key and leaves the field null, so code
         // that reads onion_pkey has to allow for that.
         EXPECT_EQ(nullptr, ri->onion_pkey);
       }},
      {"dummy tap key on by default",
       [](own_descriptor_env &) {},
       [](const std::string &d, const routerinfo_t *ri) {
         // The prefix spans two lines, which proves that the key object follows its keyword
         // directly.
         EXPECT_TRUE(has_line(d, "onion-key\n-----BEGIN RSA PUBLIC KEY"));
         EXPECT_TRUE(has_line(d, "onion-key-crosscert\n"));
         EXPECT_NE(nullptr, ri->onion_pkey);
       }},
      {"non-authority dirport is written as 0",
       [](own_descriptor_env &env) {
         config_line_append(&env.options()->DirPort_lines, "DirPort", "9030");
         // Appending a DirPort line changes just the configuration text. reparse_ports() has to
         // run before build() for the port to count as configured.
         ASSERT_TRUE(env.reparse_ports());
       },
       [](const std::string &d, const routerinfo_t *ri) {
         // Offset 0 means that the router line opens the document. The final 0 stands where the
         // configured 9030 would have been.
         EXPECT_EQ(0u, d.find("router ownrelay 203.0.113.20 9001 0 0\n"))
             << d;
         EXPECT_EQ(0, ri->ipv4_dirport);
       }},
      {"ipv6 orport published",
       [](own_descriptor_env &env) {
         config_line_append(&env.options()->ORPort_lines, "ORPort",
                            "[2001:db8::5]:9002");
         ASSERT_TRUE(env.reparse_ports());
         vek_addr_t v6;
         vek_addr_parse(&v6, "2001:db8::5");
         // The port line and the relay's known IPv6 address are separate inputs. This records the
         // address as one that came from configuration, matching the address in the ORPort line.
         resolved_addr_set_last(&v6, RESOLVED_ADDR_CONFIGURED, nullptr);
       },
       [](const std::string &d, const routerinfo_t *ri) {
         EXPECT_TRUE(has_line(d, "or-address [2001:db8::5]:9002\n")) << d;
         EXPECT_EQ(9002, ri->ipv6_orport);
       }},
      {"ipv6 orport left out",
       [](own_descriptor_env &env) {
         config_line_append(&env.options()->ORPort_lines, "ORPort",
                            "[2001:db8::5]:9002");
         ASSERT_TRUE(env.reparse_ports());
         vek_addr_t v6;
         vek_addr_parse(&v6, "2001:db8::5");
         resolved_addr_set_last(&v6, RESOLVED_ADDR_CONFIGURED, nullptr);
         // Setup is otherwise the same as in the row before, so the missing or-address line can be
         // put down to this flag alone.
         mark_my_descriptor_if_omit_ipv6_changes("test", true);
       },
       [](const std::string &d, const routerinfo_t *ri) {
         // The flag is not held in the options, so it is switched back before the expectations and
         // later rows publish IPv6 as usual.
         mark_my_descriptor_if_omit_ipv6_changes("test", false);
         EXPECT_FALSE(has_line(d, "or-address ")) << d;
         EXPECT_EQ(0, ri->ipv6_orport);
       }},
      {"bridge",
       [](own_descriptor_env &env) {
         env.options()->BridgeRelay = 1;
         // The same family value produced a line in the "Friend" row above, so its absence here
         // comes from BridgeRelay.
         config_line_append(&env.options()->MyFamily_, "MyFamily", "Friend");
       },
       [](const std::string &d, const routerinfo_t *) {
         EXPECT_TRUE(has_line(d, "bridge-distribution-request any\n")) << d;
         EXPECT_FALSE(has_line(d, "family ")) << d;
       }},
      {"bridge distribution lower case",
       [](own_descriptor_env &env) {
         env.options()->BridgeRelay = 1;
         // The option holds a heap string, hence the copy. Upper case is used on purpose: the
         // descriptor is expected to carry "https".
         env.options()->BridgeDistribution = vek_strdup("HTTPS");
       },
       [](const std::string &d, const routerinfo_t *) {
         EXPECT_TRUE(has_line(d, "bridge-distribution-request https\n"))
             << d;
       }},
      {"contact with a line feed is escaped",
       [](own_descriptor_env &env) {
         // Written raw, the text after the line feed would stand at the start of a line and read
         // as the router line of another descriptor.
         env.options()->ContactInfo = vek_strdup("ops\nrouter evil");
       },
       [](const std::string &d, const routerinfo_t *ri) {
         EXPECT_TRUE(has_line(d, "contact \"ops\\nrouter evil\"\n")) << d;
         EXPECT_FALSE(has_line(d, "router evil")) << d;
         // The parser does not undo the escaping: contact_info keeps the quotes and the two
         // characters backslash and n. Code that shows the contact gets the quoted form.
         EXPECT_STREQ("\"ops\\nrouter evil\"", ri->contact_info);
       }},
      {"plain contact",
       [](own_descriptor_env &env) {
         env.options()->ContactInfo = vek_strdup("ops at example");
       },
       [](const std::string &d, const routerinfo_t *) {
         // Text that needs no escaping is written without quotes, so the quoted form appears just
         // for values like the one in the row above.
         EXPECT_TRUE(has_line(d, "contact ops at example\n")) << d;
       }},
  };
  for (const writer_row &row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before env, so it is destroyed after it: the environment goes away while the
    // options it worked on are still in place.
    scoped_options fresh;
    own_descriptor_env env;
    ASSERT_TRUE(env.ok());
    // Setup has to come before build(), since the descriptor is a snapshot of the options and
    // parameters at that moment.
    row.setup(env);
    ASSERT_EQ(1, env.build());
    const std::string d = env.descriptor();
    ASSERT_FALSE(d.empty());
    routerinfo_t *back = parse_descriptor(d);
    ASSERT_NE(nullptr, back) << d;
    row.check(d, back);
    routerinfo_free(back);
    networkstatus_clear_params_for_testing();
  }
}

// Directory service is offered only when the accounting quota could
// sustain the relay's rate for the whole period (both directions under
// the sum rule; reads alone do not limit it).
TEST_F(OwnDescriptor, DirectoryServiceUnderAccounting) {
  // The 64-bit type matters: 1048576 * 86400 is 90596966400, which does not fit in 32 bits.
  constexpr uint64_t kRate = 1 << 20;  // bytes per second
  // The quotas sit close to the limit of 90596966400 bytes. One byte less fails, while one more
  // second's worth, 90598014976, passes. Under the sum rule the same quota leaves 45299007488 for
  // one direction, about half a day at the rate, and fails. Under the in rule even a quota of 1
  // byte does not stop the service.
  struct row {
    const char *name;
    uint64_t max;
    int rule;
    bool advertised;
  } rows[] = {
      {"no accounting", 0, ACCT_RULE_MAX, true},
      {"quota below a day at the rate", kRate * 86400 - 1, ACCT_RULE_MAX,
       false},
      {"quota above a day at the rate", kRate * 86401, ACCT_RULE_MAX, true},
      {"sum rule halves the quota", kRate * 86401, ACCT_RULE_SUM, false},
      {"in rule keeps the bandwidth rule", 1, ACCT_RULE_IN, true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    scoped_options fresh;
    own_descriptor_env env;
    ASSERT_TRUE(env.ok());
    env.options()->BandwidthRate = kRate;
    env.options()->AccountingMax = r.max;
    env.options()->AccountingRule_ = r.rule;
    accounting_vars().interval_start = 1000;
    // The period is 86400 seconds long, the same day the quotas in the table are computed from.
    // Changing one without the other moves the limit.
    accounting_vars().interval_end = 1000 + 86400;
    ASSERT_EQ(1, env.build());
    EXPECT_EQ(has_line(env.descriptor(), "tunnelled-dir-server\n"),
              r.advertised);
    // accounting_vars() hands out a reference to shared state, so the interval is set back to its
    // initial values before another row or test runs.
    accounting_vars() = accounting_vars_t{};
  }
}

TEST_F(OwnDescriptor, BrokenResolverRejectsEverything) {
  // The event base is put in place before dns_init() is called further down.
  ensure_event_base();
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  or_options_t *o = env.options();
  o->ExitRelay = 1;
  // The policy accepts everything, so a descriptor that rejects everything can only owe that to
  // the failed resolver.
  config_line_append(&o->ExitPolicy, "ExitPolicy", "accept *:*");
  // A directory where the resolver file should be: it cannot be read.
  const std::string resolv = env.dir().sub("resolv.conf.d");
  std::filesystem::create_directories(resolv);
  o->ServerDNSResolvConfFile = vek_strdup(resolv.c_str());
  // The failure has to be on record before build(), because the policy is decided while the
  // descriptor is written.
  ASSERT_NE(0, dns_init());
  ASSERT_TRUE(has_dns_init_failed());
  ASSERT_EQ(1, env.build());
  const std::string d = env.descriptor();
  EXPECT_NE(std::string::npos, d.find("\nreject *:*\n")) << d;
  // This looks for the word anywhere in the document and not just at a line start, so no form of
  // accept rule may remain.
  EXPECT_EQ(std::string::npos, d.find("accept")) << d;
  EXPECT_EQ(1, router_my_exit_policy_is_reject_star());
  vek_addr_t a;
  vek_addr_parse(&a, "198.51.100.7");
  // The result 1 is a refusal by a known policy, unlike the -1 that the next test gets before a
  // descriptor exists.
  EXPECT_EQ(1, router_compare_to_my_exit_policy(&a, 80));
  // A readable file again clears the failure for the tests that follow.
  vek_free(o->ServerDNSResolvConfFile);
  o->ServerDNSResolvConfFile =
      vek_strdup(env.dir().put("resolv.conf", "nameserver 127.0.0.1\n").c_str());
  EXPECT_EQ(0, dns_init());
  dns_free_all();
}

TEST_F(OwnDescriptor, ExitPolicyAnswersComeFromTheDescriptor) {
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  or_options_t *o = env.options();
  o->ExitRelay = 1;
  o->ExitPolicyRejectPrivate = 0;
  config_line_append(&o->ExitPolicy, "ExitPolicy",
                     "accept 198.51.100.0/24:80, reject *:*");
  vek_addr_t a;
  vek_addr_parse(&a, "198.51.100.7");
  // Before the first build every stream is refused.
  EXPECT_EQ(-1, router_compare_to_my_exit_policy(&a, 80));
  // Without a descriptor the answer is -1, neither yes nor no, so a caller that tests it as a
  // plain truth value would take it for reject-star.
  EXPECT_EQ(-1, router_my_exit_policy_is_reject_star());
  ASSERT_EQ(1, env.build());
  EXPECT_EQ(0, router_compare_to_my_exit_policy(&a, 80));
  EXPECT_EQ(1, router_compare_to_my_exit_policy(&a, 443));
  // A missing address gives -1 even though port 80 is open for one network: there is no definite
  // answer for it.
  EXPECT_EQ(-1, router_compare_to_my_exit_policy(nullptr, 80));
  EXPECT_EQ(0, router_my_exit_policy_is_reject_star());
  const std::string d = env.descriptor();
  EXPECT_NE(std::string::npos, d.find("\naccept 198.51.100.0/24:80\n")) << d;
  // The returned text belongs to the caller, who releases it with vek_free().
  char *text = router_dump_exit_policy_to_string(router_get_my_routerinfo(),
                                                 1, 0);
  EXPECT_NE(nullptr, strstr(text, "accept 198.51.100.0/24:80"));
  vek_free(text);
}

TEST_F(OwnDescriptor, EndsAndDigestsOfThePair) {
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  ASSERT_EQ(1, env.build());
  const std::string d = env.descriptor();
  const std::string e = env.extrainfo();
  ASSERT_FALSE(e.empty());
  // One empty line after the descriptor's signature, none after the
  // extra-info document's.
  const std::string end = "-----END SIGNATURE-----\n";
  // Guards the unsigned subtraction below, which would wrap around for a document shorter than the
  // expected ending.
  ASSERT_GE(d.size(), end.size() + 1);
  EXPECT_EQ(end + "\n", d.substr(d.size() - end.size() - 1));
  EXPECT_EQ(end, e.substr(e.size() - end.size()));
  EXPECT_NE("\n\n", e.substr(e.size() - 2));
  // The descriptor names the extra-info by SHA-1 (hex) and SHA-256
  // (base64) of the whole document.
  const size_t sig = e.find("\nrouter-signature\n");
  char sha1[DIGEST_LEN];
  // The SHA-1 input stops right after the "router-signature" line, before the signature itself.
  // The marker is 18 bytes with both newlines, so a match at offset 500 means that 518 bytes are
  // hashed. The SHA-256 below takes the full text, signature included.
  crypto_digest(sha1, e.c_str(), sig + strlen("\nrouter-signature\n"));
  char sha1_hex[HEX_DIGEST_LEN + 1];
  base16_encode(sha1_hex, sizeof(sha1_hex), sha1, DIGEST_LEN);
  char sha256[DIGEST256_LEN];
  crypto_digest256(sha256, e.c_str(), e.size(), DIGEST_SHA256);
  char sha256_b64[BASE64_DIGEST256_LEN + 1];
  digest256_to_base64(sha256_b64, sha256);
  EXPECT_TRUE(has_line(d, std::string("extra-info-digest ") + sha1_hex + " " +
                              sha256_b64 + "\n"))
      << d;
  // Both parse, and they belong together.
  routerinfo_t *ri = parse_descriptor(d);
  ASSERT_NE(nullptr, ri);
  extrainfo_t *ei =
      extrainfo_parse_entry_from_string(e.c_str(), nullptr, 1, nullptr,
                                        nullptr);
  ASSERT_NE(nullptr, ei);
  // Zero means compatible. The extra-info document is checked against the identity key and the
  // cached details taken from the parsed descriptor, so the pair is judged as another reader would
  // judge it.
  EXPECT_EQ(0, routerinfo_incompatible_with_extrainfo(ri->identity_pkey, ei,
                                                      &ri->cache_info,
                                                      nullptr));
  // Takes the raw 20-byte digest, not the hex text that the descriptor prints.
  EXPECT_TRUE(router_extrainfo_digest_is_me(sha1));
  extrainfo_free(ei);
  routerinfo_free(ri);
  // Without statistics files, the extra-info holds only its header and
  // signatures.
  EXPECT_EQ(0u, e.find("extra-info ownrelay " + my_hex() +
                       "\nidentity-ed25519\n"));
  EXPECT_NE(std::string::npos, e.find("-----END ED25519 CERT-----\npublished "));
}

}  // namespace

namespace {

std::string iso(time_t t) {
  char buf[ISO_TIME_LEN + 1];
  format_iso_time(buf, t);
  return buf;
}

// Writes the statistics file NAME under the data directory: TOKEN and
// END, then FILLER_LINES lines of 70 characters.
void write_stats(const own_descriptor_env &env, const std::string &name,
                 const std::string &token, time_t end,
                 int filler_lines = 0) {
  // The stats directory is created here if it is missing, so the helper can be called several
  // times for one environment.
  const std::filesystem::path dir =
      std::filesystem::path(env.dir().sub("data")) / "stats";
  std::filesystem::create_directories(dir);
  std::ofstream out(dir / name);
  out << token << " " << iso(end) << " (86400 s)\n";
  for (int i = 0; i < filler_lines; ++i)
    out << "stats-filler-" << name.substr(0, 4) << " " << std::string(53, 'x')
        << "\n";
}

// Whether the Ed25519 signature of relay document DOC verifies with KEY.
bool ed_signature_ok(const std::string &doc, const ed25519_public_key_t &key) {
  const std::string mark = "router-sig-ed25519 ";
  const size_t at = doc.find("\n" + mark);
  if (at == std::string::npos)
    return false;
  // AT points at the newline, so one more byte is skipped along with the 19 of the keyword and its
  // space. The signed text runs up to and including that space and ends where the base64 begins.
  const size_t sig_at = at + 1 + mark.size();
  const std::string signed_part =
      std::string(ROUTER_DESC_ED_SIG_PREFIX) + doc.substr(0, sig_at);
  char digest[DIGEST256_LEN];
  // The signature is made over this digest and not over the text itself, and the prefix is hashed
  // first, so the same bytes without the prefix would not verify.
  crypto_digest256(digest, signed_part.data(), signed_part.size(),
                   DIGEST_SHA256);
  ed25519_signature_t sig;
  if (ed25519_signature_from_base64(
          &sig, doc.substr(sig_at, ED25519_SIG_BASE64_LEN).c_str()) < 0)
    return false;
  return ed25519_checksig(&sig, reinterpret_cast<const uint8_t *>(digest),
                          sizeof(digest), &key) == 0;
}

TEST_F(OwnDescriptor, StatisticsFilesByTheirEndTime) {
  // Taken once, so all rows are measured from the same moment. The rows place the limits between
  // 24 and 26 hours back and between 30 minutes and 2 hours ahead, without fixing the exact
  // second.
  const time_t now = time(nullptr);
  const struct {
    const char *name;
    time_t end;
    bool included;
  } rows[] = {
      {"ended 26 hours ago", now - 26 * 3600, false},
      {"ended 24 hours ago", now - 24 * 3600, true},
      {"ends 30 minutes ahead", now + 1800, true},
      {"ends 2 hours ahead", now + 7200, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    scoped_options fresh;
    own_descriptor_env env;
    ASSERT_TRUE(env.ok());
    env.options()->DirReqStatistics_ = 1;
    write_stats(env, "dirreq-stats", "dirreq-stats-end", row.end);
    ASSERT_EQ(1, env.build());
    const std::string e = env.extrainfo();
    // The search includes the row's own time, and comparing with the flag tests both directions: a
    // block that should be there and one that should not.
    EXPECT_EQ(row.included,
              e.find("\ndirreq-stats-end " + iso(row.end)) !=
                  std::string::npos)
        << e;
  }
}

TEST_F(OwnDescriptor, LoadStatsFile) {
  scoped_options fresh;
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  const time_t now = time(nullptr);
  const std::filesystem::path dir =
      std::filesystem::path(env.dir().sub("data")) / "stats";
  std::filesystem::create_directories(dir);
  // Three outcomes are told apart: 0 when there is nothing to load, -1 when the contents cannot be
  // used, and 1 when the text is handed over. An empty file counts as nothing to load, not as
  // damaged.
  const struct {
    const char *name;
    std::string contents;  // "-" for no file
    int result;
  } rows[] = {
      {"missing", "-", 0},
      {"empty", "", 0},
      {"token absent", "other-end " + iso(now) + " (86400 s)\n", -1},
      {"token not at a line start", "x exit-stats-end " + iso(now) + "\n",
       -1},
      {"line too short", "exit-stats-end 2026-01-01\n", -1},
      {"bad time", "exit-stats-end 2026-13-45 99:99:99 (86400 s)\n", -1},
      {"current", "a 1\nexit-stats-end " + iso(now) + " (86400 s)\n", 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what the row before wrote; otherwise "missing" would hold just because it comes first
    // in the table.
    std::filesystem::remove(dir / "exit-stats");
    if (row.contents != "-")
      std::ofstream(dir / "exit-stats") << row.contents;
    char *out = nullptr;
    EXPECT_EQ(row.result,
              load_stats_file("stats/exit-stats", "exit-stats-end", now, &out));
    if (row.result == 1) {
      ASSERT_NE(nullptr, out);
      // The whole file comes back, including the "a 1" line ahead of the end token, not just the
      // part from the token on.
      EXPECT_EQ(row.contents, out);
    } else {
      EXPECT_EQ(nullptr, out);
    }
    vek_free(out);
  }
}

// Over the upload limit the last statistics blocks go one by one, and
// the document is signed again over what remains.
TEST_F(OwnDescriptor, OversizedExtraInfoDropsLastBlocks) {
  own_descriptor_env env;
  ASSERT_TRUE(env.ok());
  or_options_t *o = env.options();
  o->DirReqStatistics_ = 1;
  o->EntryStatistics = 1;
  o->CellStatistics = 1;
  o->ExitPortStatistics = 1;
  o->ConnDirectionStatistics = 1;
  const time_t now = time(nullptr);
  // About 15000 bytes each: five are 75000, three fit under 49744.
  write_stats(env, "dirreq-stats", "dirreq-stats-end", now, 214);
  write_stats(env, "entry-stats", "entry-stats-end", now, 214);
  // The file name and the keyword inside it differ here and in conn-stats, so the checks below
  // look for the keywords.
  write_stats(env, "buffer-stats", "cell-stats-end", now, 214);
  write_stats(env, "exit-stats", "exit-stats-end", now, 214);
  write_stats(env, "conn-stats", "conn-bi-direct", now, 214);
  ASSERT_EQ(1, env.build());
  const std::string e = env.extrainfo();
  // The size is measured up to the signature. If the marker were absent, find() would return the
  // largest size_t and the check would fail as well.
  EXPECT_LE(e.find("\nrouter-signature\n"), 49744u);
  EXPECT_NE(std::string::npos, e.find("\ndirreq-stats-end "));
  EXPECT_NE(std::string::npos, e.find("\nentry-stats-end "));
  EXPECT_NE(std::string::npos, e.find("\ncell-stats-end "));
  // The blocks go from the end: conn-bi-direct was added last and leaves first, then exit-stats. A
  // different order of adding would change which ones survive.
  EXPECT_EQ(std::string::npos, e.find("\nexit-stats-end "));
  EXPECT_EQ(std::string::npos, e.find("\nconn-bi-direct "));
  // With about 15450 bytes a block, five come to some 77000, four to 62000 and three to 46000, so
  // two removals bring the document under the limit.
  EXPECT_EQ(2, logs_.count("Removing last added statistics."));
  // Checked with the signing key, not the master identity key. A signature left over from the
  // longer text would fail, since the digest covers everything before it.
  EXPECT_TRUE(ed_signature_ok(e, get_master_signing_keypair()->pubkey));
  extrainfo_t *ei = extrainfo_parse_entry_from_string(e.c_str(), nullptr, 1,
                                                      nullptr, nullptr);
  EXPECT_NE(nullptr, ei);
  extrainfo_free(ei);
}

}  // namespace
