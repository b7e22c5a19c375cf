// How long an idle channel is kept: links between relays live longer, so
// that the relay graph is not rebuilt for every circuit; a random part
// hides when a link was last used.
#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/or/channel/channel.h"
#include "core/or/channel/channel_st.h"
#include "core/or/padding/channelpadding.h"
#include "core/or/channel/connection_or.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/routermode.h"
#include "lib/crypt_ops/crypto_rand.h"

namespace {

// Idle lifetime of links that are not between public relays: 180 + [0, 90).
constexpr unsigned CHANNEL_IDLE_TIMEOUT_MIN = 180;
constexpr unsigned CHANNEL_IDLE_TIMEOUT_SPREAD = 90;

bool is_relay_to_relay(const channel_t *chan, int is_canonical) {
  return chan && is_canonical && public_server_mode(get_options()) &&
         !channel_is_client(chan) &&
         connection_or_digest_is_known_relay(chan->identity_digest);
}

}  // namespace

unsigned int channelpadding_get_channel_idle_timeout(const channel_t *chan,
                                                     int is_canonical) {
  unsigned timeout;
  if (is_relay_to_relay(chan, is_canonical)) {
    const unsigned base = unsigned(networkstatus_get_param(
        nullptr, "nf_conntimeout_relays", 3600, 60, 604800));
    timeout = base * 3 / 4 + unsigned(crypto_rand_int(base / 2));
  } else {
    timeout = CHANNEL_IDLE_TIMEOUT_MIN +
              unsigned(crypto_rand_int(CHANNEL_IDLE_TIMEOUT_SPREAD));
  }
  // Connection records are made (and given a first timeout) by code that
  // may run before any options are installed; nothing is reduced then.
  const or_options_t *options = options_get_global_or_null();
  if (options && options->ReducedConnectionPadding &&
      options->CircuitsAvailableTimeout == 0)
    timeout /= 2;
  return timeout;
}
