// Test helper for the onion-service client: a consensus of onion-service
// directories, one service whose descriptors the tests make, client
// streams waiting for it, descriptor fetch connections, and client
// circuits with identifiers. Everything is freed after each test.
#pragma once

#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/mainloop/connection.h"
#include "core/mainloop/connection_list_internal.h"
#include "core/mainloop/connection_query.h"
#include "core/or/circuit/circuit_st.h"
#include "core/or/circuit/circuitlist.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/circuit/cpath_build_state_st.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/circuit/extend_info.h"
#include "core/or/circuit/origin_circuit_st.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/dircommon/dir_connection_st.h"
#include "feature/hs/hs_cache.h"
#include "feature/hs/hs_circuitmap.h"
#include "feature/hs/hs_client.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_ident.h"
#include "hs_dirinfo_fixture.h"
#include "feature/nodelist/vekcert.h"
#include "lib/crypt_ops/crypto_format.h"
#include "lib/crypt_ops/crypto_init.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "support/dirdocs/dirdocs_hsdesc.h"

class HsClientFixture : public HsDirInfoFixture {
 public:
  static constexpr time_t kHour = 3600;
  void SetUp() override {
    HsDirInfoFixture::SetUp();
    static const bool ready = crypto_early_init() == 0;
    ASSERT_TRUE(ready);
    hs_cache_init();
    hs_circuitmap_init();
    // The generated intro points are on loopback.
    options.get()->ExtendAllowPrivateAddresses = 1;
    ed25519_keypair_generate(&service, 0);
    if (install_on_setup)
      install(nearest(6 * kHour), hsdir_relays());
  }
  void TearDown() override {
    options.get()->FetchHidServDescriptors = 0;
    close_launched_connections();
    circuit_free_all();
    hs_circuitmap_free_all();
    connection_edge_free_all();
    hs_cache_free_all();
    hs_client_free_all();
    HsDirInfoFixture::TearDown();
  }

  // A descriptor of the service for the current period with N_INTRO
  // points (and N_CLIENTS authorized clients).
  std::unique_ptr<dirdocs_hsdesc> make_desc(int n_intro = 3,
                                            int n_clients = 0) {
    dirdocs_hsdesc_params p;
    p.now = approx_time();
    p.period = hs_get_time_period_num(0);
    p.identity = &service;
    p.n_intro_points = n_intro;
    p.n_clients = n_clients;
    return std::make_unique<dirdocs_hsdesc>(p);
  }
  // Stores a descriptor with N_INTRO points in the client cache.
  const hs_descriptor_t *cache_desc(int n_intro = 3) {
    const auto d = make_desc(n_intro);
    EXPECT_EQ(HS_DESC_DECODE_OK,
              hs_cache_store_as_client(d->encode().c_str(), &service.pubkey));
    return hs_cache_lookup_as_client(&service.pubkey);
  }
  static const ed25519_public_key_t *auth_key(const hs_descriptor_t *desc,
                                              int i) {
    return &static_cast<const hs_desc_intro_point_t *>(
                smartlist_get(desc->encrypted_data.intro_points, i))
                ->auth_key_cert->signed_key;
  }

  // A SOCKS 5 client stream to the service, in the connection array, in
  // STATE (waiting for the descriptor by default).
  entry_connection_t *stream(uint8_t state = AP_CONN_STATE_RENDDESC_WAIT) {
    entry_connection_t *conn = entry_connection_new(CONN_TYPE_AP, AF_INET);
    connection_t *base = ENTRY_TO_CONN(conn);
    base->linked = 1;  // no socket needed in the array
    connection_add(base);
    base->linked = 0;
    base->state = state;
    base->created_at = approx_time() - 30;
    socks_request_t *req = conn->socks_request;
    req->version = 5;
    req->command = SOCKS_COMMAND_CONNECT;
    req->use_extended_errors = 1;
    char addr[HS_SERVICE_ADDR_BUFLEN];
    hs_build_address(&service.pubkey, HS_VERSION_THREE, addr);
    snprintf(req->address, sizeof(req->address), "%s.onion", addr);
    req->port = 80;
    conn->entry_cfg.onion_traffic = 1;
    conn->edge_.hs_ident = hs_ident_edge_conn_new(&service.pubkey);
    return conn;
  }
  static bool closed(entry_connection_t *conn) {
    return ENTRY_TO_CONN(conn)->marked_for_close != 0;
  }
  static uint8_t socks_code(entry_connection_t *conn) {
    return conn->socks_request->extended_error_code;
  }

  // Closes the descriptor fetches (and their tunnels) without the new
  // fetch that closing an unanswered one starts.
  void close_fetches_quietly() {
    const int fetch = options.get()->FetchHidServDescriptors;
    options.get()->FetchHidServDescriptors = 0;
    for (dir_connection_t *conn : fetches()) {
      connection_mark_for_close(&conn->base_);
      connection_t *tunnel = conn->base_.linked_conn;
      if (tunnel && !tunnel->marked_for_close)
        connection_mark_for_close(tunnel);
    }
    close_closeable_connections();
    options.get()->FetchHidServDescriptors = fetch;
  }
  // The unmarked descriptor fetches (purpose 21) in the connection array.
  static std::vector<dir_connection_t *> fetches() {
    smartlist_t *conns = connection_list_by_type_purpose(CONN_TYPE_DIR, 21);
    std::vector<dir_connection_t *> out;
    for (connection_t *c : smartlist_items<connection_t>(conns))
      if (!c->marked_for_close)
        out.push_back(TO_DIR_CONN(c));
    smartlist_free(conns);
    return out;
  }
  // A fetch of the service's current descriptor from the first relay, as
  // the directory client holds it when the answer arrives.
  dir_connection_t *fetch_conn() {
    dir_connection_t *conn = dir_connection_new(AF_INET);
    connection_t *base = &conn->base_;
    base->linked = 1;
    connection_add(base);
    base->linked = 0;
    base->purpose = 21;
    base->state = 5;  // reading the answer
    ed25519_public_key_t blinded{};
    hs_build_blinded_pubkey(&service.pubkey, nullptr, 0,
                            hs_get_time_period_num(0), &blinded);
    hs_ident_dir_conn_t ident{};
    hs_ident_dir_conn_init(&service.pubkey, &blinded, &ident);
    conn->hs_ident = hs_ident_dir_conn_dup(&ident);
    memcpy(conn->identity_digest, hsdir_relays()[0].identity.data(),
           DIGEST_LEN);
    return conn;
  }

  // A client circuit of PURPOSE for the service, its chosen exit (the
  // intro or rendezvous point) EXIT when given.
  origin_circuit_t *client_circ(uint8_t purpose,
                                const extend_info_t *exit = nullptr) {
    origin_circuit_t *circ = origin_circuit_new();
    circ->base_.purpose = purpose;
    circ->hs_ident = hs_ident_circuit_new(&service.pubkey);
    circ->build_state = static_cast<cpath_build_state_t *>(
        vek_malloc_zero(sizeof(cpath_build_state_t)));
    circ->build_state->desired_path_len = 3;
    if (exit)
      circ->build_state->chosen_exit = extend_info_dup(exit);
    return circ;
  }
  static bool closed(const origin_circuit_t *circ, int reason) {
    return circ->base_.marked_for_close && circ->base_.mark_orig_reason == reason;
  }

  ed25519_keypair_t service{};
  // Whether SetUp installs a consensus of directories and their
  // microdescriptors.
  bool install_on_setup = true;
};
