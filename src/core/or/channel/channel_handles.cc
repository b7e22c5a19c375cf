// Weak handles to channels: timers keep them across loop turns and get
// null once the channel was freed.
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"

namespace {
using channel_handles = handle_impl<channel_t, &channel_t::handle_head>;
}  // namespace

channel_handle_t *channel_handle_new(channel_t *chan) {
  return channel_handles::handle_new(chan);
}

channel_t *channel_handle_get(const channel_handle_t *handle) {
  return channel_handles::get(handle);
}

void channel_handle_free_(channel_handle_t *handle) {
  channel_handles::handle_free_(handle);
}

void channel_handles_clear(channel_t *chan) { channel_handles::clear(chan); }
