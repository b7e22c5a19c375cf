// The tracker's OR-connection records and their two maps.
#include "ext/siphash/siphash.h"
#include "feature/control/btrack_orconn.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Hashes the gid alone, because lookups pass a probe in which no other field is filled in.
uint32_t gid_hash(const bt_orconn_t *b) {
  return uint32_t(siphash24g(&b->gid, sizeof(b->gid)));
}
bool gid_eq(const bt_orconn_t *a, const bt_orconn_t *b) {
  return a->gid == b->gid;
}
uint32_t chan_hash(const bt_orconn_t *b) {
  return uint32_t(siphash24g(&b->chan, sizeof(b->chan)));
}
bool chan_eq(const bt_orconn_t *a, const bt_orconn_t *b) {
  return a->chan == b->chan;
}

using gid_map = ht_impl<bt_orconn_t, &bt_orconn_t::gid_node, gid_hash, gid_eq>;
using chan_map =
    ht_impl<bt_orconn_t, &bt_orconn_t::chan_node, chan_hash, chan_eq>;

struct maps_t {
  ht_head<bt_orconn_t> by_gid;
  ht_head<bt_orconn_t> by_chan;
};
maps_t &maps() {
  static maps_t m;
  return m;
}

bt_orconn_t *find_gid(uint64_t gid) {
  bt_orconn_t probe;
  probe.gid = gid;
  return gid_map::find(&maps().by_gid, &probe);
}

bt_orconn_t *find_chan(uint64_t chan) {
  bt_orconn_t probe;
  probe.chan = chan;
  return chan_map::find(&maps().by_chan, &probe);
}

}  // namespace

bt_orconn_t *bto_find_or_new(uint64_t gid, uint64_t chan) {
  vek_assert(gid || chan);
  // The gid is tried first and the channel second, so a record made from a channel alone is still
  // found when a message brings both keys.
  bt_orconn_t *bto = gid ? find_gid(gid) : nullptr;
  if (!bto && chan)
    bto = find_chan(chan);
  if (bto) {
    // Keys that are known on both sides must agree: a record with gid 5, found through its channel
    // by a caller asking for gid 6, is fatal.
    vek_assert(!(bto->gid && gid && bto->gid != gid));
    vek_assert(!(bto->chan && chan && bto->chan != chan));
    // The key is set before the insert because the hash reads it from the record. A record (0, 9)
    // asked for as (5, 9) is found by channel 9, enters the gid map under 5 and is then reachable
    // by either key.
    if (!bto->gid && gid) {
      bto->gid = gid;
      gid_map::insert(&maps().by_gid, bto);
      log_debug(LD_BTRACK, "ORCONN chan=%lu newgid=%lu",
                static_cast<unsigned long>(bto->chan),
                static_cast<unsigned long>(gid));
    }
    if (!bto->chan && chan) {
      bto->chan = chan;
      chan_map::insert(&maps().by_chan, bto);
      log_debug(LD_BTRACK, "ORCONN gid=%lu newchan=%lu",
                static_cast<unsigned long>(bto->gid),
                static_cast<unsigned long>(chan));
    }
    return bto;
  }
  bto = new bt_orconn_t;
  bto->gid = gid;
  bto->chan = chan;
  // A zero key means unknown and stays out of its map; otherwise all records lacking that key
  // would compare equal there.
  if (gid)
    gid_map::insert(&maps().by_gid, bto);
  if (chan)
    chan_map::insert(&maps().by_chan, bto);
  return bto;
}

bool bto_delete(uint64_t gid) {
  bt_orconn_t probe;
  probe.gid = gid;
  bt_orconn_t *bto = gid_map::remove(&maps().by_gid, &probe);
  if (!bto)
    return false;
  // The record must leave the channel map before it is freed, or that map would keep a pointer to
  // freed memory.
  if (bto->chan)
    chan_map::remove(&maps().by_chan, bto);
  delete bto;
  return true;
}

void bto_init_maps(void) { maps() = maps_t{}; }

void bto_clear_maps(void) {
  maps_t &m = maps();
  // Every record is in the gid map, the chan map or both: free each once.
  for (bt_orconn_t **p = gid_map::start(&m.by_gid); p;) {
    bt_orconn_t *bto = *p;
    // Steps on before the delete, since the map's links live inside the record.
    p = gid_map::next_rmv(&m.by_gid, p);
    if (bto->chan)
      chan_map::remove(&m.by_chan, bto);
    delete bto;
  }
  // Only records that never learned a gid are left here, as the first pass took the others out of
  // this map.
  for (bt_orconn_t **p = chan_map::start(&m.by_chan); p;) {
    bt_orconn_t *bto = *p;
    p = chan_map::next_rmv(&m.by_chan, p);
    delete bto;
  }
  gid_map::HT_CLEAR(&m.by_gid);
  chan_map::HT_CLEAR(&m.by_chan);
}
