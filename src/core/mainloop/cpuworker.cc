// The worker pool, the hand-off of CREATE requests to it, the work done on
// the threads and the reply that answers the circuit on the main thread.
#include "core/mainloop/cpuworker.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "core/crypto/onion_crypto.h"
#include "core/mainloop/cpuworker_internal.h"
#include "core/or/channel/cell_st.h"
#include "core/or/channel/channel.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/flow/congestion_control_common.h"
#include "core/or/circuit/onion.h"
#include "core/or/circuit/or_circuit_st.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/onion_queue.h"
#include "feature/relay/relay_circuit_build.h"
#include "feature/stats/rephist.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/alertsock.h"
#include "lib/time/compat_time.h"

namespace {

// Moves circuit handshakes off the main thread and brings the results back.
// assign_onionskin_to_cpuworker parks a request in the pending queue or packs it into a job; the
// thread function replaces the request in that job with a reply; the reply function applies it to
// the circuit on the main thread and then refills the pool from the queue. The in-flight count and
// its limit are touched only by the main-thread side, so they need no lock. cpuworker_init has to
// succeed before work is handed over, because the hand-off asserts that the pool exists.
constexpr uint32_t CPUWORKER_REQUEST_MAGIC = 0xda4afeedu;
constexpr uint32_t CPUWORKER_REPLY_MAGIC = 0x5eedf00du;
constexpr size_t MAX_KEYS_LEN = 224;
constexpr uint32_t kMaxWorkerUsec = 2000000;
constexpr uint32_t kDefaultMaxPendingTasks = 128;
constexpr int32_t kMaxPendingTasksPerCpuDefault = 64;
constexpr uint8_t kCancelledJobFill = 0xe0;

// One worker thread's own state.
struct worker_state_t {
  uint32_t generation;  // key updates applied
  server_onion_keys_t *onion_keys;  // owned; null without an identity key
};

struct cpuworker_request_t {
  uint32_t magic;
  unsigned timed : 1;
  monotime_t started_at;  // when queued, if timed
  create_cell_t create_cell;
  circuit_params_t circ_ns_params;  // this relay's settings at queue time
};

struct cpuworker_reply_t {
  uint32_t magic;
  uint8_t success;
  unsigned timed : 1;
  uint16_t handshake_type;
  monotime_t started_at;
  uint32_t n_usec;  // worker time, at most kMaxWorkerUsec
  created_cell_t created_cell;
  uint8_t keys[MAX_KEYS_LEN];
  size_t keys_len;
  uint8_t rend_auth_material[DIGEST_LEN];
  circuit_params_t circ_params;
};

// One allocation makes the whole trip: the union holds the request on the way out and the reply on
// the way back. Both halves begin with a magic number, which shows the reader whether the expected
// one is present.
struct cpuworker_job_t {
  or_circuit_t *circ;  // borrowed; never read on a worker thread
  union {
    cpuworker_request_t request;
    cpuworker_reply_t reply;
  } u;
};

threadpool_t *threadpool = nullptr;
// Handshake jobs queued and neither answered nor cancelled. Jobs from cpuworker_queue_work are not
// counted, so the limit does not apply to them.
uint32_t total_pending_tasks = 0;
uint32_t max_pending_tasks = kDefaultMaxPendingTasks;
// Set while the pool is being freed: replies then only release memory.
bool shutting_down = false;

// Builds a thread's first state and also the updates sent by cpuworkers_rotate_keyinfo; the
// argument is unused.
void *worker_state_new(void *) {
  auto *ws = vek_new_zero<worker_state_t>();
  ws->onion_keys = server_onion_keys_new();
  return ws;
}

void worker_state_free(void *arg) {
  auto *ws = static_cast<worker_state_t *>(arg);
  if (!ws)
    return;
  server_onion_keys_free(ws->onion_keys);
  vek_free(ws);
}

// Moves the keys out of the update into the thread's own state instead of copying them, then frees
// the emptied update.
workqueue_reply_t update_state_threadfn(void *state_, void *work_) {
  auto *state = static_cast<worker_state_t *>(state_);
  auto *update = static_cast<worker_state_t *>(work_);
  server_onion_keys_free(state->onion_keys);
  state->onion_keys = update->onion_keys;
  // Without this, worker_state_free would free the keys that the thread has just taken over.
  update->onion_keys = nullptr;
  worker_state_free(update);
  ++state->generation;
  return WQ_RPL_REPLY;
}

// The in-flight limit: CPUs times the per-CPU parameter, saturating.
uint32_t compute_max_pending_tasks(const networkstatus_t *ns) {
  // With 4 CPUs and the default of 64 the limit is 256. The product is formed in 64 bits, so a
  // huge parameter ends at UINT32_MAX instead of wrapping round to a small limit.
  const uint64_t per_cpu = uint64_t(networkstatus_get_param(
      ns, "max_pending_tasks_per_cpu", kMaxPendingTasksPerCpuDefault, 1,
      INT32_MAX));
  const uint64_t cpus = uint64_t(get_num_cpus(get_options()));
  return uint32_t(std::min<uint64_t>(cpus * per_cpu, UINT32_MAX));
}

// The answer has to use the cell type that pairs with the request. Any other type is a fatal
// assertion, so it must be ruled out before a request is queued.
uint8_t created_type_for(uint8_t create_type) {
  switch (create_type) {
    case CELL_CREATE:
      return CELL_CREATED;
    case CELL_CREATE_FAST:
      return CELL_CREATED_FAST;
    case CELL_CREATE2:
      return CELL_CREATED2;
    default:
      vek_assert_unreached();
  }
}

// Runs the server side of the request's handshake into RPL.
void answer_request(const worker_state_t *state,
                    const cpuworker_request_t &req, cpuworker_reply_t *rpl) {
  const create_cell_t &cc = req.create_cell;
  rpl->keys_len = sizeof(rpl->keys);
  // Starting at -1 sends a skipped handshake down the same path as a failed one.
  int n = -1;
  // Without an identity key only CREATE_FAST, which uses no key, can work.
  if (state->onion_keys || cc.handshake_type == ONION_HANDSHAKE_TYPE_FAST)
    n = onion_skin_server_handshake(
        cc.handshake_type, cc.onionskin, cc.handshake_len, state->onion_keys,
        &req.circ_ns_params, rpl->created_cell.reply,
        sizeof(rpl->created_cell.reply), rpl->keys, &rpl->keys_len,
        rpl->rend_auth_material, &rpl->circ_params);
  if (n < 0) {
    log_debug(LD_OR, "onion_skin_server_handshake failed.");
    // Besides any partial keys this clears the timing fields the caller has filled in, so a failed
    // handshake is not measured and success stays 0.
    memwipe(rpl, 0, sizeof(*rpl));
    return;
  }
  log_debug(LD_OR, "onion_skin_server_handshake succeeded.");
  rpl->created_cell.handshake_len = uint16_t(n);
  rpl->created_cell.cell_type = created_type_for(cc.cell_type);
  rpl->success = 1;
}

// Works on local copies because request and reply share the same storage in the job: writing the
// reply in place would destroy the request while it is still being read. job->circ is left alone,
// since the main thread may change the circuit meanwhile.
workqueue_reply_t cpuworker_onion_handshake_threadfn(void *state_,
                                                     void *work_) {
  auto *state = static_cast<worker_state_t *>(state_);
  auto *job = static_cast<cpuworker_job_t *>(work_);
  cpuworker_request_t req;
  memcpy(&req, &job->u.request, sizeof(req));
  vek_assert(req.magic == CPUWORKER_REQUEST_MAGIC);
  cpuworker_reply_t rpl;
  memset(&rpl, 0, sizeof(rpl));
  rpl.timed = req.timed;
  rpl.started_at = req.started_at;
  rpl.handshake_type = req.create_cell.handshake_type;
  monotime_t start{};
  if (req.timed)
    monotime_get(&start);
  answer_request(state, req, &rpl);
  // Must follow answer_request, whose failure path zeroes the whole reply; set earlier, the magic
  // would be lost and the reply function would assert.
  rpl.magic = CPUWORKER_REPLY_MAGIC;
  if (rpl.timed) {
    monotime_t end;
    monotime_get(&end);
    const int64_t usec = monotime_diff_usec(&start, &end);
    // A measured 350 usec is kept as it is, while three seconds is stored as 2000000.
    rpl.n_usec = uint32_t(std::clamp<int64_t>(usec, 0, kMaxWorkerUsec));
  }
  memcpy(&job->u.reply, &rpl, sizeof(rpl));
  // Both copies can hold secret handshake material. The reply in the job stays until the reply
  // function has used and wiped it.
  memwipe(&req, 0, sizeof(req));
  memwipe(&rpl, 0, sizeof(rpl));
  return WQ_RPL_REPLY;
}

// The round trip runs from queueing to this moment, so it includes waiting for a thread and for
// the main loop as well as the handshake itself.
void note_reply_timing(const cpuworker_reply_t &rpl) {
  if (!rpl.success || !rpl.timed)
    return;
  monotime_t now;
  monotime_get(&now);
  onionskin_note_timing(rpl.handshake_type, rpl.n_usec,
                        monotime_diff_usec(&rpl.started_at, &now));
}

// Answers a live circuit with a successful handshake.
void answer_circuit(or_circuit_t *circ, cpuworker_reply_t *rpl) {
  // These are the parameters the handshake filled in, not the relay settings that went out with
  // the request.
  if (rpl->circ_params.cc_enabled) {
    const cc_path_t path =
        get_options()->DruxExit ? CC_PATH_SBWS : CC_PATH_EXIT;
    circ->base_.ccontrol = congestion_control_new(&rpl->circ_params, path);
  }
  circ->relay_cell_format = uint8_t(rpl->circ_params.cell_format);
  if (onionskin_answer(circ, &rpl->created_cell,
                       int(rpl->circ_params.crypto_alg), rpl->keys,
                       rpl->keys_len, rpl->rend_auth_material) < 0) {
    log_warn(LD_OR, "onionskin_answer failed. Closing.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_INTERNAL);
    return;
  }
  log_debug(LD_OR, "onionskin_answer succeeded. Yay.");
}

// What the reply does with its circuit: free a dead one, else answer or
// close it.
void handle_reply_circuit(or_circuit_t *circ, cpuworker_reply_t *rpl) {
  // A circuit released while its job was in flight keeps its memory under the dead magic, because
  // the job still points at it. The reply is the last user and frees it, so circ must not be
  // touched after this branch.
  if (circ->base_.magic == DEAD_CIRCUIT_MAGIC) {
    log_debug(LD_OR,
              "Circuit died while reply was pending. Freeing memory.");
    circ->base_.magic = 0;
    vek_free(circ);
    return;
  }
  // The caller frees the job next, so the handle is dropped even for marked circuits and during
  // shutdown; otherwise a later cancel would act on a finished entry.
  circ->pending_cpu_job = nullptr;
  if (shutting_down)
    return;
  if (circ->base_.marked_for_close) {
    log_debug(LD_OR, "circuit is already marked.");
    return;
  }
  if (!rpl->success) {
    log_debug(LD_OR,
              "decoding onionskin failed. (Old key or bad software.) "
              "Closing.");
    circuit_mark_for_close(&circ->base_, END_CIRC_REASON_VEKPROTOCOL);
    return;
  }
  answer_circuit(circ, rpl);
}

// Hands waiting requests to the pool while it has room.
void queue_pending_tasks(void) {
  // Room is checked before a request is taken, so assign_onionskin_to_cpuworker does not put it
  // back into the queue it came from.
  while (total_pending_tasks < max_pending_tasks) {
    create_cell_t *onionskin = nullptr;
    or_circuit_t *circ = onion_next_task(&onionskin);
    if (!circ)
      return;
    // The call takes over the onionskin even when it fails, so there is nothing to free here.
    if (assign_onionskin_to_cpuworker(circ, onionskin) < 0) {
      log_info(LD_OR, "assign_to_cpuworker failed. Ignoring.");
      // Left alone, the circuit would wait for an answer forever.
      if (!circ->base_.marked_for_close)
        circuit_mark_for_close(&circ->base_, END_CIRC_REASON_RESOURCELIMIT);
    }
  }
}

void cpuworker_onion_handshake_replyfn(void *work_) {
  auto *job = static_cast<cpuworker_job_t *>(work_);
  vek_assert(total_pending_tasks > 0);
  // Lowered before the refill at the end, so that the slot this job held can go to a waiting
  // request.
  --total_pending_tasks;
  cpuworker_reply_t rpl;
  memcpy(&rpl, &job->u.reply, sizeof(rpl));
  vek_assert(rpl.magic == CPUWORKER_REPLY_MAGIC);
  note_reply_timing(rpl);
  or_circuit_t *circ = job->circ;
  log_debug(LD_OR, "Unpacking cpuworker reply %p, circ=%p, success=%d",
            static_cast<void *>(job), static_cast<void *>(circ),
            rpl.success);
  handle_reply_circuit(circ, &rpl);
  memwipe(&rpl, 0, sizeof(rpl));
  // The job still contains the circuit keys, so it is wiped before its memory is released.
  memwipe(job, 0, sizeof(*job));
  vek_free(job);
  if (!shutting_down)
    queue_pending_tasks();
}

// This relay's congestion-control settings for a new request.
circuit_params_t relay_ns_params(void) {
  // Taken on the main thread and copied into the request, so the worker does not read these
  // settings while they may change. Fields not set here stay zero.
  circuit_params_t p{};
  p.cc_enabled = congestion_control_enabled();
  p.sendme_inc_cells = cc_sendme_inc;
  return p;
}

// Packs the request into a new job and queues it. 0 or -1.
int queue_handshake_job(or_circuit_t *circ, create_cell_t *onionskin) {
  const uint16_t type = onionskin->handshake_type;
  // The caller has already refused circuits without p_chan. Handshakes from clients are left out
  // of this statistic.
  if (!channel_is_client(circ->p_chan))
    rep_hist_note_circuit_handshake_assigned(type);
  auto *job = vek_new_zero<cpuworker_job_t>();
  job->circ = circ;
  cpuworker_request_t &req = job->u.request;
  req.magic = CPUWORKER_REQUEST_MAGIC;
  req.timed = onionskin_should_time(type);
  memcpy(&req.create_cell, onionskin, sizeof(req.create_cell));
  // The job now has its own copy. The original is consumed whether or not queueing succeeds, so
  // callers must not use it again.
  memwipe(onionskin, 0, sizeof(*onionskin));
  vek_free(onionskin);
  if (req.timed)
    monotime_get(&req.started_at);
  req.circ_ns_params = relay_ns_params();
  // Counted before the job is queued and taken back if queueing fails.
  ++total_pending_tasks;
  workqueue_entry_t *queue_entry = threadpool_queue_work_priority(
      threadpool, WQ_PRI_HIGH, cpuworker_onion_handshake_threadfn,
      cpuworker_onion_handshake_replyfn, job);
  if (!queue_entry) {
    log_warn(LD_BUG, "Couldn't queue work on threadpool");
    --total_pending_tasks;
    memwipe(job, 0, sizeof(*job));
    vek_free(job);
    return -1;
  }
  log_debug(LD_OR, "Queued task %p (qe=%p, circ=%p)", static_cast<void *>(job),
            static_cast<void *>(queue_entry), static_cast<void *>(circ));
  // cpuworker_cancel_circ_handshake needs this handle to pull the job back before a worker takes
  // it.
  circ->pending_cpu_job = queue_entry;
  return 0;
}

}  // namespace

int cpuworker_init(void) {
  // A second call keeps the running pool and its limit.
  if (threadpool)
    return 0;
  const int n_cpus = get_num_cpus(get_options());
  replyqueue_t *replyqueue = replyqueue_new(0);
  // At least two threads are started: 1 or 2 CPUs give 2 threads, 8 give 8.
  if (replyqueue)
    threadpool = threadpool_new(n_cpus < 3 ? 2 : n_cpus, replyqueue,
                                worker_state_new, worker_state_free, nullptr);
  if (!threadpool) {
    log_err(LD_GENERAL, "Can't create worker thread pool");
    return -1;
  }
  const int r = threadpool_register_reply_event(threadpool, nullptr);
  vek_assert(r == 0);
  shutting_down = false;
  max_pending_tasks = compute_max_pending_tasks(nullptr);
  return 0;
}

void cpuworker_free_all(void) {
  if (threadpool) {
    // Must be set before the drain, so that a reply delivered during it neither answers its
    // circuit nor queues more work.
    shutting_down = true;
    threadpool_drain(threadpool);
    threadpool_free(threadpool);
    shutting_down = false;
  }
  total_pending_tasks = 0;
  max_pending_tasks = kDefaultMaxPendingTasks;
  onionskin_timing_clear();
}

int cpuworker_get_n_threads(void) {
  return threadpool ? threadpool_get_n_threads(threadpool) : 0;
}

// A lower limit does not withdraw jobs already in flight; new requests wait until the count has
// dropped below it. NS must not be null.
void cpuworker_consensus_has_changed(const networkstatus_t *ns) {
  vek_assert(ns);
  max_pending_tasks = compute_max_pending_tasks(ns);
}

// Without a pool there is nothing to update, since threads started later build their state with
// the same worker_state_new.
void cpuworkers_rotate_keyinfo(void) {
  if (!threadpool)
    return;
  if (threadpool_queue_update(threadpool, worker_state_new,
                              update_state_threadfn, worker_state_free,
                              nullptr) < 0)
    log_warn(LD_OR, "Failed to queue key update for worker threads.");
}

workqueue_entry_t *cpuworker_queue_work(workqueue_priority_t priority,
                                        workqueue_work_fn fn,
                                        workqueue_reply_fn reply_fn,
                                        void *arg) {
  vek_assert(threadpool);
  return threadpool_queue_work_priority(threadpool, priority, fn, reply_fn,
                                        arg);
}

// Takes ownership of the onionskin on every path: it ends up in a job, in the pending queue or
// freed. A return of 0 can therefore mean that the request is merely waiting.
int assign_onionskin_to_cpuworker(or_circuit_t *circ,
                                  create_cell_t *onionskin) {
  vek_assert(threadpool);
  if (!circ->p_chan) {
    log_info(LD_OR, "circ->p_chan gone. Failing circ.");
    vek_free(onionskin);
    return -1;
  }
  // With a limit of 128 and 128 jobs in flight, the next request is parked.
  if (total_pending_tasks >= max_pending_tasks) {
    log_debug(LD_OR, "No idle cpuworkers. Queuing.");
    if (onion_pending_add(circ, onionskin) < 0) {
      vek_free(onionskin);
      return -1;
    }
    return 0;
  }
  return queue_handshake_job(circ, onionskin);
}

void cpuworker_cancel_circ_handshake(or_circuit_t *circ) {
  if (!circ->pending_cpu_job)
    return;
  auto *job = static_cast<cpuworker_job_t *>(
      workqueue_entry_cancel(circ->pending_cpu_job));
  // Null means the job could not be withdrawn. Its reply is still to come and will lower the count
  // and clear the handle, so both are left as they are.
  if (!job)
    return;
  memwipe(job, kCancelledJobFill, sizeof(*job));
  vek_free(job);
  vek_assert(total_pending_tasks > 0);
  // A cancelled job gets no reply, so its slot has to be given back here or it would be lost for
  // good.
  --total_pending_tasks;
  circ->pending_cpu_job = nullptr;
}
