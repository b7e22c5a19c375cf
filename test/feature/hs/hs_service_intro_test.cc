// The service engine on an installed consensus with the clock faked:
// picking introduction points, removing them, excluding relays given up,
// the launch budget, the descriptors built for each hour of the day,
// upload readiness, uploads to the responsible directories, a consensus
// changing the SENDME increment, and reloads.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/mainloop/connection_query.h"
#include "core/or/flow/congestion_control_common.h"
#include "feature/dirclient/dirclient.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_descriptor.h"
#include "feature/hs/hs_ident.h"
#include "feature/nodelist/networkstatus_st.h"
#include "feature/nodelist/node_st.h"
#include "hs_dirinfo_fixture.h"
#include "hs_service_engine_fixture.h"
#include "lib/container/map.h"
#include "lib/crypt_ops/crypto_init.h"

namespace {

constexpr time_t kHourLen = 3600;

// Each test installs a consensus, builds a service through the engine helper, calls one engine
// function or a whole scheduled step, then reads the result from the descriptor's point map, the
// circuits' close marks and the log. The service map, circuit map and approximate clock are
// global, so setup and teardown must bracket every test. Time moves only when a test updates the
// clock or passes a later time.
class HsServiceEngine : public HsDirInfoFixture, protected hs_service_engine {
 protected:
  void SetUp() override {
    HsDirInfoFixture::SetUp();
    // Crypto has to be ready before any test generates keys, and the engine maps come last, on top
    // of the base fixture.
    ASSERT_EQ(0, crypto_early_init());
    engine_setup();
  }
  void TearDown() override {
    // Teardown runs in the reverse order of setup, so services and circuits are gone before the
    // base fixture takes down what lies beneath them.
    engine_teardown();
    HsDirInfoFixture::TearDown();
  }

  // The relays installed at 06:00, all of them directories.
  void install_morning() {
    // The list is kept because relay(i) and the expected counts index into it; a test that
    // installs relays without filling relays_ cannot use them.
    relays_ = hsdir_relays();
    install(nearest(6 * kHourLen), relays_);
  }
  // Fills both descriptors by hand instead of through a scheduled step, so they start without
  // introduction points and a test decides which ones exist. WANTED becomes num_intro_points. A
  // consensus should normally be installed first, because the period numbers are asked for here.
  hs_service_t *service_with_descs(unsigned wanted = 3) {
    hs_service_t *s = new_service(options.get(), 0, wanted);
    build_service_descriptor(s, hs_get_time_period_num(0), &s->desc_current);
    build_service_descriptor(s, hs_get_next_time_period_num(0),
                             &s->desc_next);
    EXPECT_NE(nullptr, s->desc_next);
    return s;
  }
  // Looks the node up by identity on every call, so the index is the position in relays_ and not
  // in the node list. Tests rely on this to name the same relay again later.
  const node_t *relay(size_t i) const {
    return node_get_by_id(relays_[i].identity.data());
  }
  // A point picked on relay I of DESC, in its map.
  static hs_service_intro_point_t *point_on(hs_service_descriptor_t *desc,
                                            const node_t *node) {
    // Goes through the engine's own constructor, so the point gets its real limits and a relay
    // from the consensus, whereas add_point() makes one up from an identity byte. The map key is
    // the public authentication key, the same bytes holds_key() looks up.
    hs_service_intro_point_t *ip = service_intro_point_new(node);
    EXPECT_NE(nullptr, ip);
    digest256map_set(desc->intro_points.map, ip->auth_key_kp.pubkey.pubkey,
                     ip);
    return ip;
  }
  static int points(const hs_service_descriptor_t *desc) {
    return digest256map_size(desc->intro_points.map);
  }
  static bool holds(const hs_service_descriptor_t *desc,
                    const hs_service_intro_point_t *ip) {
    return holds_key(desc, ip->auth_key_kp.pubkey);
  }
  // Takes a key and not a point, so a test can copy the key first and still ask after the point
  // itself has been freed.
  static bool holds_key(const hs_service_descriptor_t *desc,
                        const ed25519_public_key_t &key) {
    return digest256map_get(desc->intro_points.map, key.pubkey) != nullptr;
  }
  static std::set<const node_t *> point_nodes(
      const hs_service_descriptor_t *desc) {
    // A set folds two points on one relay into one entry, so comparing its size with points()
    // shows whether the relays are distinct.
    std::set<const node_t *> nodes;
    for_each_intro_point(desc, [&](const hs_service_intro_point_t *ip) {
      nodes.insert(service_intro_point_node(ip));
    });
    return nodes;
  }
  // The live descriptor uploads; each must be for S's descriptor D, as
  // format 3, when given.
  static int upload_connections(const hs_service_t *s = nullptr,
                                const hs_service_descriptor_t *d = nullptr) {
    smartlist_t *conns =
        connection_list_by_type_purpose(9, DIR_PURPOSE_UPLOAD_HSDESC);
    const int n = smartlist_len(conns);
    for (connection_t *conn : smartlist_items<connection_t>(conns)) {
      const dir_connection_t *dir = TO_DIR_CONN(conn);
      // Without S the connections are merely counted. When S is given, D must be given too, as it
      // is dereferenced below.
      if (!s)
        continue;
      EXPECT_STREQ("3", dir->requested_resource);
      EXPECT_NE(nullptr, dir->hs_ident);
      // The expectation above records a failure but does not stop, so a connection without an
      // identity must be skipped before it is dereferenced.
      if (!dir->hs_ident)
        continue;
      EXPECT_TRUE(ed25519_pubkey_eq(&s->keys.identity_pk,
                                    &dir->hs_ident->identity_pk));
      EXPECT_TRUE(ed25519_pubkey_eq(&d->blinded_kp.pubkey,
                                    &dir->hs_ident->blinded_pk));
    }
    // Releases the list alone; the connections in it still belong to the connection layer.
    smartlist_free(conns);
    return n;
  }

  void check_first_build(time_t hour, int current_offset);
  // The refusal of an upload now of a descriptor with ESTABLISHED and
  // PENDING introduction circuits, due in UPLOAD_DELAY seconds.
  int refusal_of(bool missing_empty, int established, int pending,
                 time_t upload_delay) {
    const time_t now = approx_time();
    hs_service_t *s = service_with_descs();
    hs_service_descriptor_t *d = s->desc_current;
    // Set by hand to imitate a pick that came up short, which
    // update_service_descriptor_intro_points() would otherwise record.
    d->missing_intro_points = missing_empty;
    for (int i = 0; i < established; ++i)
      add_point(d, true, false, uint8_t(i + 1));
    // Pending points take identity bytes from 0x40 and established ones from 1, so the two groups
    // do not share a relay identity. With 2 established and 1 pending the bytes are 1, 2 and 0x40.
    for (int i = 0; i < pending; ++i)
      intro_circuit(add_point(d, false, false, uint8_t(0x40 + i)),
                    CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
    // A delay of 0 makes the upload due exactly now, which counts as due; a delay of 1 leaves it
    // one second short.
    d->next_upload_time = now + upload_delay;
    const int reason = service_desc_upload_refusal(s, d, now);
    // The service is taken out of the global map before it is freed, so the map holds no dangling
    // pointer and the next table case starts with a fresh service.
    remove_service(hs_service_global_map(), s);
    hs_service_free(s);
    return reason;
  }

  std::vector<dirdocs_relay> relays_;
};

TEST_F(HsServiceEngine, ANewDescriptorPicksTwoExtraPointsOnDistinctRelays) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *d = s->desc_current;
  // A far upload time and a leftover directory are planted first, so that the resets checked below
  // are visible changes and not the initial values.
  d->next_upload_time = approx_time() + 5000;
  smartlist_add(d->previous_hsdirs, vek_strdup("somewhere"));
  update_service_descriptor_intro_points(s, d, approx_time());
  // An empty descriptor asks for the 3 wanted points plus 2 extra, which makes 5.
  EXPECT_EQ(5, points(d));
  EXPECT_EQ(5u, point_nodes(d).size());
  EXPECT_FALSE(d->missing_intro_points);
  // New points are published at once, to every directory.
  EXPECT_EQ(approx_time(), d->next_upload_time);
  EXPECT_EQ(0, smartlist_len(d->previous_hsdirs));
  for_each_intro_point(d, [&](const hs_service_intro_point_t *ip) {
    EXPECT_TRUE(ed25519_pubkey_eq(&ip->blinded_pk, &d->blinded_kp.pubkey));
    // Both limits vary within half-open ranges, so the bounds are checked instead of exact values:
    // 16384 up to but not including 32768 introductions, and a life of 18 up to but not including
    // 24 hours.
    EXPECT_GE(ip->introduce2_max, 16384u);
    EXPECT_LT(ip->introduce2_max, 32768u);
    EXPECT_GE(ip->expires_at, approx_time() + 18 * kHourLen);
    EXPECT_LT(ip->expires_at, approx_time() + 24 * kHourLen);
  });
  // A descriptor with points only tops up what it lacks, without extras.
  take_intro_points_if(
      d, [n = 0](const hs_service_intro_point_t *) mutable { return n++ < 4; },
      [](hs_service_intro_point_t *ip) { service_intro_point_free_(ip); });
  update_service_descriptor_intro_points(s, d, approx_time());
  EXPECT_EQ(3, points(d));
}

TEST_F(HsServiceEngine, TooFewRelaysLeaveTheDescriptorMissingPoints) {
  install_morning();
  // Asking for 20 points exceeds the number of installed relays, so picking stops at one point per
  // relay and the shortfall is flagged.
  hs_service_t *s = service_with_descs(20);
  hs_service_descriptor_t *d = s->desc_next;
  update_service_descriptor_intro_points(s, d, approx_time());
  EXPECT_EQ(int(relays_.size()), points(d));
  EXPECT_TRUE(d->missing_intro_points);
}

TEST_F(HsServiceEngine, PointsGoWhenUsedUpExpiredGoneOrGivenUp) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *d = s->desc_current;
  const time_t now = approx_time();
  struct Case {
    const char *name;
    void (*spoil)(hs_service_intro_point_t *, time_t);
    bool stays;
  };
  // The position in this table is also the relay index, and the check of the excluded relay at the
  // end names relays_[3], the case with four launches and no circuit. Inserting or reordering
  // cases before it breaks that check.
  const Case cases[] = {
      {"healthy", [](hs_service_intro_point_t *, time_t) {}, true},
      {"used up",
       [](hs_service_intro_point_t *ip, time_t) {
         ip->introduce2_count = ip->introduce2_max;
       },
       false},
      {"expired",
       [](hs_service_intro_point_t *ip, time_t t) { ip->expires_at = t; },
       false},
      {"four launches, no circuit",
       [](hs_service_intro_point_t *ip, time_t) { ip->circuit_retries = 4; },
       false},
      {"four launches, circuit pending",
       [](hs_service_intro_point_t *ip, time_t) {
         ip->circuit_retries = 4;
         intro_circuit(ip, CIRCUIT_PURPOSE_S_ESTABLISH_INTRO);
       },
       true},
  };
  // Keys and circuits are saved up front because cleanup frees the points it removes. A removed
  // point's circuit is merely marked for close, so its pointer can still be read afterwards.
  std::vector<ed25519_public_key_t> keys;
  std::vector<origin_circuit_t *> circs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    hs_service_intro_point_t *ip = point_on(d, relay(i));
    keys.push_back(ip->auth_key_kp.pubkey);
    cases[i].spoil(ip, now);
    origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip);
    // Gives an open circuit to points that have none, except where four launches are used up. That
    // case must stay without a circuit, while the pending one already got its circuit from its
    // spoil function.
    if (!circ && ip->circuit_retries < 4)
      circ = intro_circuit(ip, CIRCUIT_PURPOSE_S_INTRO_OPEN);
    circs.push_back(circ);
  }
  // A point whose relay left the consensus.
  const hs_service_intro_point_t *gone = add_point(d, true, false, 0x77);
  origin_circuit_t *gone_circ = hs_circ_service_get_intro_circ(gone);

  cleanup_intro_points(s, now);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(cases[i].stays, holds_key(d, keys[i]));
    // The case without a circuit has nothing to check here. For the others the mark must be the
    // opposite of staying: a kept point keeps its circuit, a removed one takes it along.
    if (circs[i]) {
      EXPECT_EQ(!cases[i].stays, circs[i]->base_.marked_for_close != 0);
    }
  }
  // Three of the five cases are removed, and so is the point on the departed relay, which leaves
  // 2.
  EXPECT_EQ(int(std::size(cases)) - 3, points(d));
  EXPECT_TRUE(gone_circ->base_.marked_for_close);
  EXPECT_TRUE(fixture_logs.has("fell off the consensus"));
  // Only the relay given up is excluded.
  EXPECT_EQ(1, digestmap_size(d->intro_points.failed_id));
  EXPECT_NE(nullptr, digestmap_get(d->intro_points.failed_id,
                                   relays_[3].identity.data()));
}

TEST_F(HsServiceEngine, ARelayGivenUpIsNotPickedForFiveMinutes) {
  install_morning();
  hs_service_t *s = service_with_descs(20);
  hs_service_descriptor_t *d = s->desc_current;
  // Four launches and no circuit make cleanup drop the point and put its relay on the exclusion
  // list.
  point_on(d, relay(0))->circuit_retries = 4;
  const time_t start = approx_time();
  cleanup_intro_points(s, start);
  update_service_descriptor_intro_points(s, d, start);
  // The service still wants more points than there are relays, so each free relay gets one and the
  // excluded relay is the only gap. The same shortage makes the later step pick that relay as soon
  // as it is allowed.
  EXPECT_EQ(int(relays_.size()) - 1, points(d));
  EXPECT_EQ(0u, point_nodes(d).count(relay(0)));

  // The step a second before the five minutes still leaves it out; the
  // step at five minutes forgets it and picks it again.
  update_approx_time(start + 299);
  hs_service_run_scheduled_events(start + 299);
  EXPECT_EQ(1, digestmap_size(d->intro_points.failed_id));
  EXPECT_EQ(0u, point_nodes(d).count(relay(0)));
  // The clock and the argument move together, since code reading the approximate time must agree
  // with the time passed in. One step both forgets the relay and picks it, so expiry of the
  // exclusion has to run before picking.
  update_approx_time(start + 300);
  hs_service_run_scheduled_events(start + 300);
  EXPECT_EQ(0, digestmap_size(d->intro_points.failed_id));
  EXPECT_EQ(1u, point_nodes(d).count(relay(0)));
}

TEST_F(HsServiceEngine, LaunchesAreBudgetedPerFiveMinutes) {
  install_morning();
  hs_service_t *s = service_with_descs();
  const time_t now = approx_time();
  struct Case {
    const char *name;
    time_t window_age;
    uint32_t launches;
    bool both_descs;
    bool allowed;
  };
  // The budget is 14 launches for each descriptor present at 3 wanted points, and reaching it is
  // still allowed: 28 passes and 29 fails with two descriptors, 14 passes and 15 fails with one.
  // An age of 299 seconds is still the same window, while at 301 even 500 launches are forgotten.
  for (const Case &c : {
           Case{"both descriptors, at the budget", 10, 28, true, true},
           Case{"both descriptors, over it", 10, 29, true, false},
           Case{"one descriptor, at its budget", 10, 14, false, true},
           Case{"one descriptor, over it", 299, 15, false, false},
           Case{"a new window", 301, 500, true, true},
       }) {
    SCOPED_TRACE(c.name);
    // The next descriptor is hidden for the call and put back afterwards, so it is neither lost to
    // later cases nor left out when the service is freed.
    hs_service_descriptor_t *saved = s->desc_next;
    if (!c.both_descs)
      s->desc_next = nullptr;
    s->state.launch_window_start = now - c.window_age;
    s->state.launches_in_window = c.launches;
    EXPECT_EQ(c.allowed, can_service_launch_intro_circuit(s, now));
    s->desc_next = saved;
    // An expired window restarts at the current time with a count of zero. The count stays zero
    // although the launch was allowed, so asking does not itself use up budget.
    if (c.window_age > 300) {
      EXPECT_EQ(now, s->state.launch_window_start);
      EXPECT_EQ(0u, s->state.launches_in_window);
    }
  }
}

// A service started at HOUR (UTC) on an hourly consensus builds its
// current descriptor for the consensus period plus CURRENT_OFFSET.
void HsServiceEngine::check_first_build(time_t hour, int current_offset) {
  relays_ = hsdir_relays();
  install(nearest(hour * kHourLen), relays_);
  // No descriptors are built by hand here; the single scheduled step must build both, set the
  // rotation time and pick the points.
  hs_service_t *s = new_service(options.get());
  hs_service_run_scheduled_events(approx_time());
  ASSERT_NE(nullptr, s->desc_current);
  ASSERT_NE(nullptr, s->desc_next);
  const uint64_t tp = hs_get_time_period_num(0);
  // The period number is unsigned, so adding an offset of -1 wraps around to exactly one less. For
  // the evening start the pair is tp - 1 and tp, for the morning start tp and tp + 1.
  EXPECT_EQ(tp + current_offset, s->desc_current->time_period_num);
  EXPECT_EQ(tp + current_offset + 1, s->desc_next->time_period_num);
  EXPECT_NE(0, s->state.next_rotation_time);
  EXPECT_TRUE(fixture_logs.has("has just started. Both descriptors built."));
  // Both descriptors picked their points in the same step.
  EXPECT_EQ(5, points(s->desc_current));
  EXPECT_EQ(5, points(s->desc_next));
}

TEST_F(HsServiceEngine, AnEveningStartBuildsForThePreviousPeriod) {
  check_first_build(18, -1);  // before the new shared value at midnight
}

TEST_F(HsServiceEngine, AMorningStartBuildsForTheCurrentPeriod) {
  check_first_build(6, 0);
}

TEST_F(HsServiceEngine, UploadsWaitForTheirFirstUnmetCondition) {
  install_morning();
  struct Case {
    const char *name;
    bool missing_empty;
    int established, pending;
    time_t upload_delay;
    int reason;
  };
  // The reason is -1 when nothing stands in the way. The point count need not match the wanted
  // number: 4 established points pass when 3 are wanted, but 2 established and 1 pending do not,
  // because one circuit is still opening.
  for (const Case &c : {
           Case{"ready", false, 3, 0, 0, -1},
           Case{"no points could be picked", true, 0, 0, 0, 0},
           Case{"a circuit still opening", false, 2, 1, 0, 1},
           Case{"more points than now wanted", false, 4, 0, 0, -1},
           Case{"not yet due", false, 3, 0, 1, 2},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reason, refusal_of(c.missing_empty, c.established, c.pending,
                                   c.upload_delay));
  }
}

TEST_F(HsServiceEngine, UploadsWaitForALiveConsensus) {
  // The descriptor is otherwise ready and due, so the refusal can come only from the missing
  // consensus, as this test installs none.
  EXPECT_EQ(3, refusal_of(false, 3, 0, 0));
}

TEST_F(HsServiceEngine, UploadsWaitForEnoughDirectoryInformation) {
  relays_ = hsdir_relays();
  // With a consensus but no microdescriptors the check for a live consensus passes, and the one
  // for directory information is reached.
  install_dirinfo_consensus(relays_);  // no microdescriptors yet
  EXPECT_EQ(4, refusal_of(false, 3, 0, 0));
}

TEST_F(HsServiceEngine, AnUploadGoesToEveryResponsibleDirectory) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *d = s->desc_next;
  for (int i = 0; i < 3; ++i)
    add_point(d, true, false, uint8_t(i + 1));
  smartlist_t *dirs = smartlist_new();
  // The expected number is computed from the descriptor's own blinded key and period instead of
  // being fixed, and it must be above zero or the comparisons below would hold with nothing sent.
  hs_get_responsible_hsdirs(&d->blinded_kp.pubkey, d->time_period_num, 1, 0,
                            dirs);
  const int n_dirs = smartlist_len(dirs);
  smartlist_free(dirs);
  ASSERT_GT(n_dirs, 0);

  const time_t now = approx_time();
  service_desc_upload_event(s, d, now);
  EXPECT_EQ(n_dirs, smartlist_len(d->previous_hsdirs));
  EXPECT_EQ(n_dirs, upload_connections(s, d));
  // Rescheduling is measured against the real clock, not the approximate one, hence time(nullptr).
  // The 5 seconds allow for seconds passing during the test; the delay itself is at least one hour
  // and under two.
  EXPECT_GE(d->next_upload_time, time(nullptr) + 3600 - 5);
  EXPECT_LT(d->next_upload_time, time(nullptr) + 7200);
  EXPECT_EQ(3, smartlist_len(d->desc->encrypted_data.intro_points));
  const uint64_t first = d->desc->plaintext_data.revision_counter;

  // A second upload replaces the first ones still running.
  d->next_upload_time = now + 1;
  update_approx_time(now + 1);
  service_desc_upload_event(s, d, now + 1);
  EXPECT_EQ(n_dirs, upload_connections());
  EXPECT_GT(d->desc->plaintext_data.revision_counter, first);
}

TEST_F(HsServiceEngine, WithPublishingOffNothingIsSent) {
  install_morning();
  // Only the sending is switched off: no connection is opened and no directory is remembered, yet
  // the points are still written into the descriptor.
  options.get()->PublishHidServDescriptors = 0;
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *d = s->desc_current;
  for (int i = 0; i < 3; ++i)
    add_point(d, true, false, uint8_t(i + 1));
  service_desc_upload_event(s, d, approx_time());
  EXPECT_EQ(0, upload_connections());
  EXPECT_EQ(0, smartlist_len(d->previous_hsdirs));
  EXPECT_TRUE(fixture_logs.has("PublishHidServDescriptors is set to 0"));
  // Refreshed and rescheduled all the same.
  EXPECT_EQ(3, smartlist_len(d->desc->encrypted_data.intro_points));
  EXPECT_GE(d->next_upload_time, time(nullptr) + 3600 - 5);
}

TEST_F(HsServiceEngine, AtTheRotationTheNextDescriptorBecomesCurrent) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *old_current = s->desc_current;
  hs_service_descriptor_t *old_next = s->desc_next;
  // One open circuit on each descriptor, on different relays, tells apart what the rotation drops
  // from what it carries over.
  origin_circuit_t *old_circ = intro_circuit(
      point_on(old_current, relay(0)), CIRCUIT_PURPOSE_S_INTRO_OPEN);
  origin_circuit_t *next_circ = intro_circuit(point_on(old_next, relay(1)),
                                              CIRCUIT_PURPOSE_S_INTRO_OPEN);
  // The consensus is at or past the rotation time.
  s->state.next_rotation_time =
      networkstatus_get_latest_consensus()->valid_after;
  hs_service_run_scheduled_events(approx_time());
  // The pointers are compared to show that the next descriptor was moved into place and not
  // rebuilt. The old current one is not touched again, while its circuit is still readable as
  // marked for close.
  EXPECT_EQ(old_next, s->desc_current);
  ASSERT_NE(nullptr, s->desc_next);
  EXPECT_NE(old_next, s->desc_next);
  EXPECT_EQ(hs_get_next_time_period_num(0), s->desc_next->time_period_num);
  EXPECT_TRUE(old_circ->base_.marked_for_close);
  EXPECT_FALSE(next_circ->base_.marked_for_close);
  EXPECT_GT(s->state.next_rotation_time, approx_time());
}

TEST_F(HsServiceEngine, NewDirectoriesBringTheUploadForward) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *d = s->desc_current;
  const time_t now = approx_time();
  hs_service_run_scheduled_events(now);  // picks its points
  // This comes after the first step because picking points sets the upload time to now. The
  // planted name matches no relay, so the responsible directories will all look new once they are
  // compared.
  d->next_upload_time = now + 4000;
  smartlist_add(d->previous_hsdirs, vek_strdup("not-a-directory"));
  // Without new directory information nothing changes.
  hs_service_run_scheduled_events(now);
  EXPECT_EQ(now + 4000, d->next_upload_time);
  hs_service_dir_info_changed();
  hs_service_run_scheduled_events(now);
  // A time of exactly now also shows that nothing was sent in this step, since an upload would
  // have pushed it at least an hour ahead. The step has used up the flag as well, so one change is
  // acted on once.
  EXPECT_EQ(now, d->next_upload_time);
  EXPECT_FALSE(hs_service_republish_flag());
}

TEST_F(HsServiceEngine, CircuitsAreLaunchedToPointsWithoutOne) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_intro_point_t *waiting = point_on(s->desc_current, relay(0));
  hs_service_intro_point_t *open = point_on(s->desc_next, relay(1));
  intro_circuit(open, CIRCUIT_PURPOSE_S_INTRO_OPEN);
  const hs_service_intro_point_t *unreachable =
      add_point(s->desc_current, false, false, 0x77);
  // The key is copied because the launch below frees the point.
  const ed25519_public_key_t unreachable_key = unreachable->auth_key_kp.pubkey;
  launch_intro_point_circuits(s);
  launch_intro_point_circuits(s);
  // Two calls raise the count to 2, so every attempt for a point still without an established
  // circuit counts towards its launches. The point with an open circuit is left at 0.
  EXPECT_EQ(2u, waiting->circuit_retries);
  EXPECT_EQ(0u, open->circuit_retries);
  // A point its relay cannot be reached for goes; a new one is picked.
  EXPECT_FALSE(holds_key(s->desc_current, unreachable_key));
}

TEST_F(HsServiceEngine, ANewSendmeIncrementReplacesThePointsOnce) {
  install_morning();
  hs_service_t *s = service_with_descs();
  for (hs_service_descriptor_t *d : {s->desc_current, s->desc_next}) {
    add_point(d, true, false, 1);
    // Any value other than the current increment will do; one higher makes both descriptors look
    // built under older parameters.
    d->desc->encrypted_data.sendme_inc = uint8_t(cc_sendme_inc + 1);
  }
  const networkstatus_t *ns = networkstatus_get_latest_consensus();
  hs_service_new_consensus_params(ns);
  for (const hs_service_descriptor_t *d : {s->desc_current, s->desc_next}) {
    EXPECT_EQ(0, points(d));
    // The new increment is stored along with the removal, and that is what makes the second call
    // below see no difference and leave the points alone.
    EXPECT_EQ(cc_sendme_inc, d->desc->encrypted_data.sendme_inc);
  }
  // The next consensus with the same increment keeps the new points.
  add_point(s->desc_current, true, false, 2);
  hs_service_new_consensus_params(ns);
  EXPECT_EQ(1, points(s->desc_current));
}

class HsServiceReload : public HsServiceEngine {
 protected:
  // A staged copy of S (same keys), with S's clients and one more when
  // ADD_CLIENT, installed by a reload.
  void reload(const std::vector<hs_service_t *> &keep, bool add_client_to = false) {
    smartlist_t *staged = smartlist_new();
    for (hs_service_t *old : keep) {
      hs_service_t *copy = hs_service_new(options.get());
      // The same identity key is what lets the registration match the copy with the running
      // service and hand over its descriptors.
      copy->keys = old->keys;
      memcpy(copy->onion_address, old->onion_address,
             sizeof(copy->onion_address));
      copy->config.clients = smartlist_new();
      for (const hs_service_authorized_client_t *c :
           smartlist_items<const hs_service_authorized_client_t>(
               old->config.clients)) {
        // Every client entry is duplicated because the old and the new service each free their own
        // list.
        auto *dup = vek_new_zero<hs_service_authorized_client_t>();
        *dup = *c;
        smartlist_add(copy->config.clients, dup);
      }
      if (add_client_to)
        add_client(copy);
      copy->config.directory_path = vek_strdup("/nonexistent");
      smartlist_add(staged, copy);
    }
    hs_service_stage_services(staged);
    // Frees the list alone; the staged services live on until they are registered.
    smartlist_free(staged);
    register_all_services();
  }
};

TEST_F(HsServiceReload, AChangedPortKeepsPointsAndCircuits) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *cur = s->desc_current;
  const hs_service_intro_point_t *ip = add_point(cur, true);
  origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip);
  cur->next_upload_time = approx_time() + 4000;
  const ed25519_public_key_t key = s->keys.identity_pk;
  reload({s});
  hs_service_t *now_s = hs_service_find(&key);
  ASSERT_NE(nullptr, now_s);
  // The descriptor is the same object under the new service, so its points, their circuits and its
  // upload time come through unchanged when the clients are the same.
  EXPECT_EQ(cur, now_s->desc_current);
  EXPECT_TRUE(holds(cur, ip));
  EXPECT_FALSE(circ->base_.marked_for_close);
  EXPECT_EQ(approx_time() + 4000, cur->next_upload_time);
}

TEST_F(HsServiceReload, ANewClientRebuildsTheEntriesAndUploadsAgain) {
  install_morning();
  hs_service_t *s = service_with_descs();
  hs_service_descriptor_t *cur = s->desc_current;
  for (int i = 0; i < 3; ++i)
    add_point(cur, true, false, uint8_t(i + 1));
  // A distant upload time and a remembered directory make the reset visible. The points are
  // expected to survive, because a client change concerns who can open the descriptor and not
  // where the service is reached.
  cur->next_upload_time = approx_time() + 4000;
  smartlist_add(cur->previous_hsdirs, vek_strdup("somewhere"));
  const ed25519_public_key_t key = s->keys.identity_pk;
  reload({s}, true);
  hs_service_t *now_s = hs_service_find(&key);
  ASSERT_NE(nullptr, now_s);
  ASSERT_EQ(cur, now_s->desc_current);
  EXPECT_EQ(approx_time(), cur->next_upload_time);
  EXPECT_EQ(0, smartlist_len(cur->previous_hsdirs));
  EXPECT_EQ(3, points(cur));
  // The new client opens it; nobody else does.
  refresh_service_descriptor(now_s, cur, approx_time());
  char *encoded = nullptr;
  ASSERT_EQ(0, service_encode_descriptor(now_s, cur, &encoded));
  EXPECT_EQ(HS_DESC_DECODE_NEED_CLIENT_AUTH,
            hs_desc_decode_descriptor(encoded, &cur->desc->subcredential,
                                      nullptr, nullptr));
  // The service had no clients before, so the last entry of clients is the one that reload()
  // added, and its secret key must open the descriptor.
  EXPECT_EQ(HS_DESC_DECODE_OK,
            hs_desc_decode_descriptor(encoded, &cur->desc->subcredential,
                                      &clients.back().kp.seckey, nullptr));
  vek_free(encoded);
}

TEST_F(HsServiceReload, ADroppedServiceLosesItsCircuits) {
  install_morning();
  hs_service_t *kept = service_with_descs();
  hs_service_t *dropped = service_with_descs();
  origin_circuit_t *kept_intro =
      hs_circ_service_get_intro_circ(add_point(kept->desc_current, true));
  origin_circuit_t *intro =
      hs_circ_service_get_intro_circ(add_point(dropped->desc_next, true));
  origin_circuit_t *rend = origin_circuit_new();
  rend->base_.purpose = CIRCUIT_PURPOSE_S_REND_ACTIVE;
  rend->base_.state = CIRCUIT_STATE_OPEN;
  // This circuit is not tied to any introduction point; the identity key is its sole link to the
  // service, and the reload has to find it that way.
  rend->hs_ident = hs_ident_circuit_new(&dropped->keys.identity_pk);
  const ed25519_public_key_t gone = dropped->keys.identity_pk;
  reload({kept});
  EXPECT_EQ(nullptr, hs_service_find(&gone));
  EXPECT_TRUE(intro->base_.marked_for_close);
  EXPECT_TRUE(rend->base_.marked_for_close);
  EXPECT_FALSE(kept_intro->base_.marked_for_close);
}

TEST_F(HsServiceReload, DeletingAnEphemeralServiceClosesItsIntroCircuits) {
  install_morning();
  auto *sk = vek_new_zero<ed25519_secret_key_t>();
  ASSERT_EQ(0, ed25519_secret_key_generate(sk, 0));
  smartlist_t *ports = smartlist_new();
  smartlist_add(ports, hs_parse_port_config("80", " ", nullptr));
  char *address = nullptr;
  ASSERT_EQ(RSAE_OKAY, hs_service_add_ephemeral(sk, ports, 0, 0, 0, 250, 2500,
                                                nullptr, &address));
  ed25519_public_key_t pk;
  // The call reports the new service by its address, so the public key is parsed back out of it
  // for the lookup.
  ASSERT_EQ(0, hs_parse_address(address, &pk, nullptr, nullptr));
  hs_service_t *s = hs_service_find(&pk);
  ASSERT_NE(nullptr, s);
  // No scheduled step has run, so the descriptor is built by hand. The period number is arbitrary,
  // as nothing is uploaded here.
  build_service_descriptor(s, 100, &s->desc_current);
  ASSERT_NE(nullptr, s->desc_current);
  origin_circuit_t *intro =
      hs_circ_service_get_intro_circ(add_point(s->desc_current, true));
  EXPECT_EQ(0, hs_service_del_ephemeral(address));
  EXPECT_TRUE(intro->base_.marked_for_close);
  vek_free(address);
}

}  // namespace
