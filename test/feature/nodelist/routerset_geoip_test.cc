// Country entries of router sets over nodes of the node list, with a small
// GeoIP table loaded before or after the consensus.
#include "feature/nodelist/geoip_file.h"
#include "feature/nodelist/node_fixture.h"
#include "feature/nodelist/routerset.h"
#include "lib/smartlist_core/smartlist_core.h"

namespace {

struct RouterSetCountries : NodeFixture {
  void TearDown() override {
    for (routerset_t *&set : sets)
      routerset_free(set);
    geoip_free_all();
    NodeFixture::TearDown();
  }
  routerset_t *set_of(const char *text) {
    routerset_t *set = routerset_new();
    EXPECT_EQ(0, routerset_parse(set, text, "Test"));
    sets.push_back(set);
    return set;
  }
  // A table giving relay 0 to Australia and relay 1 to Germany; the other
  // relays are in no range ("??").
  std::string table() const {
    std::string text;
    const char *codes[] = {"AU", "DE"};
    for (int i = 0; i < 2; ++i) {
      vek_addr_t a;
      EXPECT_EQ(AF_INET, vek_addr_parse(&a, relays[i].ipv4.c_str()));
      const std::string n = std::to_string(vek_addr_to_ipv4h(&a));
      text += n + "," + n + "," + codes[i] + "\n";
    }
    return text;
  }
  const node_t *node(size_t i) const {
    return node_get_by_id(relays[i].identity.data());
  }
  // The positions of the nodes SET lists, in relay order.
  std::vector<size_t> listed(const routerset_t *set) const {
    smartlist_t *out = smartlist_new();
    routerset_get_all_nodes(out, set, nullptr, 0);
    std::vector<size_t> got;
    for (size_t i = 0; i < relays.size(); ++i) {
      if (smartlist_contains(out, node(i)))
        got.push_back(i);
    }
    EXPECT_EQ(size_t(smartlist_len(out)), got.size());
    smartlist_free(out);
    return got;
  }

  const std::vector<dirdocs_relay> relays = make_relays(4, 9);
  std::vector<routerset_t *> sets;
};

TEST_F(RouterSetCountries, TableLoadedFirst) {
  load_geoip_text(AF_INET, table());
  install(relays);
  const routerset_t *au = set_of("{au}"), *de = set_of("{DE}");
  struct Row {
    const char *name;
    const routerset_t *set;
    size_t relay;
    int want;
  } rows[] = {
      {"node in the country", au, 0, 2},
      {"node in another country", au, 1, 0},
      {"upper-case entry", de, 1, 2},
      {"node outside every range", de, 2, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.want, routerset_contains_node(row.set, node(row.relay)));
  }
  EXPECT_EQ(listed(au), std::vector<size_t>({0}));
  // Its consensus entry alone, with the country looked up from its
  // address.
  EXPECT_EQ(2, routerset_contains_routerstatus(au, node(0)->rs, -1));
  // A country that names it overrides the address.
  EXPECT_EQ(0, routerset_contains_routerstatus(au, node(0)->rs,
                                               geoip_get_country("de")));
}

TEST_F(RouterSetCountries, TableLoadedLaterNeedsRefreshing) {
  routerset_t *au = set_of("{au}");
  install(relays);
  EXPECT_EQ(-1, node(0)->country);
  EXPECT_EQ(0, routerset_contains_node(au, node(0)));
  load_geoip_text(AF_INET, table());
  // Neither the set nor the node knows the table yet.
  EXPECT_EQ(0, routerset_contains_node(au, node(0)));
  routerset_refresh_countries(au);
  nodelist_refresh_countries();
  EXPECT_EQ(geoip_get_country("au"), node(0)->country);
  EXPECT_EQ(0, node(2)->country);
  EXPECT_EQ(2, routerset_contains_node(au, node(0)));
}

// What GeoIPExcludeUnknown does to an exclusion set: relays in no range
// are excluded too.
TEST_F(RouterSetCountries, UnknownCountriesAdded) {
  load_geoip_text(AF_INET, table());
  install(relays);
  routerset_t *exclude = set_of("{de}");
  EXPECT_EQ(listed(exclude), std::vector<size_t>({1}));
  EXPECT_EQ(1, routerset_add_unknown_ccs(&sets.back(), 1));
  exclude = sets.back();
  EXPECT_EQ(listed(exclude), std::vector<size_t>({1, 2, 3}));
  // Australia stays allowed.
  routerset_t *all = set_of("*");
  smartlist_t *out = smartlist_new();
  routerset_get_all_nodes(out, all, exclude, 0);
  ASSERT_EQ(1, smartlist_len(out));
  EXPECT_EQ(node(0), smartlist_get(out, 0));
  smartlist_free(out);
}

}  // namespace
