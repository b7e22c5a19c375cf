// Consensus entries written in each form: the lines of every form, the
// descriptor a vote or controller entry reads, and the consensus forms
// read back by the entry parser.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/or/policy/policies.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/dirparse/rs_protocol_memo.h"
#include "feature/nodelist/routerstatus_format.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/nodelist/vote_routerstatus_st.h"
#include "lib/container/smartlist.h"
#include "lib/memarea/memarea.h"
#include "support/log_capture.h"
#include "feature/nodelist/routerlist_fixture.h"

namespace {

// Builds relay records by hand, formats them and compares the result as whole strings, so a
// changed byte, a missing line or a different line order fails a row. EntryFormat supplies the
// record, the one listed descriptor and a wrapper that turns the C string into a std::string. One
// test walks a table of consensus, controller and vote entries, another asks for a vote entry
// whose descriptor is not listed, and the last hands formatted consensus text to the entry parser.
// Rows that expect "p" lines or a bandwidth of 2000 need add_descriptor() to have run first.
constexpr time_t kPublished = 1797328800;  // "2026-12-15 10:00:00"
// Identity 0x05 has a descriptor in the router list (digest 0x66);
// identity 0x09 has none.
const char kId5[] = "BQUFBQUFBQUFBQUFBQUFBQUFBQU";
// A 20-byte digest takes 28 base64 characters with padding. Entries leave the trailing "=" off, so
// these constants have 27.
const char kId9[] = "CQkJCQkJCQkJCQkJCQkJCQkJCQk";
const char kDigest66[] = "ZmZmZmZmZmZmZmZmZmZmZmZmZmY";

// entry() and format() are static and work on plain records; add_descriptor() is the one helper
// here that changes the router list.
struct EntryFormat : RouterListFixture {
  // A listed relay: Fast, Running, Valid, 1234 kB/s, at 192.0.2.ID.
  static vote_routerstatus_t entry(uint8_t id) {
    // Zero-filled, so a flag, port or vote field not set below stays off, and a row's edit has to
    // name just what it changes.
    vote_routerstatus_t vrs{};
    routerstatus_t &rs = vrs.status;
    snprintf(rs.nickname, sizeof(rs.nickname), "relay%u", unsigned(id));
    memset(rs.identity_digest, id, DIGEST_LEN);
    // Fills the first 20 bytes with the byte add_descriptor() gives its descriptor, so record and
    // descriptor agree. The field has room for a 32-byte digest, which the microdescriptor row of
    // the parse test uses.
    memset(rs.descriptor_digest, 0x66, DIGEST_LEN);
    vek_addr_parse(&rs.ipv4_addr, ("192.0.2." + std::to_string(id)).c_str());
    rs.ipv4_orport = 9001;
    rs.ipv4_dirport = 9030;
    // With a null IPv6 address no "a" line is expected; a row that wants one sets both address and
    // port.
    vek_addr_make_null(&rs.ipv6_addr, AF_INET6);
    rs.is_fast = rs.is_flagged_running = rs.is_valid = 1;
    rs.has_bandwidth = 1;
    // Differs from the descriptor's 2000 on purpose: the "w" line then tells which source was
    // used. Controller rows expect 1234 from this record, vote rows 2000 from the descriptor.
    rs.bandwidth_kb = 1234;
    // Reaches the formatter only when the whole vote record is passed. A vote row with declared -1
    // prints this time, while controller rows, which pass no vote record, print 2038-01-01
    // 00:00:00.
    vrs.published_on = kPublished;
    return vrs;
  }
  // Relay 5's descriptor: 2000 kB/s, accepting port 80 only.
  void add_descriptor() {
    routerinfo_t *ri = make_ri(5, 0x66, now - 3600);
    // In bytes per second: 2000000 / 1000 gives the 2000 of the vote rows. The three values are
    // equal, so the result does not depend on which of them is the smallest.
    ri->bandwidthrate = ri->bandwidthburst = ri->bandwidthcapacity = 2000000;
    // Policy entries match in order, so the accept has to come before the catch-all reject; the
    // pair is summarised as "accept 80".
    append_exit_policy_string(&ri->exit_policy, "accept *:80");
    append_exit_policy_string(&ri->exit_policy, "reject *:*");
    const char *msg = nullptr;
    // A fatal assertion in a helper returns from the helper alone; the calling test would go on
    // without the descriptor.
    ASSERT_EQ(router_add_to_routerlist(ri, &msg, 1, 0), ROUTER_ADDED)
        << msg;
  }
  static std::string format(const vote_routerstatus_t &vrs,
                            routerstatus_format_type_t form,
                            const char *version = nullptr,
                            const char *protocols = nullptr,
                            time_t declared = -1, bool pass_vote = false) {
    // The status is passed in every form; the enclosing vote record goes along only with
    // pass_vote. The returned text belongs to the caller.
    char *text = routerstatus_format_entry(&vrs.status, version, protocols,
                                           form, pass_vote ? &vrs : nullptr,
                                           declared);
    // A refused entry comes back as null. Mapping it to "(null)" lets tests compare it like any
    // other text and keeps std::string from being built from a null pointer.
    std::string out = text ? text : "(null)";
    vek_free(text);
    return out;
  }
};

TEST_F(EntryFormat, EveryFormWritesItsLines) {
  add_descriptor();
  // The two sides of the version length limit: 120 characters give a "v" line, while with 121 the
  // whole line is left out, not shortened.
  const std::string v120(120, 'v'), v121(121, 'v');
  // Start of the "r" line up to the descriptor digest. The microdescriptor row spells out its own
  // start because that form omits the digest.
  const std::string r5 = std::string("r relay5 ") + kId5 + " " + kDigest66;
  const std::string r9 = std::string("r relay9 ") + kId9 + " " + kDigest66;
  struct row {
    const char *name;
    uint8_t id;
    // A plain function pointer, so the edits must be lambdas without captures and cannot use the
    // test's locals.
    void (*edit)(vote_routerstatus_t *);
    routerstatus_format_type_t form;
    // Borrowed from v120 and v121, which outlive the table.
    const char *version;
    time_t declared;
    bool pass_vote;
    std::string want;
  };
  auto none = [](vote_routerstatus_t *) {};
  const row rows[] = {
      {"ns consensus", 5, none, RS_FORMAT_CONSENSUS, nullptr, kPublished,
       false, r5 + " 2026-12-15 10:00:00 192.0.2.5 9001 9030\n"},
      {"microdescriptor consensus: seven fields", 5, none,
       RS_FORMAT_CONSENSUS_MICRODESC, nullptr, kPublished, false,
       std::string("r relay5 ") + kId5 +
           " 2026-12-15 10:00:00 192.0.2.5 9001 9030\n"},
      {"IPv6 ORPort", 5,
       [](vote_routerstatus_t *v) {
         vek_addr_parse(&v->status.ipv6_addr, "2001:db8::5");
         v->status.ipv6_orport = 9002;
       },
       RS_FORMAT_CONSENSUS, nullptr, kPublished, false,
       r5 + " 2026-12-15 10:00:00 192.0.2.5 9001 9030\n"
            "a [2001:db8::5]:9002\n"},
      {"no IPv4 address", 5,
       [](vote_routerstatus_t *v) { memset(&v->status.ipv4_addr, 0,
                                           sizeof(v->status.ipv4_addr)); },
       RS_FORMAT_CONSENSUS, nullptr, kPublished, false,
       r5 + " 2026-12-15 10:00:00 ??? 9001 9030\n"},
      {"controller, consensus bandwidth, no descriptor", 9, none,
       RS_FORMAT_CONTROL, nullptr, -1, false,
       r9 + " 2038-01-01 00:00:00 192.0.2.9 9001 9030\n"
            "s Fast Running Valid\npr Link=1-5\nw Bandwidth=1234\n"},
      {"controller, flagless, neither bandwidth nor descriptor", 9,
       [](vote_routerstatus_t *v) {
         // Clears has_bandwidth but leaves bandwidth_kb at 1234. The expected "w Bandwidth=0"
         // shows that the flag decides, not the number, and the "s" line is still written with no
         // names after it.
         v->status.is_fast = v->status.is_flagged_running =
             v->status.is_valid = v->status.has_bandwidth = 0;
       },
       RS_FORMAT_CONTROL, nullptr, -1, false,
       r9 + " 2038-01-01 00:00:00 192.0.2.9 9001 9030\ns\npr Link=1-5\n"
            "w Bandwidth=0\n"},
      {"controller, every flag", 9,
       [](vote_routerstatus_t *v) {
         // These ten flags join the three that entry() sets, which makes the thirteen names
         // expected. They come out in alphabetical order, whatever the order of assignment here.
         routerstatus_t &rs = v->status;
         rs.is_authority = rs.is_bad_exit = rs.is_exit = rs.is_possible_guard =
             rs.is_hs_dir = rs.is_middle_only = rs.is_stable =
                 rs.is_staledesc = rs.is_sybil = rs.is_v2_dir = 1;
       },
       RS_FORMAT_CONTROL, nullptr, -1, false,
       r9 + " 2038-01-01 00:00:00 192.0.2.9 9001 9030\n"
            "s Authority BadExit Exit Fast Guard HSDir MiddleOnly Running "
            "Stable StaleDesc Sybil V2Dir Valid\npr Link=1-5\n"
            "w Bandwidth=1234\n"},
      {"controller with descriptor: policy summary", 5, none,
       RS_FORMAT_CONTROL, nullptr, -1, false,
       r5 + " 2038-01-01 00:00:00 192.0.2.5 9001 9030\n"
            "s Fast Running Valid\npr Link=1-5\nw Bandwidth=1234\n"
            "p accept 80\n"},
      {"version of 120 characters", 9, none, RS_FORMAT_CONTROL, v120.c_str(),
       -1, false,
       r9 + " 2038-01-01 00:00:00 192.0.2.9 9001 9030\n"
            "s Fast Running Valid\nv " + v120 + "\npr Link=1-5\n"
            "w Bandwidth=1234\n"},
      {"version of 121 characters", 9, none, RS_FORMAT_CONTROL, v121.c_str(),
       -1, false,
       r9 + " 2038-01-01 00:00:00 192.0.2.9 9001 9030\n"
            "s Fast Running Valid\npr Link=1-5\nw Bandwidth=1234\n"},
      {"vote, measured authority with guard fraction", 5,
       [](vote_routerstatus_t *v) {
         // For an authority the measurement is written as MeasuredButAuthority, not Measured, and
         // Bandwidth still comes from the descriptor.
         v->status.is_authority = 1;
         v->has_measured_bw = 1;
         v->measured_bw_kb = 500;
         v->status.has_guardfraction = 1;
         v->status.guardfraction_percentage = 20;
       },
       RS_FORMAT_VOTE, nullptr, -1, true,
       r5 + " 2026-12-15 10:00:00 192.0.2.5 9001 9030\n"
            "s Authority Fast Running Valid\npr Link=1-5\n"
            "w Bandwidth=2000 MeasuredButAuthority=500 GuardFraction=20\n"
            "p accept 80\nid ed25519 none\n"
            "stats wfu=0.000000 tk=0 mtbf=0\n"},
      {"vote, measured relay with an Ed25519 identity", 5,
       [](vote_routerstatus_t *v) {
         // Without the authority flag the same field is written as Measured=700. This row also
         // passes a declared time of kPublished + 60, and the expected 10:01:00 shows that it wins
         // over published_on.
         v->has_measured_bw = 1;
         v->measured_bw_kb = 700;
         memset(v->ed25519_id, 0x42, sizeof(v->ed25519_id));
       },
       RS_FORMAT_VOTE, nullptr, kPublished + 60, true,
       r5 + " 2026-12-15 10:01:00 192.0.2.5 9001 9030\n"
            "s Fast Running Valid\npr Link=1-5\n"
            "w Bandwidth=2000 Measured=700\np accept 80\n"
            "id ed25519 QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI\n"
            "stats wfu=0.000000 tk=0 mtbf=0\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh record for each row, so that one row's edit cannot leak into the next.
    vote_routerstatus_t vrs = entry(r.id);
    r.edit(&vrs);
    // "Link=1-5" is passed in the consensus rows too, though they expect no "pr" line: those forms
    // end after "r" and "a".
    EXPECT_EQ(format(vrs, r.form, r.version, "Link=1-5", r.declared,
                     r.pass_vote),
              r.want);
  }
}

// Relay 9 has no descriptor in the list, so the vote form gives up on the entire entry instead of
// writing one without the descriptor's values.
TEST_F(EntryFormat, VoteNeedsTheListedDescriptor) {
  log_capture logs;
  EXPECT_EQ(format(entry(9), RS_FORMAT_VOTE, nullptr, nullptr, -1, true),
            "(null)");
  std::string id_hex, digest_hex;
  // Twenty rounds give 40 hex digits for each digest, the form in which the warning names them.
  for (size_t i = 0; i < DIGEST_LEN; ++i) {
    id_hex += "09";
    digest_hex += "66";
  }
  EXPECT_TRUE(logs.has("Cannot get any descriptor for " + id_hex +
                       " (wanted descriptor " + digest_hex + ")."));
}

// An entry of either consensus flavour, with the lines the consensus
// writer adds after "r" and "a", parses back to the record it came from.
TEST_F(EntryFormat, ConsensusEntriesParseBackToEqualRecords) {
  struct row {
    const char *name;
    routerstatus_format_type_t form;
    consensus_flavor_t flav;
    // Lines the formatter does not write. They must agree with the record below, since the parsed
    // fields are compared with it.
    std::string tail;
  };
  const row rows[] = {
      {"ns", RS_FORMAT_CONSENSUS, FLAV_NS,
       "s Exit Fast Running Valid\npr Link=1-5\nw Bandwidth=1234\n"},
      {"microdesc", RS_FORMAT_CONSENSUS_MICRODESC, FLAV_MICRODESC,
       "s Exit Fast Running Valid\npr Link=1-5\nw Bandwidth=1234\n"
       "m d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3d3c\n"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    vote_routerstatus_t vrs = entry(5);
    routerstatus_t &want = vrs.status;
    // Matches the "Exit" in the tail; entry() already sets the other three flags named there.
    want.is_exit = 1;
    vek_addr_parse(&want.ipv6_addr, "2001:db8::5");
    want.ipv6_orport = 9002;
    // The "r" line of this flavour has no digest, so the parser takes it from the "m" line: 32
    // bytes, which must equal the ones set here.
    if (r.flav == FLAV_MICRODESC)
      memset(want.descriptor_digest, 0x77, DIGEST256_LEN);
    const std::string text =
        format(vrs, r.form, nullptr, nullptr, kPublished) + r.tail;
    memarea_t *area = memarea_new();
    smartlist_t *tokens = smartlist_new();
    // The parser advances this pointer, so it is kept apart from the text.
    const char *s = text.c_str();
    rs_protocol_memo memo;
    routerstatus_t *got = routerstatus_parse_entry_from_string(
        area, &s, text.c_str() + text.size(), tokens, nullptr, nullptr, 32,
        r.flav, &memo, nullptr);
    ASSERT_NE(got, nullptr) << text;
    EXPECT_STREQ(got->nickname, want.nickname);
    EXPECT_EQ(0, memcmp(got->identity_digest, want.identity_digest, DIGEST_LEN));
    // The ns flavour carries a 20-byte digest, the microdescriptor flavour a 32-byte one.
    EXPECT_EQ(0, memcmp(got->descriptor_digest, want.descriptor_digest,
                        r.flav == FLAV_NS ? DIGEST_LEN : DIGEST256_LEN));
    EXPECT_EQ(0, vek_addr_compare(&got->ipv4_addr, &want.ipv4_addr, CMP_EXACT));
    EXPECT_EQ(0, vek_addr_compare(&got->ipv6_addr, &want.ipv6_addr, CMP_EXACT));
    EXPECT_EQ(got->ipv4_orport, want.ipv4_orport);
    EXPECT_EQ(got->ipv4_dirport, want.ipv4_dirport);
    EXPECT_EQ(got->ipv6_orport, want.ipv6_orport);
    EXPECT_EQ(got->is_exit, want.is_exit);
    EXPECT_EQ(got->is_fast, want.is_fast);
    EXPECT_EQ(got->is_flagged_running, want.is_flagged_running);
    EXPECT_EQ(got->is_valid, want.is_valid);
    // Not named in the "s" line, so this checks that an absent flag stays 0.
    EXPECT_EQ(got->is_authority, want.is_authority);
    EXPECT_EQ(got->bandwidth_kb, want.bandwidth_kb);
    // The parser has to stop exactly at the end: a line left over would be taken for the start of
    // the next entry.
    EXPECT_EQ(s, text.c_str() + text.size());
    routerstatus_free(got);
    smartlist_free(tokens);
    memarea_drop_all(area);
  }
}

}  // namespace
