// No channel or listener exists yet, so the lists these walk are empty.
#include "core/or/channel.h"

#include <cstring>

#include "core/or/channel_st.h"
#include "lib/log/log.h"

void channel_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channels to dump");
}

void channel_listener_dumpstats(int severity) {
  log_fn(severity, LD_GENERAL, "No channel listeners to dump");
}

void channel_free_all(void) {}

void channel_update_bad_for_new_circs(const char *, bool) {}

void channel_check_for_duplicates(void) {}

void channel_unlink_all_circuits(channel_t *, smartlist_t *) {}
void channel_run_cleanup(void) {}
void channel_listener_run_cleanup(void) {}

void channel_note_establishment_cancelled(channel_t *) {}
void channel_close_for_error(channel_t *) {}
bool channel_is_closed_or_error(const channel_t *) { return true; }

void channel_notify_flushed(channel_t *) {}

int channel_num_circuits(const channel_t *chan) {
  return chan->num_n_circuits + chan->num_p_circuits;
}

bool channel_is_bad_for_new_circs(const channel_t *chan) {
  return chan->is_bad_for_new_circs;
}

void channel_close_from_lower_layer(channel_t *) {}
void channel_closed(channel_t *) {}
void channel_note_establishment_failure(channel_t *) {}
void channel_timestamp_active(channel_t *) {}

void channel_mark_bad_for_new_circs(channel_t *chan) {
  chan->is_bad_for_new_circs = 1;
}

void channel_set_identity_digest(channel_t *chan, const char *rsa_digest,
                                 const ed25519_public_key_t *ed_identity) {
  if (rsa_digest)
    memcpy(chan->identity_digest, rsa_digest, DIGEST_LEN);
  else
    memset(chan->identity_digest, 0, DIGEST_LEN);
  if (ed_identity)
    chan->ed25519_identity = *ed_identity;
  else
    memset(&chan->ed25519_identity, 0, sizeof(chan->ed25519_identity));
}

void channel_clear_identity_digest(channel_t *chan) {
  memset(chan->identity_digest, 0, DIGEST_LEN);
}

bool channel_is_better(channel_t *, channel_t *) { return false; }
time_t channel_when_last_client(const channel_t *) { return 0; }
bool channel_is_client(const channel_t *) { return false; }

void channel_listener_queue_incoming(channel_listener_t *, channel_t *) {}
