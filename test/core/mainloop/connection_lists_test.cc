// The three connection lists under random use, and linked pairs passing
// data through the loop without system calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>

#include "core/mainloop/connection_list_internal.h"
#include "lib/buf/buffers.h"
#include "loop_fixture.h"
#include "support/buf_contents.h"

namespace {

using ConnectionLists = LoopTest;
using LinkedPair = LoopTest;

// Every connection on LIST stores its own position there (FIELD).
void expect_indices(const smartlist_t *list, int connection_t::*field,
                    const char *name) {
  if (!list) return;
  for (int i = 0; i < smartlist_len(list); ++i) {
    auto *conn = static_cast<connection_t *>(smartlist_get(list, i));
    ASSERT_EQ(i, conn->*field) << name;
  }
}

void expect_all_indices() {
  const smartlist_t *array = get_connection_array();
  expect_indices(array, &connection_t::conn_array_index, "array");
  expect_indices(get_closeable_connection_list(),
                 &connection_t::closeable_list_index, "closeable");
  expect_indices(get_active_linked_connection_list(),
                 &connection_t::active_linked_list_index, "active linked");
  for (auto *conn : smartlist_items<connection_t>(array)) {
    // Marked means on the closeable list; active means on the linked list.
    ASSERT_EQ(conn->marked_for_close != 0, conn->closeable_list_index >= 0);
    ASSERT_EQ(conn->active_on_link != 0, conn->active_linked_list_index >= 0);
  }
}

// Thousands of random operations on socket connections and linked pairs:
// after each one every stored index is right, and after each pass of the
// loop exactly the marked connections (and the partners that lost their
// other half) are gone.
TEST_F(ConnectionLists, RandomOperationsKeepEveryIndexAndFreeOnlyMarked) {
  std::mt19937 rng(20261216);
  // Live connections by global identifier, with their linked partner's.
  std::map<uint64_t, connection_t *> live;
  std::map<uint64_t, uint64_t> partner_of;
  std::set<uint64_t> fed;  // partners of connections that were written to
  auto pick = [&](bool unmarked_only) -> connection_t * {
    std::vector<connection_t *> choice;
    for (auto &[id, conn] : live) {
      if (!unmarked_only || !conn->marked_for_close) choice.push_back(conn);
    }
    if (choice.empty()) return nullptr;
    return choice[std::uniform_int_distribution<size_t>(
        0, choice.size() - 1)(rng)];
  };
  int passes = 0;
  for (int op = 0; op < 4000; ++op) {
    SCOPED_TRACE("operation " + std::to_string(op));
    const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
    connection_t *conn = pick(true);
    if (kind == 0 || live.size() < 4) {
      if (rng() % 2) {
        connection_t *c = socket_conn();
        live[c->global_identifier] = c;
      } else {
        connection_t *a, *b;
        linked_pair(&a, &b);
        live[a->global_identifier] = a;
        live[b->global_identifier] = b;
        partner_of[a->global_identifier] = b->global_identifier;
        partner_of[b->global_identifier] = a->global_identifier;
      }
    } else if (kind == 1 && conn) {
      connection_mark_for_close(conn);
    } else if (kind == 2 && conn) {
      // Taken out of the array by its owner and freed at once.
      live.erase(conn->global_identifier);
      EXPECT_EQ(0, connection_remove(conn));
      if (conn->linked) connection_stop_reading_from_linked_conn(conn);
      connection_free(conn);
    } else if (kind <= 5 && conn) {
      connection_watch_events(conn, short(rng() % 2 ? READ_EVENT : 0) |
                                        short(rng() % 2 ? WRITE_EVENT : 0));
    } else if (kind <= 7 && conn && conn->linked) {
      const std::string data(rng() % 40000, 'x');
      buf_add(conn->outbuf, data.data(), data.size());
      fed.insert(partner_of[conn->global_identifier]);
      connection_start_writing(conn);
    } else if (kind >= 8) {
      std::set<uint64_t> marked;
      for (auto &[id, c] : live) {
        if (c->marked_for_close) marked.insert(id);
      }
      run_pass();
      ++passes;
      std::set<uint64_t> present;
      for (auto *c : smartlist_items<connection_t>(get_connection_array())) {
        present.insert(c->global_identifier);
        EXPECT_EQ(0, c->marked_for_close) << "marked but kept";
      }
      for (auto it = live.begin(); it != live.end();) {
        const uint64_t id = it->first;
        if (present.count(id)) {
          ++it;
          continue;
        }
        // A linked connection whose partner went reads end of file and
        // closes itself, possibly within the same pass.
        const bool partner_went =
            partner_of.count(id) && !present.count(partner_of[id]);
        // A plain connection refuses input that is no request and closes
        // itself once the answer is out, within the same pass.
        EXPECT_TRUE(marked.count(id) || partner_went || fed.count(id))
            << "unmarked connection " << id << " freed";
        it = live.erase(it);
      }
      for (uint64_t id : marked)
        EXPECT_FALSE(present.count(id))
            << "marked connection " << id << " survived the pass";
    }
    expect_all_indices();
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(passes, 100);
}

TEST_F(ConnectionLists, WrongStoredIndexIsReportedAndRepaired) {
  struct row_t {
    const char *name;
    int connection_t::*field;
  };
  const row_t rows[] = {
      {"array", &connection_t::conn_array_index},
      {"closeable", &connection_t::closeable_list_index},
  };
  for (const row_t &row : rows) {
    SCOPED_TRACE(row.name);
    connection_t *a = socket_conn();
    connection_t *b = socket_conn();
    connection_mark_for_close(a);
    connection_mark_for_close(b);
    const uint64_t bugs = vek_bug_get_count();
    std::swap(a->*row.field, b->*row.field);  // both point at the other
    run_pass();
    EXPECT_GT(vek_bug_get_count(), bugs);
    EXPECT_EQ(0, smartlist_len(get_connection_array()));
    expect_all_indices();
  }
  expect_bug_ = true;
}

TEST_F(LinkedPair, BytesReachThePartnerOnePassAfterTheWrite) {
  connection_t *a, *b;
  linked_pair(&a, &b, holding_conn);
  connection_start_reading(b);
  // A read takes the partner's whole output, however large.
  const std::string data(40000, 'd');
  buf_add(a->outbuf, data.data(), data.size());
  connection_start_writing(a);
  EXPECT_EQ(0u, connection_get_inbuf_len(b));  // nothing before the loop
  std::vector<size_t> seen;
  for (int i = 0; i < 6 && connection_get_inbuf_len(b) < data.size(); ++i) {
    run_pass();
    seen.push_back(connection_get_inbuf_len(b));
  }
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(data.size(), seen.back());
  EXPECT_LE(seen.size(), 2u);  // one pass after the write at most
  EXPECT_EQ(data, buf_contents(b->inbuf));
  EXPECT_EQ(0u, connection_get_outbuf_len(a));
  // Drained: B leaves the active list until A writes again.
  run_pass();
  EXPECT_FALSE(b->active_on_link);
  buf_add(a->outbuf, "more", 4);
  connection_start_writing(a);
  run_pass();
  run_pass();
  EXPECT_EQ(data + "more", buf_contents(b->inbuf));
}

TEST_F(LinkedPair, NotReadingPartnerIsNotWoken) {
  connection_t *a, *b;
  linked_pair(&a, &b);
  buf_add(a->outbuf, "held", 4);
  connection_start_writing(a);
  run_pass();
  EXPECT_EQ(0u, connection_get_inbuf_len(b));
  EXPECT_FALSE(b->active_on_link);
  // Starting to read later picks up what is waiting.
  connection_start_reading(b);
  EXPECT_TRUE(b->active_on_link);
  run_pass();
  run_pass();
  EXPECT_EQ("held", buf_contents(b->inbuf));
}

TEST_F(LinkedPair, ClosingOneSideGivesTheOtherEndOfFile) {
  connection_t *a, *b;
  linked_pair(&a, &b);
  connection_start_reading(b);
  buf_add(a->outbuf, "last words", 10);
  connection_mark_for_close(a);
  // The close pass hands A's last output to B, frees A and wakes B.
  run_pass();
  ASSERT_EQ(1, smartlist_len(get_connection_array()));
  EXPECT_EQ(nullptr, b->linked_conn);
  EXPECT_EQ("last words", buf_contents(b->inbuf));
  EXPECT_TRUE(b->active_on_link);
  EXPECT_FALSE(b->input_eof);
  // B reads end of file within two passes (one to be served, one to
  // read); its handler closes it on end of file.
  run_pass();
  run_pass();
  EXPECT_EQ(0, smartlist_len(get_connection_array()));
}

}  // namespace
