// A service's metrics store: its entries by port and reason, updates that
// find their entry, the counts its circuits make, and the stores of every
// service printed by the metrics port.
#include <gtest/gtest.h>

#include <string>

#include "core/or/circuit/circuitlist.h"
#include "feature/hs/hs_circuit_fixture.h"
#include "feature/hs/hs_metrics.h"
#include "feature/metrics/metrics.h"
#include "lib/buf/buffers.h"
#include "lib/metrics/metrics_store.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/buf_contents.h"

namespace {

// The values of family NAME in STORE, entry by entry (histograms: their
// count).
std::vector<int64_t> values(const metrics_store_t *store, const char *name) {
  std::vector<int64_t> out;
  // A family the store doesn't have gives an empty vector, so a comparison with expected values
  // fails instead of the loop reading a null list.
  const smartlist_t *entries = metrics_store_get_all(store, name);
  if (!entries)
    return out;
  // Values come back in the order of the store's list, and the tests rely on it: {0, 1200} means
  // the first entry holds 0 and the second 1200.
  for (const auto *e : smartlist_items<const metrics_store_entry_t>(entries))
    out.push_back(metrics_store_entry_is_histogram(e)
                      ? metrics_store_hist_entry_get_count(e)
                      : metrics_store_entry_get_value(e));
  return out;
}

// The labels of the entries of family NAME in STORE, joined.
std::vector<std::string> labels(const metrics_store_t *store,
                                const char *name) {
  std::vector<std::string> out;
  for (const auto *e : smartlist_items<const metrics_store_entry_t>(
           metrics_store_get_all(store, name))) {
    std::string all;
    // Every label but the first is preceded by a comma, so the two labels of a port entry become
    // onion="exampleaddress",port="80".
    for (const char *l : smartlist_items<const char>(e->labels))
      all += std::string(all.empty() ? "" : ",") + l;
    out.push_back(all);
  }
  return out;
}

using HsMetrics = HsCircuits;

TEST_F(HsMetrics, EntriesByPortAndReasonAndTheUpdatesThatFindThem) {
  hs_service_t *service = hs_service_new(options_.get());
  strcpy(service->onion_address, "exampleaddress");
  for (const char *port : {"80", "443"})
    smartlist_add(service->config.ports,
                  hs_parse_port_config(port, " ", nullptr));
  // The address and both ports are set before this call because the entries and their labels are
  // made from them. Ports added afterwards would have no entry of their own.
  hs_metrics_service_init(service);
  const metrics_store_t *store = service->metrics_store;
  ASSERT_TRUE(store);

  // Port entries follow the order of the configured ports, 80 before 443. The traffic check below
  // depends on that order.
  EXPECT_EQ((std::vector<std::string>{
                R"(onion="exampleaddress",port="80")",
                R"(onion="exampleaddress",port="443")"}),
            labels(store, "vek_hs_app_write_bytes_total"));
  EXPECT_EQ((std::vector<std::string>{
                R"(onion="exampleaddress",reason="rp_conn_failure")",
                R"(onion="exampleaddress",reason="invalid_path")",
                R"(onion="exampleaddress",reason="rendezvous1")",
                R"(onion="exampleaddress",reason="e2e_circ")",
                R"(onion="exampleaddress",reason="retry")"}),
            labels(store, "vek_hs_rdv_error_count"));
  EXPECT_EQ(4u, labels(store, "vek_hs_intro_rejected_intro_req_count").size());
  EXPECT_EQ((std::vector<int64_t>{0}),
            values(store, "vek_hs_rdv_pow_pqueue_count"));
  EXPECT_EQ((std::vector<int64_t>{0}),
            values(store, "vek_hs_pow_suggested_effort"));

  // Traffic on port 443 changes only its entry; a reason finds its own.
  hs_metrics_update_by_service(HS_METRICS_APP_WRITE_BYTES, service, 443,
                               nullptr, 1200, 0, false);
  // The 1200 bytes went to the second entry, port 443, and the entry of port 80 is still at its
  // start value.
  EXPECT_EQ((std::vector<int64_t>{0, 1200}),
            values(store, "vek_hs_app_write_bytes_total"));
  hs_metrics_update_by_service(HS_METRICS_NUM_FAILED_RDV, service, 0, "retry",
                               1, 0, false);
  // "retry" is the fifth reason in the label list above, so only the last of the five values
  // moves.
  EXPECT_EQ((std::vector<int64_t>{0, 0, 0, 0, 1}),
            values(store, "vek_hs_rdv_error_count"));
  // A gauge goes down as well as up; reset starts it again.
  hs_metrics_update_by_service(HS_METRICS_NUM_ESTABLISHED_RDV, service, 0,
                               nullptr, 2, 0, false);
  hs_metrics_update_by_service(HS_METRICS_NUM_ESTABLISHED_RDV, service, 0,
                               nullptr, -1, 0, false);
  EXPECT_EQ((std::vector<int64_t>{1}),
            values(store, "vek_hs_rdv_established_count"));
  // The last argument resets the entry before the amount is added. The gauge stood at 1, so the
  // result is 5, where a plain update would give 6.
  hs_metrics_update_by_service(HS_METRICS_NUM_ESTABLISHED_RDV, service, 0,
                               nullptr, 5, 0, true);
  EXPECT_EQ((std::vector<int64_t>{5}),
            values(store, "vek_hs_rdv_established_count"));

  // An introduction circuit established after 1.2 seconds lands in the
  // bucket bounded by 5000.
  hs_metrics_update_by_service(HS_METRICS_INTRO_CIRC_BUILD_TIME, service, 0,
                               nullptr, 1, 1200, false);
  const auto *hist = static_cast<const metrics_store_entry_t *>(smartlist_get(
      metrics_store_get_all(store, "vek_hs_intro_circ_build_time"), 0));
  // The sample of 1200 is above 1000 and below 5000, so the first bucket stays at 0 and the second
  // counts it. The sum keeps the exact 1200.
  EXPECT_EQ(0, metrics_store_hist_entry_get_value(hist, 1000));
  EXPECT_EQ(1, metrics_store_hist_entry_get_value(hist, 5000));
  EXPECT_EQ(1200, metrics_store_hist_entry_get_sum(hist));
  hs_service_free(service);
}

TEST_F(HsMetrics, TheServiceCircuitsCount) {
  const metrics_store_t *store = service_->metrics_store;
  // This counter belongs to the whole process and not to one service, so the test compares it with
  // its value beforehand. The store's own counts are compared as absolute numbers.
  const uint64_t cells_before = hs_stats_get_n_introduce2_v3_cells();
  const intro_request_t req = new_request();
  origin_circuit_t *circ = intro_circ(ip_);
  const bytes cell = introduce2(ip_, req);
  ASSERT_EQ(0, hs_service_receive_introduce2(circ, cell.data(), cell.size()));
  // The very same bytes arrive a second time and are refused. Both arrivals count as cells, hence
  // the + 2 below, but only the accepted one counts as an introduction and starts a rendezvous.
  ASSERT_EQ(-1, hs_service_receive_introduce2(circ, cell.data(), cell.size()));
  EXPECT_EQ(cells_before + 2, hs_stats_get_n_introduce2_v3_cells());
  EXPECT_EQ((std::vector<int64_t>{1}), values(store, "vek_hs_intro_num_total"));
  EXPECT_EQ((std::vector<int64_t>{1}), values(store, "vek_hs_rdv_num_total"));
  // The refused repeat is counted under the second of the four rejection reasons, and the other
  // three stay at 0.
  EXPECT_EQ((std::vector<int64_t>{0, 1, 0, 0}),
            values(store, "vek_hs_intro_rejected_intro_req_count"));

  // An established introduction circuit counts while it lives.
  const leg_t leg = launched_intro(ip_);
  ASSERT_EQ(0, establish(leg));
  EXPECT_EQ((std::vector<int64_t>{1}),
            values(store, "vek_hs_intro_established_count"));
  // This family is a histogram, so values() gives its number of samples: one circuit was built and
  // timed, whatever the time was.
  EXPECT_EQ((std::vector<int64_t>{1}),
            values(store, "vek_hs_intro_circ_build_time"));
  // Marking the circuit is enough to lower the gauge. The check follows directly, without waiting
  // for the circuit to be freed.
  circuit_mark_for_close(&leg.origin->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ((std::vector<int64_t>{0}),
            values(store, "vek_hs_intro_established_count"));

  // So does an active rendezvous circuit.
  const rendezvous_t rv = rendezvous();
  EXPECT_EQ((std::vector<int64_t>{1}),
            values(store, "vek_hs_rdv_established_count"));
  EXPECT_EQ((std::vector<int64_t>{1}),
            values(store, "vek_hs_rend_circ_build_time"));
  circuit_mark_for_close(&rv.service.origin->base_, END_CIRC_REASON_FINISHED);
  EXPECT_EQ((std::vector<int64_t>{0}),
            values(store, "vek_hs_rdv_established_count"));
}

TEST_F(HsMetrics, ServicesShareOneHeaderPerFamilyAndLeaveWithTheirRows) {
  hs_service_t *second = add_service();
  // The addresses are copied because the second service is deleted further down, while its address
  // is still needed to search the later output.
  const std::string first_onion = service_->onion_address;
  const std::string second_onion = second->onion_address;
  // Each call asks for a new output, so text taken before the deletion can't stand in for text
  // taken after it. The contents are copied before the buffer is freed.
  const auto output = [] {
    buf_t *buf = metrics_get_output(METRICS_OUTPUT_PROMETHEUS);
    const std::string text = buf_contents(buf);
    buf_free(buf);
    return text;
  };
  const auto count = [](const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + 1))
      ++n;
    return n;
  };
  std::string text = output();
  // The space after the name keeps a longer family name with the same beginning from being
  // counted.
  EXPECT_EQ(1u, count(text, "# HELP vek_hs_intro_num_total "));
  EXPECT_EQ(1u, count(text, "# TYPE vek_hs_intro_num_total counter"));
  const std::string row1 =
      "vek_hs_intro_num_total{onion=\"" + first_onion + "\"} 0";
  const std::string row2 =
      "vek_hs_intro_num_total{onion=\"" + second_onion + "\"} 0";
  EXPECT_EQ(1u, count(text, row1));
  EXPECT_EQ(1u, count(text, row2));
  // The smaller of the two row positions is the first row printed, so the header has to come
  // before both services' rows.
  EXPECT_LT(text.find("# HELP vek_hs_intro_num_total "),
            std::min(text.find(row1), text.find(row2)));

  ASSERT_EQ(0, hs_service_del_ephemeral(second_onion.c_str()));
  text = output();
  EXPECT_EQ(1u, count(text, row1));
  // The address alone is searched for, so a row left behind in any family would be found, not just
  // one in the family checked above.
  EXPECT_EQ(0u, count(text, second_onion));
  // The header stays because the first service still has a row under it.
  EXPECT_EQ(1u, count(text, "# HELP vek_hs_intro_num_total "));
}

}  // namespace
