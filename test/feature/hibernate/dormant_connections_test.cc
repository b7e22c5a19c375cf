// Going dormant with real connections in the connection array: the relay
// links and both kinds of stream are closed, each stream telling the far
// end it hibernates; directory and control connections stay open.
#include <optional>
#include <string>
#include <vector>

#include "core/mainloop/connection_fixture.h"
#include "core/or/channel/or_connection_st.h"
#include "core/or/reasons.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/relay_stream_fixture.h"
#include "feature/control/control_connection_st.h"
#include "feature/dirclient/dirclient.h"
#include "feature/relay/router.h"
#include "feature/relay/routerkeys.h"
#include "lib/crypt_ops/crypto_digest.h"
#include "feature/hibernate/hibernate.h"
#include "feature/hibernate/hibernate_internal.h"
#include "support/link_pair.h"
#include "support/relay_keys_env.h"
#include "support/socketpair_controller.h"

namespace {

constexpr uint64_t kFullQuota = 100ull << 20;
constexpr uint16_t kClientStream = 7;

// The streams of the relay-cell road, with a relay's keys for a real link
// pair. Each test starts awake and leaves the module as it found it.
class DormantRelay : public RelayStreams {
 protected:
  void SetUp() override {
    ASSERT_TRUE(relay_.ok());
    RelayStreams::SetUp();
  }
  void TearDown() override {
    RelayStreams::TearDown();
    hibernate_reset_for_testing();
  }

  // The END messages among MSGS on STREAM, by their reason byte.
  static std::vector<int> end_reasons(const std::vector<seen_msg_t> &msgs,
                                      uint16_t stream) {
    std::vector<int> reasons;
    for (const seen_msg_t &m : msgs) {
      if (m.command == RELAY_COMMAND_END && m.stream_id == stream)
        reasons.push_back(m.body.empty() ? -1 : m.body[0]);
    }
    return reasons;
  }

  relay_keys_env relay_;
  // Made in the test, after the road; they free the connection array, so
  // they go only after TearDown has taken the streams off their circuits.
  std::optional<link_pair> link_;
  std::optional<connection_fixture> conns_;
};

TEST_P(DormantRelay, HardLimitClosesRelayedConnectionsOnly) {
  link_pair &link = link_.emplace();
  ASSERT_TRUE(link.ok());
  uint8_t our_rsa[DIGEST_LEN];
  crypto_pk_get_digest(get_server_identity_key(),
                       reinterpret_cast<char *>(our_rsa));
  link.start(our_rsa, get_master_identity_key());
  link.run();
  for (or_connection_t *conn : {link.initiator, link.responder})
    ASSERT_EQ(OR_CONN_STATE_OPEN, conn->base_.state);
  edge_connection_t *exit = exit_stream();
  edge_connection_t *client = client_stream(kClientStream);
  connection_t *dir =
      conns_.emplace().add_dir(DIR_PURPOSE_FETCH_CONSENSUS, nullptr);
  control_connection_t *control =
      socketpair_controller(CONTROL_CONN_STATE_OPEN);
  ASSERT_NE(nullptr, control);

  // A period begun an hour ago, past its wake time, with the whole quota
  // used: awake to soft to dormant in one decision.
  const time_t now = relay_.now;
  accounting_vars_t &v = accounting_vars();
  v.interval_start = now - 3600;
  v.interval_end = now + 86400;
  v.interval_wake = now - 3600;
  v.bytes_read_in_interval = kFullQuota;
  options_.get()->AccountingMax = kFullQuota;
  ASSERT_EQ(HIBERNATE_STATE_AWAKE, hibernate_get_state());
  consider_hibernation(now);
  ASSERT_EQ(HIBERNATE_STATE_DORMANT, hibernate_get_state());

  EXPECT_TRUE(link.initiator->base_.marked_for_close);
  EXPECT_TRUE(link.responder->base_.marked_for_close);
  for (edge_connection_t *stream : {exit, client}) {
    SCOPED_TRACE(stream->base_.type == CONN_TYPE_EXIT ? "exit" : "client");
    EXPECT_TRUE(stream->base_.marked_for_close);
    EXPECT_TRUE(stream->edge_has_sent_end);
    EXPECT_EQ(END_STREAM_REASON_HIBERNATING, stream->end_reason);
  }
  // The END cells themselves, exactly once each. A client never tells its
  // reason on the wire.
  EXPECT_EQ(std::vector<int>{END_STREAM_REASON_MISC},
            end_reasons(messages_at_exit(), kClientStream));
  EXPECT_EQ(std::vector<int>{END_STREAM_REASON_HIBERNATING},
            end_reasons(messages_at_origin(), kStream));

  EXPECT_FALSE(dir->marked_for_close);
  EXPECT_FALSE(control->base_.marked_for_close);
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Vek1, DormantRelay, ::testing::Values(kSchemes[0]),
                         [](const auto &info) { return info.param.name; });
