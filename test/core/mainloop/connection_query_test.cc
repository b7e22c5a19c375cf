// Queries over the connection array: what each finds, in array order,
// and that marked connections are never found.
#include <gtest/gtest.h>

#include <vector>

#include "connection_fixture.h"
#include "core/mainloop/connection_query.h"
#include "lib/log/log.h"
#include "lib/net/address.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/log_capture.h"

namespace {

// The connections of LIST (freed here), in order.
std::vector<connection_t *> take(smartlist_t *list) {
  // The pointers are copied out before the list is freed, so the result outlives the list. Only
  // the list is freed here, which lets tests go on comparing the connections by pointer.
  std::vector<connection_t *> out;
  for (auto *conn : smartlist_items<connection_t>(list))
    out.push_back(conn);
  smartlist_free(list);
  return out;
}

using conns_t = std::vector<connection_t *>;

// The lookup must return the very connection that owns the identifier, and null for 0, which
// neither connection has. After the mark, b still exists and keeps its identifier, so the null
// result comes from the mark alone.
TEST(ConnectionQueries, ByGlobalIdSkipsMarked) {
  connection_fixture conns;
  connection_t *a = conns.add(CONN_TYPE_AP);
  connection_t *b = conns.add(CONN_TYPE_CONTROL);
  EXPECT_EQ(a, connection_get_by_global_id(a->global_identifier));
  EXPECT_EQ(b, connection_get_by_global_id(b->global_identifier));
  EXPECT_EQ(nullptr, connection_get_by_global_id(0));
  connection_mark_for_close(b);
  EXPECT_EQ(nullptr, connection_get_by_global_id(b->global_identifier));
}

// Array order decides which match wins, so the order of the add calls matters. The marked
// connection goes in first: a lookup that ignored the mark would return it instead of the linked
// one.
TEST(ConnectionQueries, FirstByTypeStateAndLink) {
  connection_fixture conns;
  connection_t *marked = conns.add(CONN_TYPE_AP);
  connection_mark_for_close(marked);
  connection_t *linked = conns.add_linked(CONN_TYPE_AP);
  linked->state = 8;
  connection_t *plain = conns.add(CONN_TYPE_AP);
  plain->state = 11;
  conns.add(CONN_TYPE_CONTROL);
  EXPECT_EQ(linked, connection_get_by_type(CONN_TYPE_AP));
  // The linked connection comes earlier in the array, but its state is 8, so the search passes
  // over it and reaches the one in state 11. No connection is in state 5.
  EXPECT_EQ(plain, connection_get_by_type_state(CONN_TYPE_AP, 11));
  EXPECT_EQ(nullptr, connection_get_by_type_state(CONN_TYPE_AP, 5));
  EXPECT_EQ(plain, connection_get_by_type_nonlinked(CONN_TYPE_AP));
  EXPECT_EQ(nullptr, connection_get_by_type(CONN_TYPE_EXIT));
}

// By (state, purpose) the connections are a (3, 1), b (2, 2), c (3, 2) and gone (3, 2). State 3
// therefore selects a and c, and purpose 2 selects b and c. The marked one would match both
// queries.
TEST(ConnectionQueries, ListsByTypeStateAndPurpose) {
  connection_fixture conns;
  connection_t *a = conns.add(CONN_TYPE_EXIT);
  a->state = 3;
  a->purpose = 1;
  connection_t *b = conns.add(CONN_TYPE_EXIT);
  b->state = 2;
  b->purpose = 2;
  connection_t *c = conns.add(CONN_TYPE_EXIT);
  c->state = 3;
  c->purpose = 2;
  connection_t *gone = conns.add(CONN_TYPE_EXIT);
  gone->state = 3;
  gone->purpose = 2;
  connection_mark_for_close(gone);
  // Comparing vectors checks order as well as membership, so the lists must follow the order of
  // adding.
  EXPECT_EQ((conns_t{a, c}),
            take(connection_list_by_type_state(CONN_TYPE_EXIT, 3)));
  EXPECT_EQ((conns_t{b, c}),
            take(connection_list_by_type_purpose(CONN_TYPE_EXIT, 2)));
  // A query without matches still has to return a list that take can walk and free.
  EXPECT_EQ(conns_t{}, take(connection_list_by_type_state(CONN_TYPE_AP, 3)));
}

TEST(ConnectionQueries, ByTypeAddressPortPurpose) {
  connection_fixture conns;
  // The parser returns the address family on success, so any non-negative result means the address
  // was read.
  vek_addr_t addr{}, other{};
  ASSERT_GE(vek_addr_parse(&addr, "192.0.2.1"), 0);
  ASSERT_GE(vek_addr_parse(&other, "192.0.2.2"), 0);
  connection_t *dir = conns.add_dir(6, nullptr);
  dir->addr = addr;
  dir->port = 80;
  // The first row matches the directory connection in full. Each later row changes exactly one
  // field, so a lookup that ignored that field would return dir and fail under the row's name.
  const struct {
    const char *name;
    int type;
    const vek_addr_t *addr;
    uint16_t port;
    int purpose;
    connection_t *found;
  } rows[] = {
      {"all four match", CONN_TYPE_DIR, &addr, 80, 6, dir},
      {"other address", CONN_TYPE_DIR, &other, 80, 6, nullptr},
      {"other port", CONN_TYPE_DIR, &addr, 81, 6, nullptr},
      {"other purpose", CONN_TYPE_DIR, &addr, 80, 7, nullptr},
      {"other type", CONN_TYPE_OR, &addr, 80, 6, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.found, connection_get_by_type_addr_port_purpose(
                             row.type, row.addr, row.port, row.purpose));
  }
  connection_mark_for_close(dir);
  // This is the same query that found dir in the first row, so only the mark can explain the null.
  EXPECT_EQ(nullptr,
            connection_get_by_type_addr_port_purpose(CONN_TYPE_DIR, &addr,
                                                     80, 6));
}

// A null resource is a value to match and not a wildcard: it finds only the connection made
// without one. The marked connection and the one with purpose 6 share the resource "d/abc", so
// they would appear in the lists if the mark or the purpose were ignored.
TEST(ConnectionQueries, DirectoryByPurposeAndResource) {
  connection_fixture conns;
  connection_t *none = conns.add_dir(14, nullptr);
  connection_t *micro = conns.add_dir(14, "d/abc");
  micro->state = 3;
  connection_t *micro2 = conns.add_dir(14, "d/abc");
  micro2->state = 1;
  connection_t *other_purpose = conns.add_dir(6, "d/abc");
  connection_mark_for_close(conns.add_dir(14, "d/abc"));
  (void)other_purpose;
  const struct {
    const char *name;
    const char *resource;
    int state;  // -1: any
    conns_t found;
  } rows[] = {
      {"absent resource matches only absent", nullptr, -1, {none}},
      {"same resource", "d/abc", -1, {micro, micro2}},
      {"same resource and state", "d/abc", 3, {micro}},
      {"other resource", "d/abd", -1, {}},
      {"absent resource in a state", nullptr, 3, {}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // A negative state selects the query without a state filter. With "d/abc" that gives micro and
    // micro2, while state 3 leaves only micro.
    EXPECT_EQ(row.found,
              take(row.state < 0
                       ? connection_dir_list_by_purpose_and_resource(
                             14, row.resource)
                       : connection_dir_list_by_purpose_resource_and_state(
                             14, row.resource, row.state)));
  }
}

// The argument is the connection to leave out of the search. With link as the only OR connection,
// passing link gives 0, while passing null leaves nothing out and gives 1. The control connection
// never counts.
TEST(ConnectionQueries, AnyOtherOrConnection) {
  connection_fixture conns;
  connection_t *link = conns.add_or();
  conns.add(CONN_TYPE_CONTROL);
  log_capture logs;
  EXPECT_EQ(0, any_other_active_or_conns(link));
  EXPECT_EQ(1, any_other_active_or_conns(nullptr));
  EXPECT_TRUE(logs.has(LOG_DEBUG, "any_other_active_or_conns: Found an OR "
                                  "connection: OR connection"))
      << logs.dump();
  connection_t *second = conns.add_or();
  EXPECT_EQ(1, any_other_active_or_conns(link));
  connection_mark_for_close(second);
  EXPECT_EQ(0, any_other_active_or_conns(link));
}

}  // namespace
