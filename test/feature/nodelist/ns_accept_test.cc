// Accepting generated consensuses against five configured authorities:
// installed, kept waiting for certificates or refused, with the cache
// files holding the offered bytes; the start-up reload of both flavours;
// the entries a controller is told about; the questions asked about the
// consensus on a clock the test sets.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/sched/scheduler.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "core/or/sched/circuitmux_ewma.h"
#include "core/or/circuit/circuitstats.h"
#include "feature/client/bridge_line.h"
#include "feature/client/bridges.h"
#include "feature/dirparse/ns_parse.h"
#include "feature/nodelist/authcert.h"
#include "feature/nodelist/authcert_internal.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/nodelist/nodelist.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/routerstatus_st.h"
#include "feature/dirclient/dlstatus.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "lib/err/util_bug.h"
#include "lib/fs/mmap.h"
#include "lib/wallclock/approx_time.h"
#include "support/dirdocs/dirdocs_netstatus.h"
#include "support/log_capture.h"
#include "support/scoped_options.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// With five voters a consensus needs 5/2 + 1 = 3 good signatures. The signer and certificate lists
// in the tests are chosen around that number: {0, 1} falls short, {0, 1, 2} is just enough.
constexpr int N_ACCEPT_AUTHS = 5;
constexpr time_t ACCEPT_DAY = 86400;

// Built once and then never changed, because consensus() puts pointers to these elements into the
// documents it renders and every test must see the same keys.
const std::vector<dirdocs_authority> &accept_auths() {
  static const std::vector<dirdocs_authority> all =
      dirdocs_make_authorities(N_ACCEPT_AUTHS, 41);
  return all;
}

// SHA3-256 of TEXT's signed part: from its start through the space after
// "directory-signature", the digest a client names when it asks for a diff.
std::string sha3_as_signed(const std::string &text) {
  // The leading newline ties the match to the start of a line. The mark is 21 bytes long, and
  // adding its size to the position found takes in the newline, the keyword and the trailing
  // space. Only the first match counts, so further signatures don't change the digest.
  const std::string mark = "\ndirectory-signature ";
  const size_t end = text.find(mark);
  // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
  // value.
  EXPECT_NE(end, std::string::npos);
  char out[DIGEST256_LEN];
  crypto_digest256(out, text.data(), end + mark.size(), DIGEST_SHA3_256);
  // The length is given explicitly because a binary digest may contain zero bytes, which would
  // otherwise cut the string short.
  return std::string(out, sizeof out);
}

// Copies the digest out as a string of fixed length, so that a mismatch with sha3_as_signed() is
// compared over the full 32 bytes.
std::string sha3_of(const networkstatus_t *ns) {
  return std::string(reinterpret_cast<const char *>(ns->digest_sha3_as_signed),
                     DIGEST256_LEN);
}

// A file that doesn't exist reads as an empty string, which lets the tests compare with "" to say
// that nothing was written.
std::string slurp(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The directory and the options belong to one fixture object and so to one test, while the
// consensuses, certificates and configured servers live in library state that outlasts it.
// TearDown therefore has to clear these by hand.
struct Accept : testing::Test {
  void SetUp() override {
    // The library's clock is set to the same moment the documents are dated from, so offsets such
    // as now - 600 mean the same to both.
    update_approx_time(now);
    options.get()->DisableNetwork = 1;  // no certificate is fetched
    // A new consensus makes the cell scheduler choose again, from the list
    // that validated options carry.
    options.get()->Schedulers_ = smartlist_new();
    // Allocated on the heap because the options' list keeps the pointer after SetUp has returned.
    auto *vanilla = static_cast<int *>(vek_malloc(sizeof(int)));
    *vanilla = SCHEDULER_VANILLA;
    smartlist_add(options.get()->Schedulers_, vanilla);
    dirdocs_add_trusted_dir_servers(accept_auths(), N_ACCEPT_AUTHS);
  }
  void TearDown() override {
    // Nodes point into the consensus: they go first.
    nodelist_free_all();
    networkstatus_free_all();
    authcert_free_all();
    clear_dir_servers();
  }
  // Adds to the certificates already held, so a test can call it again for the ones that arrive
  // later. A failed ASSERT here leaves only this helper: the test is marked failed but goes on.
  void load_certs(const std::vector<int> &which) {
    for (int i : which)
      ASSERT_EQ(0, trusted_dirs_load_certs_from_string(
                       accept_auths()[size_t(i)].certificate(now).c_str(),
                       TRUSTED_DIRS_CERTS_SRC_DL_BY_ID_DIGEST, 0, nullptr));
  }
  // A consensus of KIND valid from VALID_AFTER with every authority as a
  // voter, signed by SIGNERS; RELAY_SEED varies its entries (and digests).
  std::string consensus(dirdocs_kind kind, time_t valid_after,
                        const std::vector<int> &signers,
                        uint64_t relay_seed = 7,
                        const std::string &required = "") {
    // Every authority is named as a voter whoever signs, so the majority is counted out of five
    // even when only two or three signatures follow.
    dirdocs_netstatus doc = dirdocs_consensus(
        kind, accept_auths(), dirdocs_make_relays(4, relay_seed, now),
        valid_after);
    // Drops the signers the generator supplied, so that exactly the requested ones remain.
    doc.signers.clear();
    for (int i : signers)
      doc.signers.push_back({&accept_auths()[size_t(i)], "", nullptr});
    if (!required.empty())
      doc.required_client_protocols = required;
    return dirdocs_render(doc);
  }
  std::string md(time_t valid_after, const std::vector<int> &signers,
                 uint64_t relay_seed = 7) {
    return consensus(dirdocs_kind::consensus_md, valid_after, signers,
                     relay_seed);
  }
  // A result of 0 covers both an installed consensus and one kept waiting for certificates.
  // Callers have to ask consensus_is_waiting_for_certs() or look up the current consensus to tell
  // them apart.
  static int offer(const std::string &text, const char *flavor,
                   unsigned flags = 0) {
    return networkstatus_set_current_consensus(text.data(), text.size(),
                                               flavor, flags, nullptr);
  }
  fs::path file(const char *name) const { return fs::path(dir.path()) / name; }

  // Read once per test. Documents, certificates and the library's clock all derive from this one
  // value, so a second ticking over during a test changes nothing.
  const time_t now = time(nullptr);
  // Must stay declared before options, whose initialiser uses its path. Members are destroyed in
  // reverse order, so the options go before the directory they name.
  temp_dir dir;
  scoped_options options{dir.path().c_str()};
};

const std::vector<int> kAll = {0, 1, 2, 3, 4};

// One offer after an optional first one, and what must hold afterwards.
struct offer_row {
  const char *name;
  std::vector<int> certs;            // authorities whose certificate we hold
  std::vector<int> signers;          // of the offered consensus
  const char *flavor;                // the name it is offered under
  dirdocs_kind kind;
  unsigned flags;
  // The same 0 is expected of installed and waiting rows; the two booleans below separate them.
  int expected;
  // At most one of these is true in a row; both false means the offer was refused and must leave
  // no file behind.
  bool installed, waiting;
  const char *log_line;  // expected in the log ("" for none)
};

// The rows turn on whether three good signatures are still possible. Two good ones plus one with
// an unknown key might make three, so that consensus waits and the call returns 0. Two signatures
// with every certificate held can't grow, so the result is -2.
TEST_F(Accept, InstalledWaitingOrRefused) {
  const std::vector<offer_row> rows = {
      {"every authority", kAll, kAll, "microdesc",
       dirdocs_kind::consensus_md, 0, 0, true, false, ""},
      {"N/2+1 signers, the others' certificates missing", {0, 1, 2},
       {0, 1, 2}, "microdesc", dirdocs_kind::consensus_md, 0, 0, true,
       false, ""},
      {"N/2 good signers and a missing key waits", {0, 1}, {0, 1, 2},
       "microdesc", dirdocs_kind::consensus_md, 0, 0, false, true,
       "Not enough certificates to check networkstatus consensus"},
      {"N/2 signers all held can never be enough", kAll, {0, 1},
       "microdesc", dirdocs_kind::consensus_md, 0, -2, false, false,
       "Not enough good signatures on networkstatus consensus"},
      {"microdesc offered as ns is taken as microdesc", kAll, kAll, "ns",
       dirdocs_kind::consensus_md, 0, 0, true, false, ""},
      {"microdesc offered as ns with the flavour required", kAll, kAll,
       "ns", dirdocs_kind::consensus_md, CONSENSUS_REQUIRE_FLAVOR, -1, false,
       false, "Got consensus with unexpected flavor microdesc (wanted ns)"},
      {"an unwanted flavour is refused", kAll, kAll, "ns",
       dirdocs_kind::consensus_ns, 0, -1, false, false, ""},
      {"unknown flavour name", kAll, kAll, "fancy",
       dirdocs_kind::consensus_md, 0, -2, false, false,
       "Unrecognized consensus flavor fancy"},
  };
  for (const offer_row &row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp and TearDown run once for the test, not once per row. Consensus, certificates and
    // files must be cleared here, or a row would see its predecessor's consensus and refuse its
    // own as a duplicate.
    networkstatus_free_all();
    authcert_free_all();
    fs::remove(file("cached-microdesc-consensus"));
    fs::remove(file("unverified-microdesc-consensus"));
    fs::remove(file("cached-consensus"));
    load_certs(row.certs);
    const std::string text = consensus(row.kind, now - 600, row.signers);
    // Created inside the loop so that a message from an earlier row can't satisfy this one.
    log_capture logs;
    EXPECT_EQ(row.expected, offer(text, row.flavor, row.flags));
    if (*row.log_line) {
      EXPECT_TRUE(logs.has(row.log_line)) << logs.dump();
    }
    // Looked up under the microdesc flavour whatever name the row offered, since a microdesc
    // consensus offered as "ns" without CONSENSUS_REQUIRE_FLAVOR must still land here.
    networkstatus_t *current =
        networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC);
    EXPECT_EQ(row.installed, current != nullptr);
    if (current) {
      EXPECT_EQ(sha3_as_signed(text), sha3_of(current));
    }
    EXPECT_EQ(row.waiting, consensus_is_waiting_for_certs());
    // The cache must hold the offered bytes exactly. For rows that install nothing, the file was
    // removed above and reads as "".
    EXPECT_EQ(row.installed ? text : "",
              slurp(file("cached-microdesc-consensus")));
    EXPECT_EQ(row.waiting ? text : "",
              slurp(file("unverified-microdesc-consensus")));
    // No row may leave anything under the ns flavour, not even the one offering a genuine ns
    // consensus, because the default options here don't ask for it.
    EXPECT_FALSE(fs::exists(file("cached-consensus")));
    EXPECT_EQ(nullptr, networkstatus_get_latest_consensus_by_flavor(FLAV_NS));
  }
}

TEST_F(Accept, UnparseableTextIsAnError) {
  log_capture logs;
  // The first line is a valid opening, so the refusal has to come from what follows it.
  const std::string junk = "network-status-version 3\nnonsense\n";
  EXPECT_EQ(-2, offer(junk, "microdesc"));
  EXPECT_TRUE(logs.has("Unable to parse networkstatus consensus"));
}

TEST_F(Accept, ArrivingCertificatesInstallTheWaitingConsensus) {
  // Two of the three signers can be checked, one short of the majority, so the consensus below is
  // put aside.
  load_certs({0, 1});
  const std::string text = md(now - 600, {0, 1, 2});
  ASSERT_EQ(0, offer(text, "microdesc"));
  ASSERT_TRUE(consensus_is_waiting_for_certs());

  networkstatus_note_certs_arrived(nullptr);  // nothing new: still waits
  EXPECT_TRUE(consensus_is_waiting_for_certs());

  // The third certificate brings the good signatures to 3 of 5. The text isn't offered again: what
  // was kept from the first offer is checked once more.
  load_certs({2});
  networkstatus_note_certs_arrived(nullptr);
  EXPECT_FALSE(consensus_is_waiting_for_certs());
  ASSERT_NE(nullptr, networkstatus_get_latest_consensus());
  EXPECT_EQ(now - 600, networkstatus_get_latest_consensus()->valid_after);
  EXPECT_EQ(sha3_as_signed(text),
            sha3_of(networkstatus_get_latest_consensus()));
  // Installing moves the consensus from the waiting file to the cached one, with its bytes
  // unchanged.
  EXPECT_FALSE(fs::exists(file("unverified-microdesc-consensus")));
  EXPECT_EQ(text, slurp(file("cached-microdesc-consensus")));
}

TEST_F(Accept, DuplicatesAndOlderConsensusesAreRefused) {
  load_certs(kAll);
  const std::string first = md(now - 600, kAll);
  ASSERT_EQ(0, offer(first, "microdesc"));
  {
    log_capture logs;
    // The very same bytes are refused as a duplicate, before their age is compared.
    EXPECT_EQ(-1, offer(first, "microdesc"));
    EXPECT_TRUE(logs.has("Got a microdesc consensus we already have"));
  }
  {
    log_capture logs;
    // Another relay seed gives another digest with the same valid_after. It gets past the
    // duplicate check and is refused on age, which shows that an equal time counts as too old.
    EXPECT_EQ(-1, offer(md(now - 600, kAll, 8), "microdesc"));
    EXPECT_TRUE(logs.has(
        "Got a microdesc consensus at least as old as the one we have"));
  }
  EXPECT_EQ(-1, offer(md(now - 1200, kAll, 9), "microdesc"));
  // None of the three refusals may have touched the cached file.
  EXPECT_EQ(first, slurp(file("cached-microdesc-consensus")));

  // A newer one replaces it, and the newer file with it.
  const std::string next = md(now - 60, kAll, 10);
  EXPECT_EQ(0, offer(next, "microdesc"));
  EXPECT_EQ(now - 60, networkstatus_get_latest_consensus()->valid_after);
  EXPECT_EQ(next, slurp(file("cached-microdesc-consensus")));
}

TEST_F(Accept, AnInstalledConsensusSupersedesAnOlderWaitingOne) {
  load_certs({0, 1});
  ASSERT_EQ(0, offer(md(now - 600, {0, 1, 2}), "microdesc"));
  ASSERT_TRUE(fs::exists(file("unverified-microdesc-consensus")));
  // Signer 3 replaces signer 2, but again only two of three signatures can be checked. The newer
  // document takes the waiting place of the older one.
  ASSERT_EQ(0, offer(md(now - 60, {0, 1, 3}, 8), "microdesc"));
  EXPECT_TRUE(consensus_is_waiting_for_certs());  // replaced, still waiting
  load_certs({2, 3, 4});
  // Newer than the waiting consensus by 30 seconds and signed by all five, so nothing older is
  // worth keeping on hold once it is installed.
  ASSERT_EQ(0, offer(md(now - 30, kAll, 9), "microdesc"));
  EXPECT_FALSE(consensus_is_waiting_for_certs());
  EXPECT_FALSE(fs::exists(file("unverified-microdesc-consensus")));
}

// The directory that served a consensus is looked for as a consensus
// entry and as a configured server: a mirror listed in the consensus is
// no bug; only a directory listed nowhere is.
TEST_F(Accept, TheDirectoryThatServedAConsensusIsFoundWhereverListed) {
  load_certs(kAll);
  ASSERT_EQ(0, offer(md(now - 600, kAll), "microdesc"));
  networkstatus_t *c = networkstatus_get_latest_consensus();
  ASSERT_NE(nullptr, c);
  // The digest is raw bytes with no terminator, hence the explicit length. It is copied from an
  // entry of the consensus just installed.
  const std::string mirror(
      static_cast<const routerstatus_t *>(
          smartlist_get(c->routerstatus_list, 0))->identity_digest,
      DIGEST_LEN);
  const std::string stranger(DIGEST_LEN, 's');
  options.get()->DisableNetwork = 0;  // every certificate is held: no fetch
  const struct {
    const char *name;
    std::string hint;
    bool bug;
  } rows[] = {
      {"a mirror in the consensus", mirror, false},
      {"a configured authority", accept_auths()[0].relay_identity, false},
      {"a directory listed nowhere", stranger, true},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    log_capture logs;
    // The bug counter belongs to the whole process, so only its increase within this row is
    // compared.
    const uint64_t bugs = vek_bug_get_count();
    // The last argument is the identity digest of the directory that served the consensus, taken
    // in turn from a listed relay, a configured authority and neither.
    authority_certs_fetch_missing(c, now, row.hint.data());
    EXPECT_EQ(row.bug, logs.has("delivered a consensus, but no routerstatus "
                                "could be found for it."));
    EXPECT_EQ(bugs + (row.bug ? 1 : 0), vek_bug_get_count());
  }
}

TEST_F(Accept, CachedConsensusesExpiredLongAgoAreDiscarded) {
  load_certs(kAll);
  const unsigned from_cache = CONSENSUS_FROM_CACHE | CONSENSUS_NO_CERT_FETCH;
  // valid_seconds is three hours: end = valid_after + 3h.
  const time_t six_days_ago = now - 6 * ACCEPT_DAY - 3 * 3600;
  const time_t four_days_ago = now - 4 * ACCEPT_DAY - 3 * 3600;
  {
    log_capture logs;
    EXPECT_EQ(-1, offer(md(six_days_ago, kAll), "microdesc", from_cache));
    EXPECT_TRUE(logs.has("Loaded an expired consensus. Discarding."));
  }
  // The same document is accepted once CONSENSUS_ACCEPT_OBSOLETE is added, so its age was the only
  // objection.
  EXPECT_EQ(0, offer(md(six_days_ago, kAll), "microdesc",
                     from_cache | CONSENSUS_ACCEPT_OBSOLETE));
  // Clears the six-day-old consensus just installed; otherwise the non-null check further down
  // would pass even if the next offer installed nothing.
  networkstatus_free_all();
  download_status_t *dls =
      networkstatus_get_dl_status_by_flavor_running(FLAV_MICRODESC);
  const int failures = download_status_get_n_failures(dls);
  EXPECT_EQ(0, offer(md(four_days_ago, kAll), "microdesc", from_cache));
  EXPECT_NE(nullptr, networkstatus_get_latest_consensus());
  // Not from the network: not charged, and not written back.
  EXPECT_EQ(failures, download_status_get_n_failures(dls));
  EXPECT_FALSE(fs::exists(file("cached-microdesc-consensus")));
}

TEST_F(Accept, ANonLiveConsensusFromTheNetworkIsChargedAFailure) {
  load_certs(kAll);
  download_status_t *dls =
      networkstatus_get_dl_status_by_flavor_running(FLAV_MICRODESC);
  // Taken as a baseline, because the download status is library state and need not start at zero.
  const int failures = download_status_get_n_failures(dls);
  // Valid for three hours from four hours ago, so it expired an hour ago. It is still installed,
  // but the download counts as a failure.
  ASSERT_EQ(0, offer(md(now - 4 * 3600, kAll), "microdesc"));
  EXPECT_EQ(failures + 1, download_status_get_n_failures(dls));
  ASSERT_EQ(0, offer(md(now - 60, kAll, 8), "microdesc"));
  // A live consensus resets the count to zero instead of just taking one off.
  EXPECT_EQ(0, download_status_get_n_failures(dls));
}

TEST_F(Accept, ClockWarningOnlyBeyondTheDistributionTime) {
  load_certs(kAll);
  {
    log_capture logs;
    // A valid_after in the future doesn't prevent installation: 200 seconds ahead passes silently,
    // 400 seconds ahead passes with a warning.
    ASSERT_EQ(0, offer(md(now + 200, kAll), "microdesc"));
    EXPECT_FALSE(logs.has("Our clock is"));
  }
  log_capture logs;
  ASSERT_EQ(0, offer(md(now + 400, kAll, 8), "microdesc"));
  // 400 seconds is 6 * 60 + 40, the difference between the test's clock and valid_after.
  EXPECT_TRUE(logs.has("Our clock is 6 minutes, 40 seconds behind the "
                            "time published in the consensus"))
      << logs.dump();
}

TEST_F(Accept, StartUpReloadsBothFlavoursAndPromotesVerifiedWaitingFiles) {
  // Without this the ns consensus would be refused as an unwanted flavour, as the table test above
  // shows.
  options.get()->FetchUselessDescriptors = 1;  // keep "ns" too
  load_certs(kAll);
  const std::string ns = consensus(dirdocs_kind::consensus_ns, now - 600,
                                   kAll);
  const std::string md_old = md(now - 1200, kAll);
  // Ten minutes newer than md_old, so it may replace it on reload. The different seed also makes
  // the bytes differ, so the file comparison tells which one was kept.
  const std::string md_new = md(now - 600, kAll, 8);
  {
    // Each temporary stream is closed at the end of its statement, so the bytes are on disk before
    // the reload reads them.
    std::ofstream(file("cached-consensus"), std::ios::binary) << ns;
    std::ofstream(file("cached-microdesc-consensus"), std::ios::binary)
        << md_old;
    std::ofstream(file("unverified-microdesc-consensus"), std::ios::binary)
        << md_new;
  }
  EXPECT_EQ(0, router_reload_consensus_networkstatus());
  ASSERT_NE(nullptr, networkstatus_get_latest_consensus_by_flavor(FLAV_NS));
  ASSERT_NE(nullptr,
            networkstatus_get_latest_consensus_by_flavor(FLAV_MICRODESC));
  EXPECT_EQ(now - 600, networkstatus_get_latest_consensus()->valid_after);
  EXPECT_EQ(ns, slurp(file("cached-consensus")));
  // The verified waiting file has become the cached one, overwriting md_old.
  EXPECT_EQ(md_new, slurp(file("cached-microdesc-consensus")));
  EXPECT_FALSE(fs::exists(file("unverified-microdesc-consensus")));
  EXPECT_FALSE(consensus_is_waiting_for_certs());

  vek_mmap_t *map = networkstatus_map_cached_consensus("ns");
  ASSERT_NE(nullptr, map);
  // Built from pointer and size, as a mapped file need not end in a zero byte.
  EXPECT_EQ(ns, std::string(map->data, map->size));
  vek_munmap_file(map);
  EXPECT_EQ(nullptr, networkstatus_map_cached_consensus("fancy"));
}

TEST_F(Accept, StartUpLeavesAWaitingFileNoNewerThanTheAcceptedOne) {
  load_certs(kAll);
  const std::string accepted = md(now - 600, kAll);
  // Fully signed and verifiable, so only its age, ten minutes behind the accepted one, can keep it
  // from being promoted.
  const std::string older = md(now - 1200, kAll, 8);
  std::ofstream(file("cached-microdesc-consensus"), std::ios::binary)
      << accepted;
  std::ofstream(file("unverified-microdesc-consensus"), std::ios::binary)
      << older;
  log_capture logs;
  // Refusing the waiting file is not an error of the reload, which still returns 0.
  EXPECT_EQ(0, router_reload_consensus_networkstatus());
  EXPECT_TRUE(logs.has(
      "Got a microdesc consensus at least as old as the one we have"));
  EXPECT_EQ(now - 600, networkstatus_get_latest_consensus()->valid_after);
  // The refused file stays on disk unchanged, unlike a promoted one, which is removed.
  EXPECT_EQ(older, slurp(file("unverified-microdesc-consensus")));
  EXPECT_EQ(accepted, slurp(file("cached-microdesc-consensus")));
}

TEST_F(Accept, StartUpKeepsAnUnverifiableWaitingFile) {
  // Again two certificates for three signers, this time with the consensus read from disk and not
  // offered by the test. It must be held in memory as waiting and its file left in place.
  load_certs({0, 1});
  const std::string text = md(now - 600, {0, 1, 2});
  std::ofstream(file("unverified-microdesc-consensus"), std::ios::binary)
      << text;
  EXPECT_EQ(0, router_reload_consensus_networkstatus());
  EXPECT_TRUE(consensus_is_waiting_for_certs());
  EXPECT_EQ(text, slurp(file("unverified-microdesc-consensus")));
}

TEST_F(Accept, NewConsensusReachesTheModulesThatCacheParameters) {
  load_certs(kAll);
  // Built directly and not through md(), because the parameters have to be set before rendering,
  // and the document is reused for the second round.
  dirdocs_netstatus doc = dirdocs_consensus(
      dirdocs_kind::consensus_md, accept_auths(),
      dirdocs_make_relays(3, 7, now), now - 600);
  doc.params = "CircuitPriorityHalflifeMsec=10000 bwweightscale=10000 "
               "cbtrecentcount=30";
  const std::string first = dirdocs_render(doc);
  ASSERT_EQ(0, offer(first, "microdesc"));
  // Only the direction of the change is checked later. With a half-life of 60 seconds instead of
  // 10, counts decay more slowly, so the scale factor must grow.
  const double ten_seconds = cell_ewma_get_scale_factor();
  EXPECT_EQ(30, get_circuit_build_times()->liveness.num_recent_circs);
  // The second document has to be newer, or it would be refused and the old parameters would stay
  // in force.
  doc.valid_after = now - 60;
  doc.params = "CircuitPriorityHalflifeMsec=60000 bwweightscale=10000 "
               "cbtrecentcount=40";
  ASSERT_EQ(0, offer(dirdocs_render(doc), "microdesc"));
  EXPECT_GT(cell_ewma_get_scale_factor(), ten_seconds);
  EXPECT_EQ(40, get_circuit_build_times()->liveness.num_recent_circs);
  // With no consensus given, the current one is asked. 60000 lies within 1 to INT32_MAX and
  // differs from the default of 1, so it can only have come from the document.
  EXPECT_EQ(60000, networkstatus_get_param(nullptr,
                                           "CircuitPriorityHalflifeMsec", 1,
                                           1, INT32_MAX));
}

// The entries a controller hears about: new ones and those changed in a
// field it sees.
TEST_F(Accept, VisiblyChangedEntries) {
  const std::string text = md(now - 600, kAll);
  // Each call parses the same text into a separate object, giving two equal consensuses of which
  // one can be altered without touching the other.
  auto parse = [&] {
    return networkstatus_parse_vote_from_string(text.data(), text.size(),
                                                nullptr, NS_TYPE_CONSENSUS);
  };
  struct row {
    const char *name;
    void (*change)(routerstatus_t *);
    bool reported;
  };
  // Flags are flipped and numbers incremented instead of being set, so that a field differs
  // whatever the generator put there. For the descriptor digest, byte 19 is the last of the 20
  // compared and byte 25 lies beyond them.
  const std::vector<row> rows = {
      {"nothing", [](routerstatus_t *) {}, false},
      {"nickname", [](routerstatus_t *rs) { rs->nickname[0] ^= 1; }, true},
      {"descriptor digest",
       [](routerstatus_t *rs) { rs->descriptor_digest[19] ^= 1; }, true},
      {"descriptor digest past 20 bytes",
       [](routerstatus_t *rs) { rs->descriptor_digest[25] ^= 1; }, false},
      {"IPv4 address",
       [](routerstatus_t *rs) { vek_addr_from_ipv4h(&rs->ipv4_addr, 1); },
       true},
      {"ORPort", [](routerstatus_t *rs) { ++rs->ipv4_orport; }, true},
      {"DirPort", [](routerstatus_t *rs) { ++rs->ipv4_dirport; }, true},
      {"Authority", [](routerstatus_t *rs) { rs->is_authority ^= 1; }, true},
      {"Exit", [](routerstatus_t *rs) { rs->is_exit ^= 1; }, true},
      {"Stable", [](routerstatus_t *rs) { rs->is_stable ^= 1; }, true},
      {"Fast", [](routerstatus_t *rs) { rs->is_fast ^= 1; }, true},
      {"Running",
       [](routerstatus_t *rs) { rs->is_flagged_running ^= 1; }, true},
      {"Named", [](routerstatus_t *rs) { rs->is_named ^= 1; }, true},
      {"Unnamed", [](routerstatus_t *rs) { rs->is_unnamed ^= 1; }, true},
      {"Valid", [](routerstatus_t *rs) { rs->is_valid ^= 1; }, true},
      {"Guard", [](routerstatus_t *rs) { rs->is_possible_guard ^= 1; },
       true},
      {"BadExit", [](routerstatus_t *rs) { rs->is_bad_exit ^= 1; }, true},
      {"MiddleOnly", [](routerstatus_t *rs) { rs->is_middle_only ^= 1; },
       true},
      {"HSDir", [](routerstatus_t *rs) { rs->is_hs_dir ^= 1; }, true},
      {"V2Dir", [](routerstatus_t *rs) { rs->is_v2_dir ^= 1; }, true},
      {"StaleDesc", [](routerstatus_t *rs) { rs->is_staledesc ^= 1; }, true},
      {"has bandwidth", [](routerstatus_t *rs) { rs->has_bandwidth ^= 1; },
       true},
      {"Sybil (not compared)",
       [](routerstatus_t *rs) { rs->is_sybil ^= 1; }, false},
      {"unmeasured (not compared)",
       [](routerstatus_t *rs) { rs->bw_is_unmeasured ^= 1; }, false},
      {"IPv6 ORPort", [](routerstatus_t *rs) { ++rs->ipv6_orport; }, true},
      {"bandwidth", [](routerstatus_t *rs) { ++rs->bandwidth_kb; }, true},
      {"IPv6 address",
       [](routerstatus_t *rs) {
         vek_addr_parse(&rs->ipv6_addr, "[2001:db8::7]");
       },
       true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // A fresh pair for every row, so that a change made by one row can't show up in the next.
    networkstatus_t *old_c = parse(), *new_c = parse();
    ASSERT_TRUE(old_c && new_c);
    auto *target =
        static_cast<routerstatus_t *>(smartlist_get(new_c->routerstatus_list, 2));
    r.change(target);
    smartlist_t *changed = networkstatus_visibly_changed_entries(old_c, new_c);
    // Fatal on purpose: the lookup of element 0 below needs a list that isn't empty.
    ASSERT_EQ(r.reported ? 1 : 0, smartlist_len(changed));
    if (r.reported) {
      // The result holds pointers to the entries of the new consensus, not copies.
      EXPECT_EQ(target, smartlist_get(changed, 0));
    }
    // Frees only the list. Its entries belong to new_c and are freed with it.
    smartlist_free(changed);
    networkstatus_vote_free(old_c);
    networkstatus_vote_free(new_c);
  }
  // An entry the old consensus lacks is reported; one that left is not.
  networkstatus_t *old_c = parse(), *new_c = parse();
  // With relays A, B, C and D, the old consensus loses B and the new one loses D. The old list
  // becomes A, C, D and the new one A, B, C, so B counts as new and D as gone.
  routerstatus_t *gone =
      static_cast<routerstatus_t *>(smartlist_get(old_c->routerstatus_list, 1));
  smartlist_del_keeporder(old_c->routerstatus_list, 1);
  // Once taken out of the list, the entry is no longer freed with its consensus and has to be
  // freed here.
  routerstatus_free(gone);
  gone = static_cast<routerstatus_t *>(smartlist_get(new_c->routerstatus_list, 3));
  smartlist_del_keeporder(new_c->routerstatus_list, 3);
  routerstatus_free(gone);
  smartlist_t *changed = networkstatus_visibly_changed_entries(old_c, new_c);
  ASSERT_EQ(1, smartlist_len(changed));
  // B is still at index 1 of the new list, because the entry deleted there was a later one. D must
  // not be reported, which the length of 1 confirms.
  EXPECT_EQ(smartlist_get(new_c->routerstatus_list, 1),
            smartlist_get(changed, 0));
  smartlist_free(changed);
  networkstatus_vote_free(old_c);
  networkstatus_vote_free(new_c);
}

}  // namespace
