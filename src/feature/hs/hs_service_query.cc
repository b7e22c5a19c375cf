// What other subsystems ask about the hosted services: where a stream on a
// rendezvous circuit goes, which files a service touches, and the
// statistics dump and the encoded current descriptor.
#include "core/or/circuit/circuit_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "feature/hs/hs_ident.h"
#include "core/or/circuit/circuitlist.h"
#include "feature/hs/hs_circuit.h"
#include "feature/hs/hs_service.h"
#include "feature/hs/hs_service_internal.h"
#include "feature/nodelist/nodelist.h"
#include "feature/hs/hs_service_map.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/log/ratelim.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"

// Answers questions about hosted services by finding one by its identity key or by walking the
// global map, without changing the services. Streams are checked against the service's stream
// limit before its port mappings set their target. The sandbox listing and the statistics dump
// visit each service in the map, and treat one without a directory like an ephemeral one. Strings
// put in the lists and the encoded descriptor are heap copies that pass to the caller.
hs_circuit_id_protocol_t hs_service_exports_circuit_id(
    const ed25519_public_key_t *pk) {
  const hs_service_t *service = hs_service_find(pk);
  return service ? service->config.export_circuit_id
                 : HS_CIRCUIT_ID_PROTOCOL_NONE;
}

// Returns 0 once CONN has its target. On failure, -2 asks for the circuit to be closed and -1
// refuses just this stream, as the two endings of the limit warning show.
int hs_service_set_conn_addr_port(const origin_circuit_t *circ,
                                  edge_connection_t *conn) {
  vek_assert(circ);
  vek_assert(conn);
  vek_assert(circ->base_.purpose == CIRCUIT_PURPOSE_S_REND_ACTIVE);
  vek_assert(circ->hs_ident);
  const unsigned circ_id = circ->global_identifier;
  const hs_service_t *service = hs_service_find(&circ->hs_ident->identity_pk);
  if (!service) {
    log_warn(LD_REND, "Unable to find any hidden service associated "
             "identity key %s on rendezvous circuit %u.",
             ed25519_fmt(&circ->hs_ident->identity_pk), circ_id);
    return -2;
  }
  const hs_service_config_t *config = &service->config;
  // A limit of 0 turns the check off. With a limit of 10, a circuit already counting 10 streams is
  // refused the next one, while one counting 9 goes on to the port lookup.
  if (config->max_streams_per_circuit &&
      circ->hs_ident->num_rdv_streams >= config->max_streams_per_circuit) {
    // The limiter is static and so shared by all services and circuits; a warning for one can hold
    // back that of another within the 600 seconds.
    static ratelim_t warn_limit = ratelim_init(600);
    log_fn_ratelim(&warn_limit, LOG_WARN, LD_REND,
                   "Maximum streams per circuit limit reached on rendezvous "
                   "circuit %u for service %s. Circuit has %lu out of %lu "
                   "streams. %s.",
                   circ_id, service->onion_address,
                   (unsigned long)circ->hs_ident->num_rdv_streams,
                   (unsigned long)config->max_streams_per_circuit,
                   config->close_circuit_on_max_streams
                       ? "Closing circuit"
                       : "Ignoring open stream request");
    return config->close_circuit_on_max_streams ? -2 : -1;
  }
  if (hs_set_conn_addr_port(config->ports, conn) == 0)
    return 0;
  log_info(LD_REND, "No virtual port mapping exists for port %d for hidden "
           "service %s.", conn->base_.port, service->onion_address);
  // A port without a mapping costs the client its circuit unless allow_unknown_ports is set, in
  // which case only the stream is refused.
  return config->allow_unknown_ports ? -1 : -2;
}

// Appends the hostname and key files to FILE_LIST, and the service directory with its clients
// directory to DIR_LIST. Services still on the staging list are not in the global map and add
// nothing.
void hs_service_lists_fnames_for_sandbox(smartlist_t *file_list,
                                         smartlist_t *dir_list) {
  vek_assert(file_list);
  vek_assert(dir_list);
  for_each_service(hs_service_global_map(), [&](hs_service_t *service) {
    const char *dir = service->config.directory_path;
    if (service->config.is_ephemeral || !dir)
      return;
    for (const char *name :
         {"hostname", "hs_ed25519_secret_key", "hs_ed25519_public_key"})
      smartlist_add(file_list, hs_path_from_filename(dir, name));
    smartlist_add(dir_list, vek_strdup(dir));
    smartlist_add(dir_list, hs_path_from_filename(dir, "authorized_clients"));
  });
}

// Logs each service in the map with the introduction points of its current and next descriptors.
// Points of both descriptors appear in one run, with nothing to tell them apart.
void hs_service_dump_stats(int severity) {
  for_each_service(hs_service_global_map(), [&](hs_service_t *service) {
    const char *dir = service->config.directory_path;
    log_fn(severity, LD_GENERAL, "Service configured in %s:",
           service->config.is_ephemeral || !dir ? "[EPHEMERAL]"
                                                 : escaped(dir));
    auto dump_point = [&](const hs_service_intro_point_t *ip) {
      const node_t *node = service_intro_point_node(ip);
      if (!node) {
        log_fn(severity, LD_GENERAL, "  Couldn't find intro point, skipping");
        return;
      }
      const char *nickname = node_get_nickname(node);
      // A node without a nickname is passed over silently, unlike a missing node, which gets a
      // line of its own.
      if (!nickname)
        return;
      if (const origin_circuit_t *circ = hs_circ_service_get_intro_circ(ip))
        log_fn(severity, LD_GENERAL, "  Intro point %s: circuit is %s",
               nickname, circuit_state_to_string(circ->base_.state));
      else
        log_fn(severity, LD_GENERAL, "  Intro point at %s: no circuit",
               nickname);
    };
    for_each_intro_point(service->desc_current, dump_point);
    for_each_intro_point(service->desc_next, dump_point);
  });
}

// Returns the encoded current descriptor, to be freed by the caller. Null covers three cases
// alike: an unknown service, one with no current descriptor yet, and a failed encoding.
char *hs_service_lookup_current_desc(const ed25519_public_key_t *pk) {
  const hs_service_t *service = hs_service_find(pk);
  if (!service || !service->desc_current)
    return nullptr;
  char *encoded = nullptr;
  if (service_encode_descriptor(service, service->desc_current, &encoded) < 0)
    return nullptr;
  return encoded;
}
