// Test helper: entry guards over a node list made from a generated "ns"
// consensus that is current and live, with a descriptor for every relay
// (so that circuits may use any of them), at a set clock. Every guard
// context is freed at the end of each test.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/config/or_options_st.h"
#include "core/or/policy/policies.h"
#include "feature/client/entrynodes.h"
#include "feature/client/entrynodes_internal.h"
#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/node_fixture.h"
#include "feature/hibernate/hibernate.h"
#include "feature/nodelist/routerset.h"
#include "lib/container/smartlist.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/wallclock/approx_time.h"

struct GuardFixture : NodeFixture {
  void SetUp() override {
    update_approx_time(now);
    options.get()->UseMicrodescriptors = 0;
    options.get()->UseEntryGuards_ = 1;  // as options_act derives it
    // Generated relays share one /16; most tests want them unrelated.
    options.get()->EnforceDistinctSubnets = 0;
  }
  void TearDown() override {
    entry_guards_free_all();
    networkstatus_current_slot(FLAV_NS) = nullptr;
    routerset_free(options.get()->EntryNodes);
    routerset_free(options.get()->ExcludeNodes);
    policies_free_all();
    accounting_free_all();
    NodeFixture::TearDown();
  }

  // N relays; the first GUARDS (in identity order) are possible guards.
  std::vector<dirdocs_relay> relays_with_guards(size_t n, size_t guards,
                                                uint64_t seed = 17) const {
    std::vector<dirdocs_relay> relays = make_relays(n, seed);
    for (size_t i = 0; i < relays.size(); ++i) {
      relays[i].flags = {"Fast", "Running", "Stable", "Valid", "V2Dir"};
      if (i < guards)
        relays[i].flags.insert(relays[i].flags.begin() + 1, "Guard");
    }
    return relays;
  }
  // RELAYS become the current, live consensus, each with a descriptor.
  networkstatus_t *go_live(const std::vector<dirdocs_relay> &relays,
                           const std::string &params = "") {
    networkstatus_t *ns = consensus(relays, params);
    networkstatus_current_slot(FLAV_NS) = ns;  // before the node list checks
    nodelist_set_consensus(ns);
    for (const dirdocs_relay &r : relays)
      nodelist_set_routerinfo(descriptor(r.nickname, r.identity, r.ipv4.c_str(),
                                         r.or_port),
                              nullptr);
    return ns;
  }
  // A live network of N relays of which the first GUARDS are guards, and
  // the current context brought up to date.
  guard_selection_t *network_with_guards(size_t n, size_t guards,
                                         const std::string &params = "") {
    relays = relays_with_guards(n, guards);
    go_live(relays, params);
    guards_update_all();
    return get_guard_selection_info();
  }

  static void set_routerset(routerset_t *&field, const char *text) {
    routerset_free(field);
    field = routerset_new();
    ASSERT_EQ(routerset_parse(field, text, "test"), 0);
  }

  static std::vector<entry_guard_t *> guards_of(const smartlist_t *list) {
    std::vector<entry_guard_t *> out;
    for (entry_guard_t *g : smartlist_items<entry_guard_t>(list))
      out.push_back(g);
    return out;
  }
  static entry_guard_t *sampled(guard_selection_t *gs, int i) {
    return static_cast<entry_guard_t *>(smartlist_get(gs->sampled_guards, i));
  }
  static entry_guard_t *primary(guard_selection_t *gs, int i) {
    return static_cast<entry_guard_t *>(
        smartlist_get(gs->primary_entry_guards, i));
  }
  // Marks GUARD down as a failed connection would, tried at WHEN.
  static void mark_down(entry_guard_t *guard, time_t when) {
    guard->reachability = REACH_NO;
    guard->usable_filtered = false;
    guard->first_failure_at = when;
    guard->last_attempt_at = when;
  }

  std::vector<dirdocs_relay> relays;
};
