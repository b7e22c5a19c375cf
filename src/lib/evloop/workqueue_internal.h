// Pieces of the worker pool exposed for its tests.
#pragma once

#include "lib/evloop/workqueue.h"

struct alert_sockets_t;

// The queue a worker takes its next job from, given which of the three
// priority queues hold jobs. Starting at the highest non-empty one, a draw
// DRAW(CTX, CHANCE) of zero passes on to the next lower non-empty queue;
// any other draw (or no lower queue) keeps the current one. -1 when all
// are empty.
int workqueue_pick_priority(const bool nonempty[3], unsigned chance,
                            unsigned (*draw)(void *ctx, unsigned limit),
                            void *ctx);

// The reply queue's alert descriptors.
const alert_sockets_t *replyqueue_get_alert_sockets(const replyqueue_t *queue);
