// Channels on a fake transport: the state machine's table, the registries
// and the identity map (newest first), closing from above and below with
// freeing at the end of the loop turn, weak handles, the listener queue,
// counters, circuit-id halves and shutdown.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "app/config/config_test_util.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "feature/relay/router.h"
#include "lib/crypt_ops/crypto_rsa.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/wallclock/approx_time.h"
#include "lib/tls/tls_test_util.h"
#include "support/log_capture.h"
#include "support/siphash_key.h"

namespace {

// The fake transport: a record that starts with the channel, with
// counters of what the generic code asked of it.
struct fake_chan_t {
  // Must stay the first member: the generic code hands back a channel_t pointer, and fake_of casts
  // it to the whole record.
  channel_t base_;
  int close_calls;
  bool close_finishes;  // close reports the end at once (channel_closed)
  int canonical;        // what is_canonical answers
};

// Shared by all channels of a test, so SetUp resets it, and a test that loops over rows must do so
// itself.
int n_freed = 0;  // free_fn calls, across channels
// Holds the pointers as received, not copies. They point at cells local to a test, so SetUp
// empties the list before the next one.
std::vector<cell_t *> handled;

// Valid only for channels made by fake_new.
fake_chan_t *fake_of(channel_t *chan) {
  return reinterpret_cast<fake_chan_t *>(chan);
}

// Only counts, so n_freed tells how many channels reached the transport's free slot.
void fake_free(channel_t *) { ++n_freed; }
// The record starts out with close_finishes false, so by default the channel stays in CLOSING. The
// test then plays the transport and calls channel_closed when it wants the end to come.
void fake_close(channel_t *chan) {
  fake_chan_t *fake = fake_of(chan);
  ++fake->close_calls;
  if (fake->close_finishes) channel_closed(chan);
}
const char *fake_describe(channel_t *) { return "fake transport"; }
const char *fake_describe_peer(const channel_t *) { return "fake peer"; }
// Answers 0 with an unspecified address, which makes channel_dumpstats report that the remote
// address is not known.
int fake_remote_addr(const channel_t *, vek_addr_t *out) {
  vek_addr_make_unspec(out);
  return 0;
}
int fake_no(channel_t *) { return 0; }
int fake_canonical(channel_t *chan) { return fake_of(chan)->canonical; }
// Negative on purpose, to show that channel_num_cells_writeable does not pass such a value on to
// its callers.
int fake_writeable(channel_t *) { return -3; }
void record_cell(channel_t *, cell_t *cell) { handled.push_back(cell); }

// Returns an OPENING channel that is not registered. A test either registers it, and leaves the
// freeing to the cleanup or to channel_free_all, or puts it in a finished state and calls
// channel_free itself; freeing it while OPENING is fatal.
channel_t *fake_new(const char *digest = nullptr) {
  auto *fake = new (vek_malloc_zero(sizeof(fake_chan_t))) fake_chan_t{};
  channel_t *chan = &fake->base_;
  channel_init(chan);
  chan->state = CHANNEL_STATE_OPENING;
  chan->free_fn = fake_free;
  chan->close = fake_close;
  chan->describe_transport = fake_describe;
  chan->describe_peer = fake_describe_peer;
  chan->get_remote_addr = fake_remote_addr;
  chan->has_queued_writes = fake_no;
  chan->is_canonical = fake_canonical;
  chan->num_cells_writeable = fake_writeable;
  // Written straight into the field, because nothing is to be filed yet: channel_register files
  // the channel under this digest later.
  if (digest) memcpy(chan->identity_digest, digest, DIGEST_LEN);
  return chan;
}

// The end of a loop turn, as the main loop's post-loop event runs it.
void end_of_turn() {
  channel_run_cleanup();
  channel_listener_run_cleanup();
}

struct ChannelTest : testing::Test {
  static void SetUpTestSuite() {
    test_install_siphash_key();
    options_mgr_for_test();
  }
  void SetUp() override {
    or_options_t *options = options_new();
    options_init(options);
    // The swap returns the options installed before, and whoever swaps has to free them. TearDown
    // puts null in place and frees this test's set in the same way.
    or_options_free_(options_swap_global(options));
    // The clock stands still at this value until a test moves it, so timestamps can be compared
    // exactly.
    update_approx_time(1000000);
    n_freed = 0;
    handled.clear();
    memset(digest_a, 'A', DIGEST_LEN);
    memset(digest_b, 'B', DIGEST_LEN);
  }
  void TearDown() override {
    // Frees the registered channels a test left behind, while the options are still installed.
    channel_free_all();
    or_options_free_(options_swap_global(nullptr));
  }
  char digest_a[DIGEST_LEN];
  char digest_b[DIGEST_LEN];
};

using ChannelDeathTest = ChannelTest;

TEST_F(ChannelTest, StateNamesAndTransitionTable) {
  constexpr channel_state_t CLOSED = CHANNEL_STATE_CLOSED,
                            OPENING = CHANNEL_STATE_OPENING,
                            OPEN = CHANNEL_STATE_OPEN,
                            MAINT = CHANNEL_STATE_MAINT,
                            CLOSING = CHANNEL_STATE_CLOSING,
                            ERROR = CHANNEL_STATE_ERROR;
  // Row F, column T: whether F -> T is legal.
  const bool legal[6][6] = {
      /* CLOSED  */ {0, 1, 0, 0, 0, 0},
      /* OPENING */ {0, 0, 1, 0, 1, 1},
      /* OPEN    */ {0, 0, 0, 1, 1, 1},
      /* MAINT   */ {0, 0, 1, 0, 1, 1},
      /* CLOSING */ {1, 0, 0, 0, 0, 1},
      /* ERROR   */ {0, 0, 0, 0, 0, 0},
  };
  const channel_state_t all[] = {CLOSED, OPENING, OPEN, MAINT, CLOSING, ERROR};
  for (channel_state_t from : all) {
    for (channel_state_t to : all) {
      SCOPED_TRACE(std::string(channel_state_to_string(from)) + " -> " +
                   channel_state_to_string(to));
      // The state values index the table, so its rows and columns must follow their numeric order,
      // 0 to 5. All 36 pairs are tried, and a change from a state to itself is illegal throughout.
      EXPECT_EQ(legal[from][to], channel_state_can_transition(from, to));
    }
  }
  // 6 is one past the last state; the answer has to be a plain no, and the name functions have a
  // text for such a value too.
  EXPECT_FALSE(channel_state_can_transition(OPEN, channel_state_t(6)));
  EXPECT_STREQ("temporarily suspended for maintenance",
               channel_state_to_string(MAINT));
  EXPECT_STREQ("channel error", channel_state_to_string(ERROR));
  EXPECT_STREQ("unknown or invalid channel state",
               channel_state_to_string(channel_state_t(6)));

  // The listener's machine is only sampled: a closed listener may listen again and closing ends in
  // CLOSED, but ERROR does not lead back to CLOSED and LISTENING does not lead to itself.
  EXPECT_TRUE(channel_listener_state_can_transition(
      CHANNEL_LISTENER_STATE_CLOSED, CHANNEL_LISTENER_STATE_LISTENING));
  EXPECT_TRUE(channel_listener_state_can_transition(
      CHANNEL_LISTENER_STATE_CLOSING, CHANNEL_LISTENER_STATE_CLOSED));
  EXPECT_FALSE(channel_listener_state_can_transition(
      CHANNEL_LISTENER_STATE_ERROR, CHANNEL_LISTENER_STATE_CLOSED));
  EXPECT_FALSE(channel_listener_state_can_transition(
      CHANNEL_LISTENER_STATE_LISTENING, CHANNEL_LISTENER_STATE_LISTENING));
  EXPECT_STREQ("channel listener error", channel_listener_state_to_string(
                                             CHANNEL_LISTENER_STATE_ERROR));
  // A listener has four states, so 4 is the first value without a name.
  EXPECT_STREQ("unknown or invalid channel listener state",
               channel_listener_state_to_string(
                   channel_listener_state_t(4)));
}

TEST_F(ChannelDeathTest, IllegalChangesAreFatal) {
  // In this style each death test starts the test program anew and runs this test up to the
  // statement that must die, so the code before every EXPECT_DEATH runs again in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct row {
    const char *name;
    channel_state_t from;
    channel_state_t to;
  };
  const row rows[] = {
      {"OPEN to OPEN", CHANNEL_STATE_OPEN, CHANNEL_STATE_OPEN},
      {"CLOSING to OPEN", CHANNEL_STATE_CLOSING, CHANNEL_STATE_OPEN},
      {"out of ERROR", CHANNEL_STATE_ERROR, CHANNEL_STATE_CLOSED},
      {"OPENING to MAINT", CHANNEL_STATE_OPENING, CHANNEL_STATE_MAINT},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    channel_t *chan = fake_new();
    chan->state = r.from;
    // Set in every row, because condemning a channel without a reason is fatal too, and the row
    // must die of the change of state alone.
    chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
    // channel_change_state refuses OPEN even where the table allows it, so the rows that lead to
    // OPEN would die there for the wrong reason.
    if (r.to == CHANNEL_STATE_OPEN)
      EXPECT_DEATH(channel_change_state_open(chan), "");
    else
      EXPECT_DEATH(channel_change_state(chan, r.to), "");
    // Death happens in the child; here the channel is unharmed and still has to be freed, which
    // needs a finished state.
    chan->state = CHANNEL_STATE_CLOSED;
    channel_free(chan);
  }
  // A new channel is OPENING, from which the table allows both OPEN and CLOSING. The first two
  // deaths below therefore come from the wrong entry point and from the missing reason, not from
  // an illegal pair of states.
  channel_t *chan = fake_new();
  EXPECT_DEATH(channel_change_state(chan, CHANNEL_STATE_OPEN), "")
      << "opening only goes through channel_change_state_open";
  EXPECT_DEATH(channel_change_state(chan, CHANNEL_STATE_CLOSING), "")
      << "a condemned state needs a closing reason";
  EXPECT_DEATH(channel_free_(chan), "") << "an OPENING channel is not freed";
  chan->state = CHANNEL_STATE_CLOSED;
  channel_free(chan);
}

// Channels and listeners draw their ids from one counter, so the three made here are consecutive.
// The listener's number lies between the two, yet looking it up among the channels gives null.
TEST_F(ChannelTest, GlobalIdsAreSharedWithListenersAndFindable) {
  channel_t *first = fake_new();
  // Lives on the stack and is not registered, so no cleanup tries to free it.
  channel_listener_t listener{};
  channel_init_listener(&listener);
  channel_t *second = fake_new();
  EXPECT_EQ(first->global_identifier + 1, listener.global_identifier);
  EXPECT_EQ(listener.global_identifier + 1, second->global_identifier);

  channel_register(first);
  channel_register(first);  // a second registration changes nothing
  channel_register(second);
  EXPECT_EQ(first, channel_find_by_global_id(first->global_identifier));
  EXPECT_EQ(second, channel_find_by_global_id(second->global_identifier));
  EXPECT_EQ(nullptr, channel_find_by_global_id(listener.global_identifier));

  log_capture logs;
  // Two and not three, although first was registered twice.
  channel_dumpstats(LOG_NOTICE);
  EXPECT_NE(nullptr, logs.find("Dumping statistics about 2 channels:"));
  EXPECT_NE(nullptr,
            logs.find("2 are active, and 0 are done and waiting for cleanup"));
  EXPECT_NE(nullptr, logs.find("with transport fake transport is in state "
                               "opening (1)"));
  EXPECT_NE(nullptr, logs.find("does not know its remote address, but gives "
                               "a canonical description of \"fake peer\""));

  // Once unregistered, the channel is out of reach of channel_free_all, so the test has to finish
  // and free it here. The other channel stays registered and is left to TearDown.
  channel_unregister(first);
  EXPECT_EQ(nullptr, channel_find_by_global_id(first->global_identifier));
  first->state = CHANNEL_STATE_CLOSED;
  channel_free(first);
}

// Follows the list of one digest through each change. Filing older and then newer gives newer,
// older; setting the identity of older again gives older, newer; closing newer leaves older alone;
// clearing the digest of older leaves nothing.
TEST_F(ChannelTest, IdentityMapRunsNewestFirst) {
  channel_t *older = fake_new(digest_a);
  channel_t *newer = fake_new(digest_a);
  channel_register(older);
  channel_register(newer);
  EXPECT_EQ(newer, channel_find_by_remote_identity(digest_a, nullptr));
  EXPECT_EQ(older, channel_next_with_rsa_identity(newer));
  EXPECT_EQ(nullptr, channel_next_with_rsa_identity(older));
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_b, nullptr));

  // With an Ed25519 key, the newest channel carrying it; zeros are none.
  ed25519_public_key_t ed{};
  memset(ed.pubkey, 7, sizeof(ed.pubkey));
  channel_set_identity_digest(older, digest_a, &ed);
  EXPECT_EQ(older, channel_find_by_remote_identity(digest_a, &ed))
      << "refiling puts the older channel first as well";
  EXPECT_EQ(newer, channel_next_with_rsa_identity(older));
  ed25519_public_key_t zero{};
  EXPECT_EQ(older, channel_find_by_remote_identity(digest_a, &zero));
  ed25519_public_key_t other{};
  memset(other.pubkey, 9, sizeof(other.pubkey));
  // Both channels share the digest, but neither carries this key: a key that is asked for must
  // match, with no falling back to the digest alone.
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_a, &other));
  EXPECT_EQ(1, channel_remote_identity_matches(older, digest_a, &ed));
  EXPECT_EQ(0, channel_remote_identity_matches(newer, digest_b, nullptr));

  // Closing unfiles; the entry goes with the last channel.
  newer->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
  // The change of state alone takes the channel out of the map. It stays registered, and TearDown
  // frees it.
  channel_change_state(newer, CHANNEL_STATE_CLOSING);
  EXPECT_EQ(older, channel_find_by_remote_identity(digest_a, nullptr));
  EXPECT_EQ(nullptr, channel_next_with_rsa_identity(older));
  channel_clear_identity_digest(older);
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_a, nullptr));
}

// A channel is in the identity map only while it is registered, has a digest and is not condemned.
// Each part below lacks one of these: unknown starts without a digest, closing is already
// condemned when it gets one, and closed is finished before it is registered.
TEST_F(ChannelTest, FilingFollowsRegistrationStateAndDigest) {
  log_capture logs;
  channel_t *unknown = fake_new();
  channel_register(unknown);
  EXPECT_NE(nullptr, logs.find("registered with no identity digest"));
  // For a channel that is already registered, setting the digest files it at once; no second
  // registration is needed.
  channel_set_identity_digest(unknown, digest_b, nullptr);
  EXPECT_EQ(unknown, channel_find_by_remote_identity(digest_b, nullptr));

  channel_t *closing = fake_new();
  channel_register(closing);
  closing->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
  channel_change_state(closing, CHANNEL_STATE_CLOSING);
  channel_set_identity_digest(closing, digest_a, nullptr);
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_a, nullptr))
      << "a closing channel is not filed";

  // A channel registered already CLOSED is finished at once.
  channel_t *closed = fake_new(digest_a);
  // Kept aside, because end_of_turn frees the channel and its fields cannot be read after that.
  const uint64_t closed_id = closed->global_identifier;
  closed->state = CHANNEL_STATE_CLOSED;
  channel_register(closed);
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_a, nullptr));
  logs.clear();
  // A closing channel still counts as active, so unknown and closing make two, and closed is the
  // one waiting for cleanup.
  channel_dumpstats(LOG_NOTICE);
  EXPECT_NE(nullptr,
            logs.find("2 are active, and 1 are done and waiting for cleanup"));
  end_of_turn();
  // Only the finished channel goes; the closing one waits until its transport reports the end.
  EXPECT_EQ(1, n_freed);
  EXPECT_EQ(nullptr, channel_find_by_global_id(closed_id));
}

// Two steps end a channel: the request moves it to CLOSING and calls the transport's close slot
// once, then channel_closed moves it to CLOSED. The memory goes only at the end of the turn, so
// code further up the call stack may still hold the pointer until then.
TEST_F(ChannelTest, UpperLayerCloseFreesAtTheEndOfTheTurn) {
  channel_t *chan = fake_new(digest_a);
  channel_register(chan);
  const uint64_t id = chan->global_identifier;
  channel_handle_t *handle = channel_handle_new(chan);
  channel_handle_t *second = channel_handle_new(chan);

  channel_mark_for_close(chan);
  EXPECT_EQ(CHANNEL_STATE_CLOSING, chan->state);
  EXPECT_EQ(CHANNEL_CLOSE_REQUESTED, chan->reason_for_closing);
  EXPECT_EQ(1, fake_of(chan)->close_calls);
  channel_mark_for_close(chan);  // already condemned: nothing again
  // The first reason stays. An error reported after the request does not replace it, which is why
  // the channel ends in CLOSED below and not in ERROR.
  channel_close_for_error(chan);
  EXPECT_EQ(1, fake_of(chan)->close_calls);
  EXPECT_EQ(CHANNEL_CLOSE_REQUESTED, chan->reason_for_closing);
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_a, nullptr));

  channel_closed(chan);  // the transport's connection is gone
  EXPECT_EQ(CHANNEL_STATE_CLOSED, chan->state);
  EXPECT_EQ(chan, channel_handle_get(handle)) << "not freed inside the turn";
  end_of_turn();
  EXPECT_EQ(1, n_freed);
  EXPECT_EQ(nullptr, channel_find_by_global_id(id));
  // The two handles share one head, and freeing the channel has to clear it: a handle must give
  // null here without reading the channel's memory.
  EXPECT_EQ(nullptr, channel_handle_get(handle));
  EXPECT_EQ(nullptr, channel_handle_get(second));
  // Also sets the caller's variable to null, so the repeated call on second below passes null and
  // not an old pointer.
  channel_handle_free(handle);
  EXPECT_EQ(nullptr, handle);
  channel_handle_free(second);  // the shared head goes with the last one
  channel_handle_free(second);  // null does nothing
}

// Both functions lead to CLOSING and differ in the reason they store; channel_closed then picks
// the end from that reason, ERROR after an error and CLOSED otherwise. The close slot is not
// called, because the news came from the transport itself.
TEST_F(ChannelTest, LowerLayerCloseEndsByReason) {
  struct row {
    const char *name;
    void (*close)(channel_t *);
    channel_state_t end;
  };
  const row rows[] = {
      {"normal close from below", channel_close_from_lower_layer,
       CHANNEL_STATE_CLOSED},
      {"transport error", channel_close_for_error, CHANNEL_STATE_ERROR},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    // SetUp runs once for the whole table, so the count starts anew for each row.
    n_freed = 0;
    channel_t *chan = fake_new();
    channel_register(chan);
    r.close(chan);
    EXPECT_EQ(CHANNEL_STATE_CLOSING, chan->state);
    EXPECT_EQ(0, fake_of(chan)->close_calls) << "the transport knows";
    channel_closed(chan);
    EXPECT_EQ(r.end, chan->state);
    EXPECT_TRUE(channel_is_closed_or_error(chan));
    // A finished channel must ignore this report: neither CLOSED to CLOSED nor any change out of
    // ERROR is legal, and trying one would be fatal.
    channel_closed(chan);  // again: nothing changes
    EXPECT_EQ(r.end, chan->state);
    end_of_turn();
    EXPECT_EQ(1, n_freed);
  }
}

TEST_F(ChannelTest, OpeningRunsTheOpenActionsAndMaintenanceComesBack) {
  channel_t *chan = fake_new(digest_a);
  channel_mark_incoming(chan);
  channel_register(chan);
  // The only way into OPEN, here from OPENING and further down from MAINT; channel_change_state
  // aborts when asked for it.
  channel_change_state_open(chan);
  EXPECT_TRUE(chan->has_been_open);
  EXPECT_EQ(0, channel_num_cells_writeable(chan))
      << "a negative count from the transport is clamped";
  channel_change_state(chan, CHANNEL_STATE_MAINT);
  EXPECT_EQ(0, channel_num_cells_writeable(chan));
  // Maintenance keeps the channel in the identity map, unlike closing, so it can still be found
  // when it opens again.
  EXPECT_EQ(chan, channel_find_by_remote_identity(digest_a, nullptr));
  channel_change_state_open(chan);
  EXPECT_EQ(CHANNEL_STATE_OPEN, chan->state);
}

TEST_F(ChannelTest, CellsReachTheHandlerWithCounters) {
  channel_t *chan = fake_new();
  channel_register(chan);
  EXPECT_EQ(nullptr, channel_get_cell_handler(chan));
  channel_change_state_open(chan);
  cell_t cell{};
  channel_process_cell(chan, &cell);  // no handler: dropped, nothing counted
  EXPECT_EQ(0u, chan->n_cells_recved);
  EXPECT_EQ(0, chan->timestamp_recv);

  channel_set_cell_handlers(chan, record_cell);
  EXPECT_EQ(record_cell, channel_get_cell_handler(chan));
  // Five seconds past the time set in SetUp, so the receive stamps cannot be mistaken for the
  // creation time.
  update_approx_time(1000005);
  channel_process_cell(chan, &cell);
  EXPECT_EQ(1u, chan->n_cells_recved);
  EXPECT_EQ(512u, chan->n_bytes_recved);
  EXPECT_EQ(1000005, chan->timestamp_recv);
  EXPECT_EQ(1000005, chan->timestamp_active);
  // Changes the size counted for each cell from 512 to 514 bytes, since a wide circuit id is two
  // bytes longer. The total after both cells is 1026.
  chan->wide_circ_ids = 1;
  channel_process_cell(chan, &cell);
  EXPECT_EQ(2u, chan->n_cells_recved);
  EXPECT_EQ(512u + 514u, chan->n_bytes_recved);
  ASSERT_EQ(2u, handled.size());
  // The handler gets the caller's own cell and not a copy, so a handler that keeps it must mind
  // how long that cell lives.
  EXPECT_EQ(&cell, handled[0]);

  chan->reason_for_closing = CHANNEL_CLOSE_REQUESTED;
  channel_change_state(chan, CHANNEL_STATE_CLOSING);
  // The getter answers null for a closing channel, but the handler is still stored: the next cell
  // reaches it and becomes the third one handled.
  EXPECT_EQ(nullptr, channel_get_cell_handler(chan));
  channel_process_cell(chan, &cell);  // a closing channel still takes cells
  EXPECT_EQ(3u, handled.size());
}

// With 0 as the last argument the direction alone decides: a channel we opened takes the higher
// half and an incoming one the lower, so the two ends of a link do not pick the same ids. With 1
// and a null key there is nothing to compare, and the channel gets neither half.
TEST_F(ChannelTest, CircuitIdHalvesByDirection) {
  channel_t *chan = fake_new();
  channel_set_circid_type(chan, nullptr, 0);
  EXPECT_EQ(unsigned(CIRC_ID_TYPE_HIGHER), chan->circ_id_type);
  channel_mark_incoming(chan);
  channel_set_circid_type(chan, nullptr, 0);
  EXPECT_EQ(unsigned(CIRC_ID_TYPE_LOWER), chan->circ_id_type);
  channel_set_circid_type(chan, nullptr, 1);
  EXPECT_EQ(unsigned(CIRC_ID_TYPE_NEITHER), chan->circ_id_type)
      << "a peer that showed no identity key";
  chan->state = CHANNEL_STATE_CLOSED;
  channel_free(chan);
}

TEST_F(ChannelTest, CircuitIdHalvesByIdentityKeys) {
  tls_test::global_setup();
  crypto_pk_t *ours = tls_test::shared_key(0, 1024);
  crypto_pk_t *theirs = tls_test::shared_key(1, 1024);
  channel_t *chan = fake_new();  // outgoing: our TLS client key counts
  // A duplicate is handed over, so the shared test key stays usable for the calls below and for
  // other tests.
  set_client_identity_key(crypto_pk_dup_key(ours));
  channel_set_circid_type(chan, ours, 1);
  EXPECT_EQ(unsigned(CIRC_ID_TYPE_HIGHER), chan->circ_id_type)
      << "equal keys give the higher half";
  channel_set_circid_type(chan, theirs, 1);
  // Which of the two keys compares greater is not known here, so the test keeps the first answer
  // and only demands that the other end gets a different one.
  const unsigned one_way = chan->circ_id_type;
  // Swapping our key and the peer's gives the view from the other end of the same link.
  set_client_identity_key(crypto_pk_dup_key(theirs));
  channel_set_circid_type(chan, ours, 1);
  EXPECT_NE(one_way, chan->circ_id_type) << "the two ends take opposite halves";
  EXPECT_NE(unsigned(CIRC_ID_TYPE_NEITHER), chan->circ_id_type);
  chan->state = CHANNEL_STATE_CLOSED;
  channel_free(chan);
}

// The rows go down the criteria in order, and the side that wins by one criterion is worse in the
// later ones. "canonical wins", for instance, has a channel created at 200 without circuits
// against one from 100 with one circuit. The first row turns this round: better in everything
// else, the bad channel still loses.
TEST_F(ChannelTest, PreferenceBetweenTwoChannelsToOneRelay) {
  struct side {
    bool bad;
    int canonical;
    bool canonical_to_peer;
    time_t created;
    uint32_t circuits;
  };
  struct row {
    const char *name;
    side a, b;
    bool a_better;
  };
  // The common opponent. Set against itself it shows that the comparison is strict, so neither of
  // two equal channels is better.
  const side plain = {false, 0, false, 100, 1};
  const row rows[] = {
      {"bad for new circuits loses", {true, 1, true, 50, 9}, plain, false},
      {"canonical wins", {false, 1, false, 200, 0}, plain, true},
      {"canonical to the peer wins", {false, 0, true, 200, 0}, plain, true},
      {"older wins", {false, 0, false, 99, 0}, plain, true},
      {"more circuits win", {false, 0, false, 100, 2}, plain, true},
      {"a tie is not better", plain, plain, false},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.name);
    channel_t *chans[2] = {fake_new(), fake_new()};
    const side *sides[2] = {&r.a, &r.b};
    for (int i = 0; i < 2; ++i) {
      chans[i]->is_bad_for_new_circs = sides[i]->bad;
      fake_of(chans[i])->canonical = sides[i]->canonical;
      chans[i]->is_canonical_to_peer = sides[i]->canonical_to_peer;
      chans[i]->timestamp_created = sides[i]->created;
      chans[i]->num_n_circuits = sides[i]->circuits;
    }
    EXPECT_EQ(r.a_better, channel_is_better(chans[0], chans[1]));
    for (channel_t *chan : chans) {
      // Neither channel was registered, so no cleanup reaches them, and they must be in a finished
      // state before they are freed.
      chan->state = CHANNEL_STATE_CLOSED;
      channel_free_(chan);
    }
  }
}

TEST_F(ChannelTest, MarksAndCircuitCounts) {
  channel_t *chan = fake_new();
  chan->num_n_circuits = 2;
  chan->num_p_circuits = 3;
  EXPECT_EQ(5, channel_num_circuits(chan));
  channel_mark_bad_for_new_circs(chan);
  EXPECT_TRUE(channel_is_bad_for_new_circs(chan));
  channel_mark_client(chan);
  EXPECT_TRUE(channel_is_client(chan));
  channel_clear_client(chan);
  EXPECT_FALSE(channel_is_client(chan));
  // Outgoing is what a channel is until channel_mark_incoming is called.
  EXPECT_TRUE(channel_is_outgoing(chan));
  channel_mark_local(chan);
  EXPECT_TRUE(channel_is_local(chan));
  channel_mark_remote(chan);
  EXPECT_FALSE(channel_is_local(chan));
  // A hundred seconds on, so that the stamps for client use and sending can be told from the
  // creation time, which must stay at 1000000.
  update_approx_time(1000100);
  channel_timestamp_client(chan);
  channel_timestamp_xmit(chan);
  EXPECT_EQ(1000100, channel_when_last_client(chan));
  EXPECT_EQ(1000100, channel_when_last_xmit(chan));
  EXPECT_EQ(1000000, channel_when_created(chan));
  chan->state = CHANNEL_STATE_CLOSED;
  channel_free(chan);
}

// Listener fixtures: a close slot that ends the listener, and a callback
// that records what it is handed.
std::vector<channel_t *> accepted;
// Condemns the channels still waiting before it ends the listener, because no one else would close
// them once the queue is gone. The list is null if nothing was queued or a callback has taken
// everything.
void listener_close(channel_listener_t *listener) {
  if (listener->incoming_list) {
    for (int i = 0; i < smartlist_len(listener->incoming_list); ++i)
      channel_mark_for_close(
          static_cast<channel_t *>(smartlist_get(listener->incoming_list, i)));
    // Frees only the list. The channels in it belong to the registry and go when their own closing
    // is finished.
    smartlist_free(listener->incoming_list);
  }
  channel_listener_change_state(listener, CHANNEL_LISTENER_STATE_CLOSED);
}
const char *listener_describe(channel_listener_t *) { return "fake listener"; }
void accept_channel(channel_listener_t *, channel_t *chan) {
  accepted.push_back(chan);
}

// Returns a listener that is already registered and listening, so the registry frees it: a test
// closes it and runs the end of a turn, or leaves it to channel_free_all.
channel_listener_t *listener_new() {
  auto *listener = new (vek_malloc_zero(sizeof(channel_listener_t)))
      channel_listener_t{};
  channel_init_listener(listener);
  listener->state = CHANNEL_LISTENER_STATE_LISTENING;
  listener->close = listener_close;
  listener->describe_transport = listener_describe;
  channel_listener_register(listener);
  return listener;
}

TEST_F(ChannelTest, ListenerQueuesUntilItHasACallback) {
  // SetUp does not clear this list, and pointers left from an earlier run would spoil the counts.
  accepted.clear();
  channel_listener_t *listener = listener_new();
  channel_t *first = fake_new();
  channel_t *second = fake_new();
  channel_register(first);
  channel_register(second);
  channel_listener_queue_incoming(listener, first);
  channel_listener_queue_incoming(listener, second);
  EXPECT_TRUE(accepted.empty());
  // Counted when a channel arrives, not when it is handed over; the third one below goes to the
  // callback directly and counts in the same way.
  EXPECT_EQ(2u, listener->n_accepted);
  // A channel gets its incoming mark on the way to the callback, so one that still waits in the
  // queue does not have it.
  EXPECT_FALSE(channel_is_incoming(first));

  // Setting the callback empties the queue within this call, before it returns, and drops the
  // list. The callback must therefore be ready to run at once.
  channel_listener_set_listener_fn(listener, accept_channel);
  ASSERT_EQ(2u, accepted.size());
  EXPECT_EQ(first, accepted[0]) << "in arrival order";
  EXPECT_EQ(second, accepted[1]);
  EXPECT_TRUE(channel_is_incoming(first));
  EXPECT_EQ(nullptr, listener->incoming_list);

  channel_t *third = fake_new();
  channel_register(third);
  channel_listener_queue_incoming(listener, third);
  ASSERT_EQ(3u, accepted.size()) << "handed over at once";
  EXPECT_EQ(third, accepted[2]);

  log_capture logs;
  channel_listener_dumpstats(LOG_NOTICE);
  EXPECT_NE(nullptr, logs.find("with transport fake listener is in state "
                               "listening (1)"));
  EXPECT_NE(nullptr, logs.find("has accepted 3 channels in total"));

  // Runs listener_close, which finishes the listener in the same call. The three channels already
  // handed over are not touched and stay until TearDown.
  channel_listener_mark_for_close(listener);
  EXPECT_EQ(CHANNEL_LISTENER_STATE_CLOSED, listener->state);
  end_of_turn();
  logs.clear();
  channel_listener_dumpstats(LOG_NOTICE);
  EXPECT_NE(nullptr, logs.find("No channel listeners to dump"));
}

TEST_F(ChannelTest, ClosingAListenerClosesItsQueue) {
  channel_listener_t *listener = listener_new();
  channel_t *waiting = fake_new();
  channel_register(waiting);
  channel_listener_queue_incoming(listener, waiting);
  channel_listener_mark_for_close(listener);
  // The queued channel is closed through its own close slot, as any request from above would do.
  // The fake leaves it in CLOSING, so the test must report the end before the cleanup can free it.
  EXPECT_EQ(CHANNEL_STATE_CLOSING, waiting->state);
  EXPECT_EQ(1, fake_of(waiting)->close_calls);
  channel_closed(waiting);
  end_of_turn();
  EXPECT_EQ(1, n_freed);
}

TEST_F(ChannelTest, ShutdownFreesEveryChannelAndListener) {
  for (int i = 0; i < 3; ++i) channel_register(fake_new(digest_a));
  channel_t *closed = fake_new();
  closed->state = CHANNEL_STATE_CLOSED;
  channel_register(closed);
  channel_t *closing = fake_new();
  channel_register(closing);
  // Stays in CLOSING, since the fake transport does not report the end; shutdown must not wait for
  // it.
  channel_mark_for_close(closing);
  listener_new();
  listener_new();
  channel_free_all();
  // Three channels OPENING, one CLOSED and one CLOSING. Shutdown frees them from each of these
  // states, although channel_free alone refuses an OPENING one; the two listeners do not use this
  // counter.
  EXPECT_EQ(5, n_freed);
  log_capture logs;
  channel_dumpstats(LOG_NOTICE);
  EXPECT_NE(nullptr, logs.find("No channels to dump"));
  EXPECT_EQ(nullptr, channel_find_by_remote_identity(digest_a, nullptr));
}

TEST_F(ChannelTest, HandlesOutliveTheirChannel) {
  channel_t *chan = fake_new();
  channel_handle_t *handle = channel_handle_new(chan);
  EXPECT_EQ(chan, channel_handle_get(handle));
  // ERROR is a finished state like CLOSED, so the channel may be freed from it.
  chan->state = CHANNEL_STATE_ERROR;
  channel_free(chan);
  EXPECT_EQ(nullptr, channel_handle_get(handle));
  channel_handle_free(handle);

  // A head made and released while the channel lives goes with the channel.
  channel_t *other = fake_new();
  channel_handle_t *brief = channel_handle_new(other);
  // The last handle goes before the channel, which still refers to the head. The head must then be
  // released once, by the channel_free below.
  channel_handle_free(brief);
  other->state = CHANNEL_STATE_CLOSED;
  channel_free(other);
}

}  // namespace
