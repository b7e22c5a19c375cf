// The bandwidth self-test: BandwidthRate × 10 bytes' worth of DROP cells
// (at most 1000 cells) shared among the testing circuits, each open
// testing circuit getting its share queued toward its first hop; other
// circuits get none.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/circuit_test_util.h"
#include "core/or/circuit/crypt_path.h"
#include "core/or/circuit/crypt_path_st.h"
#include "core/or/circuit/extend_info.h"
#include "feature/relay/selftest.h"

namespace {

class BandwidthSelfTest : public CircuitTest {
 protected:
  // An origin circuit of PURPOSE with one keyed hop on a channel of its
  // own, OPEN or still being built.
  origin_circuit_t *circuit(uint8_t purpose, bool open) {
    origin_circuit_t *circ = new_origin(purpose);
    extend_info_t *ei =
        extend_info_new("hop", nullptr, nullptr, nullptr, nullptr, 0, nullptr);
    cpath_append_hop(&circ->cpath, ei);
    extend_info_free(ei);
    std::vector<uint8_t> keys(72, 0x5a);
    EXPECT_EQ(0, cpath_init_circuit_crypto(0, circ->cpath, keys.data(),
                                           keys.size()));
    circ->cpath->state = CPATH_STATE_OPEN;
    circuit_set_n_circid_chan(&circ->base_, next_circ_id_++, new_channel());
    circuit_set_state(&circ->base_,
                      open ? CIRCUIT_STATE_OPEN : CIRCUIT_STATE_BUILDING);
    return circ;
  }

  uint32_t next_circ_id_ = 1000;
};

TEST_F(BandwidthSelfTest, DropCellsAreSharedAmongOpenTestingCircuits) {
  const struct {
    const char *name;
    uint64_t rate;  // BandwidthRate, bytes per second
    int circuits;
    int cells_each;
  } rows[] = {
      {"100 KBytes over four circuits", 100 * 1024, 4, 250},
      {"100 KBytes over one circuit: the cap", 100 * 1024, 1, 1000},
      {"a small rate", 10280, 4, 50},
      {"the default 1 GB: the cap", uint64_t(1) << 30, 4, 250},
      // Ten times this wraps to 4 in 32 bits.
      {"a rate whose tenfold passes 32 bits", 429496730, 4, 250},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    options_.get()->BandwidthRate = row.rate;
    std::vector<origin_circuit_t *> testing;
    for (int i = 0; i < row.circuits; ++i)
      testing.push_back(circuit(CIRCUIT_PURPOSE_TESTING, true));
    origin_circuit_t *building = circuit(CIRCUIT_PURPOSE_TESTING, false);
    origin_circuit_t *general = circuit(CIRCUIT_PURPOSE_C_GENERAL, true);

    router_perform_bandwidth_test(row.circuits, approx_time());
    for (origin_circuit_t *circ : testing) {
      EXPECT_EQ(row.cells_each, circ->base_.n_chan_cells.n);
      EXPECT_EQ(approx_time(), circ->base_.dirty_since);
    }
    EXPECT_EQ(0, building->base_.n_chan_cells.n);
    EXPECT_EQ(0, general->base_.n_chan_cells.n);
    circuit_free_all();
  }
}

}  // namespace
