// Client and directory-request statistics by country, over a small GeoIP
// table, a faked clock and a temporary data directory.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>

#include "feature/nodelist/geoip_file.h"
#include "feature/stats/clientmap_entry_st.h"
#include "feature/stats/geoip_stats_internal.h"
#include "feature/stats/stats_env.h"
#include "lib/geoip/geoip.h"
#include "support/addr_of.h"
#include "support/log_capture.h"

namespace {

// 1.0.0.x is in "au", 2.0.0.x in "de", 3.0.0.x in "us"; the rest unknown.
const char *const GEOIP_TABLE =
    "16777216,16777471,AU\n33554432,33554687,DE\n50331648,50331903,US\n";

// The wall clock of the tracked directory requests.
struct timeval fake_now;
void read_fake_clock(struct timeval *tv) { *tv = fake_now; }

// Fixture for tests that need the country table and the faked clock. Entry statistics are switched
// on because client connections are otherwise not remembered.
class geoip_stats_test : public stats_test {
 protected:
  geoip_stats_test() {
    load_geoip_text(AF_INET, GEOIP_TABLE);
    options()->EntryStatistics = 1;
    // From here on, ages and speeds of directory requests depend on fake_now, which a test moves
    // by assigning to it. The destructor has to take the reader out again so that later tests get
    // the real clock.
    dirreq_set_clock_reader_for_testing(read_fake_clock);
    fake_now = {at("00:00:00"), 0};
  }
  ~geoip_stats_test() override {
    dirreq_set_clock_reader_for_testing(nullptr);
    geoip_free_all();
  }

  // N clients of ACTION at PREFIX.1, PREFIX.2, ... (PREFIX:1, ... for an
  // IPv6 prefix ending in ':').
  static void clients(const char *prefix, int n, int action, time_t when,
                      const char *transport = nullptr) {
    // Numbering starts at 1 and gives n distinct addresses. Calling again with the same prefix
    // repeats the same clients, which tests use to tell unique clients from requests. The prefix
    // "2001:db8:" gets a second colon and becomes "2001:db8::1".
    for (int i = 1; i <= n; ++i) {
      const std::string p(prefix);
      const vek_addr_t a = addr_of(
          (p + (p.ends_with(':') ? ":" : ".") + std::to_string(i)).c_str());
      geoip_note_client_seen(action, &a, transport, when);
    }
  }
  // Returns the country line and, if ipver is given, stores the IP version line there. The call
  // must succeed even when there are no clients; in that case the line comes back as "<null>".
  static std::string history(int action, std::string *ipver = nullptr) {
    char *countries = nullptr, *versions = nullptr;
    EXPECT_EQ(0, geoip_get_client_history(action, &countries,
                                          ipver ? &versions : nullptr));
    if (ipver)
      *ipver = text_of(versions);
    return text_of(countries);
  }

 private:
  log_capture logs_;  // logging set up before the table loads
};

TEST_F(geoip_stats_test, CountriesAreBinnedAndSorted) {
  struct row {
    const char *name;
    std::vector<std::pair<const char *, int>> clients;
    const char *countries;
    const char *ipver;
  };
  // Counts are rounded up to multiples of eight: 3 becomes 8 and 9 becomes 16. Larger rounded
  // counts come first, and equal ones are ordered by country code, so 2 and 5 clients both show as
  // 8 with "au" before "us". The backslash in "?\?=8" keeps the compiler from reading a trigraph.
  const row rows[] = {
      {"one unknown client", {{"9.9.9", 1}}, "?\?=8", "v4=8,v6=0"},
      {"3 and 9 clients", {{"1.0.0", 3}, {"2.0.0", 9}}, "de=16,au=8",
       "v4=16,v6=0"},
      {"ties by code", {{"3.0.0", 2}, {"1.0.0", 5}}, "au=8,us=8",
       "v4=8,v6=0"},
      {"IPv6 clients are unknown without IPv6 data", {{"2001:db8:", 2}},
       "?\?=8", "v4=0,v6=8"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    for (const auto &[prefix, n] : r.clients)
      clients(prefix, n, GEOIP_CLIENT_CONNECT, at("10:00:00"));
    std::string ipver;
    EXPECT_EQ(r.countries, history(GEOIP_CLIENT_CONNECT, &ipver));
    EXPECT_EQ(r.ipver, ipver);
    // Forgets this row's clients; otherwise they would add to the counts of the next row.
    geoip_remove_clients_of(GEOIP_CLIENT_CONNECT);
  }
  // An empty client list is a success with no text, whereas a missing country table, below, is a
  // failure.
  EXPECT_EQ("<null>", history(GEOIP_CLIENT_CONNECT)) << "no clients";
  // The fixture's destructor frees the tables again, so freeing twice has to work.
  geoip_free_all();
  char *countries = nullptr;
  EXPECT_EQ(-1, geoip_get_client_history(GEOIP_CLIENT_CONNECT, &countries,
                                         nullptr));
}

TEST_F(geoip_stats_test, SightingsAreKeptOnlyWhenSomethingNeedsThem) {
  // With entry statistics off and directory statistics not yet started, neither kind of sighting
  // has a use, and the cache stays empty.
  options()->EntryStatistics = 0;
  clients("1.0.0", 1, GEOIP_CLIENT_CONNECT, at("10:00:00"));
  clients("1.0.0", 1, GEOIP_CLIENT_NETWORKSTATUS, at("10:00:00"));
  EXPECT_EQ(0u, geoip_client_cache_total_allocation());
  geoip_dirreq_stats_init(at("00:00:00"));
  // Starting directory statistics makes network-status clients worth keeping. The two clients made
  // one request each, so the client history and the request history both round 2 up to 8.
  clients("1.0.0", 2, GEOIP_CLIENT_NETWORKSTATUS, at("10:00:00"));
  EXPECT_EQ(2 * sizeof(clientmap_entry_t),
            geoip_client_cache_total_allocation());
  EXPECT_EQ("au=8", history(GEOIP_CLIENT_NETWORKSTATUS));
  EXPECT_EQ("au=8", text_of(geoip_get_request_history()));
}

// Clients are grouped by transport and rounded up to multiples of eight: 2 plain and 1 meek client
// become 8 each, 9 obfs4 clients become 16. Clients without a transport are listed as "<OR>".
TEST_F(geoip_stats_test, TransportHistoryNamesPlainClientsOR) {
  EXPECT_EQ("<null>", text_of(geoip_get_transport_history()));
  clients("1.0.0", 2, GEOIP_CLIENT_CONNECT, at("10:00:00"));
  clients("2.0.0", 9, GEOIP_CLIENT_CONNECT, at("10:00:00"), "obfs4");
  clients("3.0.0", 1, GEOIP_CLIENT_CONNECT, at("10:00:00"), "meek");
  EXPECT_EQ("<OR>=8,meek=8,obfs4=16",
            text_of(geoip_get_transport_history()));
  // 2 + 9 + 1 = 12 entries, plus the transport names, charged per entry without a terminating
  // zero: nine times the five letters of "obfs4" and once the four of "meek".
  EXPECT_EQ(12 * sizeof(clientmap_entry_t) + 9 * 5 + 4,
            geoip_client_cache_total_allocation());
}

TEST_F(geoip_stats_test, OutOfMemoryFreesOnlyOldClients) {
  const time_t now = at("23:00:00");
  // These three are one minute short of four hours old, so they must survive however much memory
  // is asked for.
  clients("1.0.0", 3, GEOIP_CLIENT_CONNECT, now - 4 * 3600 + 60);
  EXPECT_EQ(0u, geoip_client_cache_handle_oom(now, 1))
      << "nothing older than four hours";
  clients("2.0.0", 2, GEOIP_CLIENT_CONNECT, now - 5 * 3600);
  clients("3.0.0", 2, GEOIP_CLIENT_CONNECT, now - 20 * 3600);
  // Asking for a single byte frees the two clients seen 20 hours ago as a group. That already
  // meets the request, so the ones from five hours ago stay for now.
  EXPECT_EQ(2 * sizeof(clientmap_entry_t),
            geoip_client_cache_handle_oom(now, 1))
      << "the oldest go first, and that was enough";
  // A request too large to satisfy still stops at the four-hour limit: it frees the two
  // five-hour-old clients and reports just those bytes, leaving the first three.
  EXPECT_EQ(2 * sizeof(clientmap_entry_t),
            geoip_client_cache_handle_oom(now, 1000000));
  EXPECT_EQ(3 * sizeof(clientmap_entry_t),
            geoip_client_cache_total_allocation());
}

// A tunneled request has to pass through its states in order. Changes that skip a state or name
// the other kind of request must not complete it, so at the end it is still running.
TEST_F(geoip_stats_test, DirreqStatesFollowOneByOne) {
  geoip_dirreq_stats_init(at("00:00:00"));
  geoip_start_dirreq(7, 1000, DIRREQ_TUNNELED);
  // The end cell is reported before flushing has begun, and again further down in its proper turn.
  geoip_change_dirreq_state(7, DIRREQ_TUNNELED, DIRREQ_END_CELL_SENT);
  geoip_change_dirreq_state(7, DIRREQ_TUNNELED,
                            DIRREQ_FLUSHING_DIR_CONN_BUFFER);
  geoip_change_dirreq_state(7, DIRREQ_TUNNELED, DIRREQ_END_CELL_SENT);
  geoip_change_dirreq_state(7, DIRREQ_TUNNELED,
                            DIRREQ_CHANNEL_BUFFER_FLUSHED);  // skips 3
  geoip_change_dirreq_state(7, DIRREQ_DIRECT,
                            DIRREQ_CIRC_QUEUE_FLUSHED);  // other kind
  const std::string text = text_of(geoip_format_dirreq_stats(at("01:00:00")));
  // One request is shown as 4, because these counts are rounded up to multiples of four.
  EXPECT_NE(std::string::npos,
            text.find("dirreq-v3-tunneled-dl complete=0,timeout=0,running=4"))
      << text;
}

TEST_F(geoip_stats_test, DownloadsRunTimeOutOrComplete) {
  struct row {
    const char *name;
    int n_complete;
    suseconds_t age_usec;  // of one more unfinished request
    const char *direct;
  };
  // Counts are rounded up to multiples of four, so the one unfinished request shows as 4 and 15
  // completed ones as 16. The deciles use the exact 15: each takes the speed at the rounded-down
  // rank. For example d1 has rank 15 * 1 / 10 = 1 and gives 1000, q1 has 15 / 4 = 3 and gives
  // 3000, md has 15 * 5 / 10 = 7 and gives 7000.
  const row rows[] = {
      {"600.5 s is still running", 0, 600500000,
       "complete=0,timeout=0,running=4"},
      {"601 s is a timeout", 0, 601000000, "complete=0,timeout=4,running=0"},
      {"12 completed: no deciles", 12, 0,
       "complete=12,timeout=0,running=4"},
      {"15 completed: deciles of the 15", 15, 0,
       "complete=16,timeout=0,running=4,min=1000,d1=1000,d2=3000,q1=3000,"
       "d3=4000,d4=6000,md=7000,d6=9000,d7=10000,q3=11000,d8=12000,d9=13000,"
       "max=15000"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    geoip_dirreq_stats_init(at("00:00:00"));
    fake_now = {at("00:00:00"), 0};
    // The unfinished request. Its id of 1000 keeps clear of the ids 0 to 14 used in the loop.
    geoip_start_dirreq(1000, 1, DIRREQ_DIRECT);
    for (int i = 0; i < r.n_complete; ++i) {
      // Request i: (i+1) * 1000 bytes in one second.
      geoip_start_dirreq(uint64_t(i), size_t(i + 1) * 1000, DIRREQ_DIRECT);
      // The clock moves one second between start and completion, so the speed in bytes per second
      // equals the size. It is moved back afterwards so that all requests start at the same
      // moment.
      fake_now.tv_sec += 1;
      // For a direct request, reaching this state already completes it; a tunneled one has further
      // states to go through.
      geoip_change_dirreq_state(uint64_t(i), DIRREQ_DIRECT,
                                DIRREQ_FLUSHING_DIR_CONN_BUFFER);
      fake_now.tv_sec -= 1;
    }
    // Splits the age into whole seconds and the rest: 600500000 becomes 600 s and 500000 us. The
    // clock then stands that far after the start of the unfinished request.
    fake_now = {at("00:00:00") + time_t(r.age_usec / 1000000),
                suseconds_t(r.age_usec % 1000000)};
    const std::string text =
        text_of(geoip_format_dirreq_stats(at("01:00:00")));
    // The newline is part of the wanted text, so a row without deciles fails if any are printed.
    EXPECT_NE(std::string::npos,
              text.find(std::string("dirreq-v3-direct-dl ") + r.direct + "\n"))
        << text;
    // Drops the requests of this row, so the next one starts from zero again.
    geoip_dirreq_stats_term();
  }
}

TEST_F(geoip_stats_test, DirreqFileCarriesClientsRequestsAndResponses) {
  const time_t start = at("00:00:00");
  geoip_dirreq_stats_init(start);
  clients("1.0.0", 3, GEOIP_CLIENT_NETWORKSTATUS, start + 60);
  // The same address as the first "au" client. It adds a request but no client: 3 clients and 4
  // requests, both rounded up to 8.
  clients("1.0.0", 1, GEOIP_CLIENT_NETWORKSTATUS, start + 120);
  clients("3.0.0", 9, GEOIP_CLIENT_NETWORKSTATUS, start + 60);
  // Response counts are rounded up to multiples of eight as well, so two served and one successful
  // response both read 8, while kinds that did not occur stay 0.
  for (int r : {GEOIP_SERVED, GEOIP_SERVED, GEOIP_SUCCESS,
                GEOIP_REJECT_NOT_MODIFIED, GEOIP_REJECT_BUSY})
    geoip_note_ns_response(r);
  // Not due yet: returns the end of the first day and keeps collecting. The call after it, at a
  // full day, writes the file and begins the next interval.
  EXPECT_EQ(start + DAY, geoip_dirreq_stats_write(start + 3600));
  EXPECT_EQ(start + 2 * DAY, geoip_dirreq_stats_write(start + DAY));
  EXPECT_EQ("dirreq-stats-end 2026-12-18 00:00:00 (86400 s)\n"
            "dirreq-v3-ips us=16,au=8\n"
            "dirreq-v3-reqs us=16,au=8\n"
            "dirreq-v3-resp served=8,ok=8,not-enough-sigs=0,unavailable=0,"
            "not-found=0,not-modified=8,busy=8\n"
            "dirreq-v3-direct-dl complete=0,timeout=0,running=0\n"
            "dirreq-v3-tunneled-dl complete=0,timeout=0,running=0\n",
            stats_file("dirreq-stats"));
  EXPECT_EQ(0u, geoip_client_cache_total_allocation())
      << "the network-status clients went with the file";
  // While the statistics run, a request history without requests is an empty string, not null.
  EXPECT_EQ("", text_of(geoip_get_request_history()));
  geoip_dirreq_stats_term();
  // Once the statistics are stopped, there is no next time to write, and the call returns 0.
  EXPECT_EQ(0, geoip_dirreq_stats_write(start + 3 * DAY));
}

TEST_F(geoip_stats_test, EntryFileAgesOutOldClients) {
  const time_t start = at("00:00:00");
  geoip_entry_stats_init(start);
  // Seen a minute before the interval began, so its country must be absent from the file.
  clients("2.0.0", 1, GEOIP_CLIENT_CONNECT, start - 60);  // before: dropped
  clients("1.0.0", 1, GEOIP_CLIENT_CONNECT, start + 60);
  EXPECT_EQ(start + 2 * DAY, geoip_entry_stats_write(start + DAY));
  EXPECT_EQ("entry-stats-end 2026-12-18 00:00:00 (86400 s)\n"
            "entry-ips au=8\n",
            stats_file("entry-stats"));
  // The "au" client was seen before the new interval started and is gone too, so the next report
  // has nothing after "entry-ips " but keeps the trailing space.
  EXPECT_EQ(0u, geoip_client_cache_total_allocation());
  EXPECT_EQ("entry-stats-end 2026-12-18 01:00:00 (3600 s)\nentry-ips \n",
            text_of(geoip_format_entry_stats(start + DAY + 3600)));
}

// The same two clients are reported in four ways: to the controller, in the heartbeat message, in
// the stored file and in the extra-info text. The heartbeat gives the exact number 2, the others
// the rounded 8.
TEST_F(geoip_stats_test, BridgeStatsForTheDocumentAndTheController) {
  options()->BridgeRelay = 1;
  const time_t start = at("00:00:00");
  geoip_bridge_stats_init(start);
  clients("1.0.0", 2, GEOIP_CLIENT_CONNECT, start + 60, "obfs4");
  EXPECT_EQ("TimeStarted=\"2026-12-17 00:00:00\" CountrySummary=au=8 "
            "IPVersions=v4=8,v6=0",
            text_of(geoip_get_bridge_stats_controller(start)));
  EXPECT_EQ("Heartbeat: Since last heartbeat message, I have seen 2 unique "
            "clients.",
            text_of(format_client_stats_heartbeat(start + 3600)));
  EXPECT_EQ(start + DAY, geoip_bridge_stats_write(start + 3600));
  // Until the first daily write there is no finished interval, and so nothing to publish.
  EXPECT_EQ("<null>", text_of(geoip_get_bridge_stats_extrainfo(start)));

  EXPECT_EQ(start + 2 * DAY, geoip_bridge_stats_write(start + DAY));
  const std::string block =
      "bridge-stats-end 2026-12-18 00:00:00 (86400 s)\n"
      "bridge-ips au=8\nbridge-ip-versions v4=8,v6=0\n"
      "bridge-ip-transports obfs4=8\n";
  EXPECT_EQ(block, stats_file("bridge-stats"));
  // What is published is the very text that was written to the file.
  EXPECT_EQ(block, text_of(geoip_get_bridge_stats_extrainfo(start + DAY)));
  geoip_bridge_stats_term();
  EXPECT_EQ("<null>", text_of(format_client_stats_heartbeat(start)));
}

// Stored statistics are read back from the file and used if they span nearly a day, ended recently
// and have all their lines; otherwise the result is null.
TEST_F(geoip_stats_test, StoredBridgeStatsMustCoverADay) {
  struct row {
    const char *name;
    std::string text;
    bool used;
  };
  const std::string lines = "bridge-ips au=8\nbridge-ip-versions v4=8,v6=0\n"
                            "bridge-ip-transports \n";
  // The time asked about is 12:00 on 2026-12-17. Intervals of 82800 s (23 hours) are long enough,
  // 79200 s (22 hours) are not. An end at 10:00 the day before is 26 hours old and refused, as is
  // one lying more than an hour ahead.
  const row rows[] = {
      {"23 hours", "bridge-stats-end 2026-12-17 10:00:00 (82800 s)\n" + lines,
       true},
      {"22 hours", "bridge-stats-end 2026-12-17 10:00:00 (79200 s)\n" + lines,
       false},
      {"too old", "bridge-stats-end 2026-12-16 10:00:00 (86400 s)\n" + lines,
       false},
      {"from the future",
       "bridge-stats-end 2026-12-17 13:00:01 (86400 s)\n" + lines, false},
      {"no transports line",
       "bridge-stats-end 2026-12-17 10:00:00 (86400 s)\nbridge-ips\n", false},
      {"short end line", "bridge-stats-end 2026-12-17\n" + lines, false},
  };
  // The file is placed by hand here, so its directory has to exist first.
  ASSERT_EQ(0, mkdir(dir().sub("stats").c_str(), 0700));
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    dir().put("stats/bridge-stats", r.text);
    EXPECT_EQ(r.used ? r.text : "<null>",
              text_of(geoip_get_bridge_stats_extrainfo(at("12:00:00"))));
    // Clears the state, so that nothing taken from this row's file can answer for the next one.
    geoip_bridge_stats_term();
  }
}

}  // namespace
