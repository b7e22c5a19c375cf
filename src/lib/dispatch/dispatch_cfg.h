// The configuration from which a dispatcher is built: per message its
// payload type, its channel and its receivers, and per payload type its
// functions. Filled by the publish/subscribe builder, then handed to
// dispatch_new, which copies what it needs; the configuration stays its
// creator's. Main thread only.
#pragma once

#include "lib/dispatch/msgtypes.h"

struct dispatch_cfg_t;

dispatch_cfg_t *dcfg_new(void);
// Record the type / channel of message MSG: 0, or -1 when the message
// already has a different one.
int dcfg_msg_set_type(dispatch_cfg_t *cfg, message_id_t msg,
                      msg_type_id_t type);
int dcfg_msg_set_chan(dispatch_cfg_t *cfg, message_id_t msg,
                      channel_id_t chan);
// Record the functions of TYPE (copied): 0, or -1 when the type already has
// a different pair.
int dcfg_type_set_fns(dispatch_cfg_t *cfg, msg_type_id_t type,
                      const dispatch_typefns_t *fns);
// Append an enabled receiver of MSG in subsystem SYS. Returns 0.
int dcfg_add_recv(dispatch_cfg_t *cfg, message_id_t msg, subsys_id_t sys,
                  recv_fn_t fn);
void dcfg_free_(dispatch_cfg_t *cfg);  // accepts NULL
inline void dcfg_free(dispatch_cfg_t *&cfg) {
  dcfg_free_(cfg);
  cfg = nullptr;
}
