// Carrying what this process learned about relays from one consensus to
// the next: both entry lists are sorted by identity and walked together.
#include <cstring>

#include "feature/nodelist/networkstatus_internal.h"
#include "feature/nodelist/networkstatus_st.h"

void networkstatus_copy_old_consensus_info(networkstatus_t *new_c,
                                           const networkstatus_t *old_c) {
  if (old_c == new_c || !old_c->routerstatus_list ||
      !smartlist_len(old_c->routerstatus_list) || !new_c->routerstatus_list)
    return;
  networkstatus_pair_entries(
      old_c->routerstatus_list, new_c->routerstatus_list,
      [](const routerstatus_t *rs_old, routerstatus_t *rs_new) {
        if (!rs_old)
          return;
        rs_new->last_dir_503_at = rs_old->last_dir_503_at;
        if (!memcmp(rs_old->descriptor_digest, rs_new->descriptor_digest,
                    DIGEST256_LEN))
          rs_new->dl_status = rs_old->dl_status;
      });
}
