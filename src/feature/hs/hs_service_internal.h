// Internals of the service engine shared by its source files and tests:
// building, refreshing and encoding a service's descriptors, its
// introduction points, the launch budget, the uploads and the republish
// flag. Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "feature/hs/hs_service.h"
#include "lib/container/map.h"

// ---- Fixed values --------------------------------------------------------------

// Lifetime written into every descriptor, seconds.
inline constexpr uint32_t HS_SERVICE_DESC_LIFETIME = 3 * 60 * 60;
// Lifetime of every certificate of a descriptor, seconds (54 hours).
inline constexpr time_t HS_SERVICE_DESC_CERT_LIFETIME = 54 * 60 * 60;
// Largest input of the revision-counter encryption.
inline constexpr int HS_SERVICE_REV_COUNTER_MAX_INPUT = 262144;
// An introduction point is launched at most this many times.
inline constexpr uint32_t HS_SERVICE_MAX_INTRO_CIRCUIT_LAUNCHES = 4;
// How long a relay given up as an introduction point is not picked, and
// the length of the window of the launch budget, seconds.
inline constexpr time_t HS_SERVICE_FAILED_INTRO_EXCLUSION = 300;
inline constexpr time_t HS_SERVICE_LAUNCH_WINDOW = 300;
// Random delay of the periodic re-upload: [min, max) seconds.
inline constexpr time_t HS_SERVICE_REUPLOAD_MIN_DELAY = 3600;
inline constexpr time_t HS_SERVICE_REUPLOAD_MAX_DELAY = 7200;

// ---- Descriptor content ------------------------------------------------------------

// Builds a descriptor of SERVICE for TIME_PERIOD_NUM into *SLOT
// (desc_current or desc_next of SERVICE, empty). On failure the slot stays
// empty and the next step tries again.
void build_service_descriptor(hs_service_t *service, uint64_t time_period_num,
                              hs_service_descriptor_t **slot);
// Rebuilds the client-authorization layer of DESC from SERVICE's clients
// (at least 16 entries, a multiple of 16, in random order). 0 or -1.
int build_service_desc_superencrypted(const hs_service_t *service,
                                      hs_service_descriptor_t *desc);
// Before an upload at NOW: a new signing-key certificate, the introduction
// points that have an established circuit, a new revision counter.
void refresh_service_descriptor(const hs_service_t *service,
                                hs_service_descriptor_t *desc, time_t now);
// The revision counter of DESC (SERVICE's desc_current or desc_next) at
// NOW, stored in the descriptor.
void update_revision_counter(const hs_service_t *service,
                             hs_service_descriptor_t *desc, time_t now);
// Encodes DESC for upload: 0 with a new string in *ENCODED_OUT, or -1.
int service_encode_descriptor(const hs_service_t *service,
                              const hs_service_descriptor_t *desc,
                              char **encoded_out);
// True when SERVICE has at least one authorized client.
bool service_has_clients(const hs_service_t *service);

// ---- Introduction points ----------------------------------------------------------

// Calls FN(point) for every introduction point of DESC (may be null), in
// map order; FN must not change the map.
template <typename Fn>
void for_each_intro_point(const hs_service_descriptor_t *desc, Fn fn) {
  if (!desc || !desc->intro_points.map)
    return;
  for (digest256map_iter_t *it = digest256map_iter_init(desc->intro_points.map);
       !digest256map_iter_done(it);
       it = digest256map_iter_next(desc->intro_points.map, it)) {
    const uint8_t *key;
    void *val;
    digest256map_iter_get(it, &key, &val);
    fn(static_cast<hs_service_intro_point_t *>(val));
  }
}
// Takes out of DESC's map every point for which PRED(point) holds and
// hands it to TAKE(point), which then owns it.
template <typename Pred, typename Take>
void take_intro_points_if(hs_service_descriptor_t *desc, Pred pred,
                          Take take) {
  if (!desc || !desc->intro_points.map)
    return;
  digest256map_t *map = desc->intro_points.map;
  for (digest256map_iter_t *it = digest256map_iter_init(map);
       !digest256map_iter_done(it);) {
    const uint8_t *key;
    void *val;
    digest256map_iter_get(it, &key, &val);
    auto *ip = static_cast<hs_service_intro_point_t *>(val);
    if (pred(ip)) {
      it = digest256map_iter_next_rmv(map, it);
      take(ip);
    } else {
      it = digest256map_iter_next(map, it);
    }
  }
}

struct node_t;
// IP's relay in the current directory information, or null (a point
// without an RSA identity is a bug report).
const node_t *service_intro_point_node(const hs_service_intro_point_t *ip);
// A new introduction point on NODE, or null after a log line.
hs_service_intro_point_t *service_intro_point_new(const node_t *node);
// Picks the missing introduction points of DESC; the number picked.
unsigned pick_needed_intro_points(hs_service_t *service,
                                  hs_service_descriptor_t *desc);
// Removes the used-up, expired, vanished and given-up points of both
// descriptors of SERVICE at NOW and closes their circuits.
void cleanup_intro_points(hs_service_t *service, time_t now);
// Picks points for DESC when it has fewer than wanted; schedules an
// upload at NOW when it picked any.
void update_service_descriptor_intro_points(hs_service_t *service,
                                            hs_service_descriptor_t *desc,
                                            time_t now);
// Whether SERVICE may launch introduction circuits at NOW (the budget of
// the current 300-second window).
bool can_service_launch_intro_circuit(hs_service_t *service, time_t now);
// Launches the circuits of every point of SERVICE that has none.
void launch_intro_point_circuits(hs_service_t *service);
// Closes the introduction circuits of DESC (may be null).
void close_intro_circuits_of_desc(const hs_service_descriptor_t *desc);
// Closes every introduction circuit and every rendezvous circuit of
// SERVICE (a service that goes away).
void close_service_circuits(const hs_service_t *service);

// ---- Uploads ------------------------------------------------------------------------

// The readiness of DESC for an upload at NOW: -1 ready, else the reason
// 0..4 (missing points, circuits not established, not due, no live
// consensus, not enough directory information).
int service_desc_upload_refusal(const hs_service_t *service,
                                const hs_service_descriptor_t *desc,
                                time_t now);
// The upload event of DESC at NOW (republish check, readiness, refresh,
// upload to every responsible directory).
void service_desc_upload_event(hs_service_t *service,
                               hs_service_descriptor_t *desc, time_t now);
// Schedules DESC's upload at NOW and forgets where it went last.
void service_desc_schedule_upload(hs_service_descriptor_t *desc, time_t now);

// The republish flag: set when directory information changed, cleared at
// the end of every scheduled step.
bool &hs_service_republish_flag(void);

// "current" or "next": which descriptor of SERVICE DESC is.
const char *service_desc_kind(const hs_service_t *service,
                              const hs_service_descriptor_t *desc);
