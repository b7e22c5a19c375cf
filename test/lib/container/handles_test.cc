// Weak handles: holders see the object until it is freed, then null; the
// shared head lives exactly as long as the object or its last handle.
#include <gtest/gtest.h>

#include "lib/container/handles.h"

namespace {

struct widget_t {
  handle_head_t<widget_t> *handle_head = nullptr;
  int value = 0;
};
using widget_handles = handle_impl<widget_t, &widget_t::handle_head>;

TEST(Handles, HoldersSeeTheObjectUntilItIsCleared) {
  widget_t w;
  EXPECT_EQ(nullptr, w.handle_head) << "no head before the first handle";
  auto *first = widget_handles::handle_new(&w);
  auto *second = widget_handles::handle_new(&w);
  EXPECT_EQ(first->head, second->head) << "one shared head";
  EXPECT_EQ(2u, w.handle_head->references);
  EXPECT_EQ(&w, widget_handles::get(first));
  widget_handles::handle_free_(first);
  EXPECT_EQ(&w, widget_handles::get(second));

  widget_handles::clear(&w);  // the object goes; the head stays for SECOND
  EXPECT_EQ(nullptr, w.handle_head);
  EXPECT_EQ(nullptr, widget_handles::get(second));
  widget_handles::handle_free_(second);  // frees the head (ASan checks)
  widget_handles::handle_free_(nullptr);
}

TEST(Handles, AnObjectOutlivingItsHandlesFreesTheHead) {
  widget_t w;
  widget_handles::handle_free_(widget_handles::handle_new(&w));
  ASSERT_NE(nullptr, w.handle_head);
  EXPECT_EQ(0u, w.handle_head->references);
  widget_handles::clear(&w);
  EXPECT_EQ(nullptr, w.handle_head);
  widget_handles::clear(&w);  // no head: nothing to do
  // A new handle after the old head went makes a new head.
  auto *again = widget_handles::handle_new(&w);
  EXPECT_EQ(&w, widget_handles::get(again));
  widget_handles::handle_free_(again);
  widget_handles::clear(&w);
}

}  // namespace
