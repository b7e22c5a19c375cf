// The commands that add and delete ephemeral onion services, who owns
// each one, and the process-wide list of the services no connection owns.
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/config/config.h"
#include "feature/control/control_cmd.h"
#include "feature/control/control_cmd_args_st.h"
#include "feature/control/control_cmd_onion_args.h"
#include "feature/control/control_commands.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_proto.h"
#include "feature/hs/hs_common.h"
#include "feature/hs/hs_service.h"
#include "lib/crypt_ops/crypto_ed25519.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/parse_int.h"

namespace {

// Owned strings: the ids of the services added with the Detach flag.
smartlist_t *detached_onion_services = nullptr;

// Spelled as clients write it. It is matched without regard to case as a key type, accepted after
// NEW: as the type to generate, and printed in front of the returned private key.
constexpr char ADD_ONION_KEY_TYPE[] = "ED25519-V3";

// Everything ADD_ONION collects before the service exists; what has not
// been handed on is freed with it.
struct add_onion_params_t {
  // Allocated up front, so the keyword code can append without a null check. It turns null only
  // once the list has been handed to the service.
  smartlist_t *ports = smartlist_new();  // hs_port_config_t
  // Stays null until the first ClientAuthV3 keyword, so null means that no client was given;
  // add_onion_consistent relies on this.
  smartlist_t *auth_clients = nullptr;   // hs_service_authorized_client_t
  // The client keys as the caller typed them, kept for the reply because the parsed clients belong
  // to the service by then. The pointers reach into the command's arguments and must not outlive
  // them.
  std::vector<const char *> auth_texts;  // borrowed from the arguments
  int max_streams = 0;
  bool max_streams_close_circuit = false;
  bool discard_pk = false;
  bool detach = false;
  // Used only to check that the V3Auth flag and the ClientAuthV3 keywords come together; it is not
  // passed on to the service.
  bool v3_auth = false;
  bool non_anonymous = false;
  bool pow_enabled = false;
  uint32_t pow_queue_rate = 250;
  uint32_t pow_queue_burst = 2500;

  // Copying is ruled out because the destructor frees the lists: two copies would free the same
  // ports and clients twice.
  add_onion_params_t() = default;
  add_onion_params_t(const add_onion_params_t &) = delete;
  add_onion_params_t &operator=(const add_onion_params_t &) = delete;
  ~add_onion_params_t() {
    // Null after add_onion_helper_add_service took the lists. On an earlier error return they are
    // still here, and this frees them with their elements.
    if (ports) {
      for (hs_port_config_t *p : smartlist_items<hs_port_config_t>(ports))
        hs_port_config_free(p);
      smartlist_free(ports);
    }
    if (auth_clients) {
      for (auto *c :
           smartlist_items<hs_service_authorized_client_t>(auth_clients))
        service_authorized_client_free(c);
      smartlist_free(auth_clients);
    }
  }
};

// The ADD_ONION flags in VALUE; false after a 512 reply.
bool add_onion_flags(control_connection_t *conn, const char *value,
                     add_onion_params_t *params) {
  // Each known item sets its field at once, so flags before an unknown one stay set in PARAMS.
  // That does no harm, as the false result ends the whole command.
  return control_onion_parse_flags(conn, value, [params](const char *item) {
    if (!strcasecmp(item, "DiscardPK"))
      params->discard_pk = true;
    else if (!strcasecmp(item, "Detach"))
      params->detach = true;
    else if (!strcasecmp(item, "MaxStreamsCloseCircuit"))
      params->max_streams_close_circuit = true;
    else if (!strcasecmp(item, "V3Auth"))
      params->v3_auth = true;
    else if (!strcasecmp(item, "NonAnonymous"))
      params->non_anonymous = true;
    else
      return false;
    return true;
  });
}

// Appends one parsed port to PARAMS, whose list then owns it. Repeated Port keywords add up, in
// the order given.
bool add_onion_port(const char *value, add_onion_params_t *params) {
  hs_port_config_t *port = hs_parse_port_config(value, ",", nullptr);
  if (!port)
    return false;
  smartlist_add(params->ports, port);
  return true;
}

bool add_onion_client(const char *value, add_onion_params_t *params) {
  hs_service_authorized_client_t *client =
      parse_authorized_client_key(value, LOG_INFO);
  if (!client)
    return false;
  if (!params->auth_clients)
    params->auth_clients = smartlist_new();
  // The parsed client and its text are added together, so both lists hold the same clients in the
  // same order.
  smartlist_add(params->auth_clients, client);
  params->auth_texts.push_back(value);
  return true;
}

// A decimal in [0, MAX] into *OUT.
template <typename T>
bool add_onion_number(const char *value, uint64_t max, T *out) {
  int ok = 0;
  // OK tells a parsed 0 from a failure. *OUT is written only on success, so a refused value leaves
  // the default in place.
  const uint64_t n = vek_parse_uint64(value, 10, 0, max, &ok, nullptr);
  if (ok)
    *out = T(n);
  return ok != 0;
}

// One keyword LINE of ADD_ONION; false after its error reply.
bool add_onion_keyword(control_connection_t *conn, const config_line_t *line,
                       add_onion_params_t *params) {
  const char *key = line->key;
  const char *value = line->value;
  // Stays null on success. Branches that set it share the 512 reply at the end, while those whose
  // helper has already replied return directly, so a bad keyword gets exactly one error reply.
  const char *error = nullptr;
  if (!strcasecmp(key, "Port")) {
    error = add_onion_port(value, params) ? nullptr : "Invalid VIRTPORT/TARGET";
  } else if (!strcasecmp(key, "MaxStreams")) {
    // The bound lets the value fit an int. A repeated keyword overwrites the earlier value, so the
    // last one wins.
    error = add_onion_number(value, 65535, &params->max_streams)
                ? nullptr : "Invalid MaxStreams";
  } else if (!strcasecmp(key, "PoWDefensesEnabled")) {
    // With a maximum of 1 this reads a boolean: "0" gives false, "1" gives true and "2" is
    // refused.
    error = add_onion_number(value, 1, &params->pow_enabled)
                ? nullptr : "Invalid PoWDefensesEnabled";
  } else if (!strcasecmp(key, "PoWQueueRate")) {
    error = add_onion_number(value, UINT32_MAX, &params->pow_queue_rate)
                ? nullptr : "Invalid PoWQueueRate";
  } else if (!strcasecmp(key, "PoWQueueBurst")) {
    error = add_onion_number(value, UINT32_MAX, &params->pow_queue_burst)
                ? nullptr : "Invalid PoWQueueBurst";
  } else if (!strcasecmp(key, "Flags")) {
    // No shared error text here, since the flag parser sends its own reply and can name the
    // refused item.
    return add_onion_flags(conn, value, params);
  } else if (!strcasecmp(key, "ClientAuthV3")) {
    error = add_onion_client(value, params)
                ? nullptr : "Cannot decode v3 client auth key";
  } else {
    // ClientAuth, the only other keyword the command's syntax lets
    // through, names a kind of client authorization no service here has.
    control_printf_endreply(conn, 513, "Invalid argument %s",
                            control_cmd_quoted_name(key).c_str());
    return false;
  }
  if (error)
    control_write_endreply(conn, 512, error);
  return !error;
}

// Whether the collected keywords fit together; false after a 512 reply.
bool add_onion_consistent(control_connection_t *conn,
                          const add_onion_params_t &params) {
  const char *error = nullptr;
  // These checks wait until all keywords are read, because keywords may come in any order: V3Auth
  // may follow the ClientAuthV3 it belongs to. Only the first mismatch is reported.
  if (smartlist_len(params.ports) == 0)
    error = "Missing 'Port' argument";
  else if (params.auth_clients && !params.v3_auth)
    error = "No auth type specified";
  else if (params.v3_auth && !params.auth_clients)
    error = "No auth clients specified";
  if (error) {
    control_write_endreply(conn, 512, error);
    return false;
  }
  // The caller must state the mode the process runs in, so the flag and the option have to agree
  // in both directions. With NonAnonymous given in anonymous mode the reply says "anonymous";
  // without the flag in non-anonymous mode it says "non-anonymous".
  if (params.non_anonymous !=
      hs_service_non_anonymous_mode_enabled(get_options())) {
    control_printf_endreply(conn, 512,
                            "Vek is in %sanonymous hidden service mode",
                            params.non_anonymous ? "" : "non-");
    return false;
  }
  return true;
}

// Holds the service's secret key between reading the key argument and creating the service, and
// wipes whatever it still owns when it goes out of scope, on error paths too. Not copyable, since
// a copy would free the key twice.
struct add_onion_key_t {
  ed25519_secret_key_t *sk = nullptr;  // owned until handed on
  std::string generated_b64;           // wiped; empty unless returned

  add_onion_key_t() = default;
  add_onion_key_t(const add_onion_key_t &) = delete;
  add_onion_key_t &operator=(const add_onion_key_t &) = delete;
  ~add_onion_key_t() {
    // Null when no key was made or when the service has taken it. The wipe must come before the
    // free, while the memory is still ours.
    if (sk) {
      memwipe(sk, 0, sizeof(*sk));
      vek_free(sk);
    }
    memwipe(generated_b64.data(), 0, generated_b64.size());
  }
};

// The 64-byte expanded secret key in BLOB (base64); false after a reply.
bool add_onion_decode_key(control_connection_t *conn, const char *blob,
                          add_onion_key_t *key) {
  // Stored in KEY before decoding, so after a failure the destructor of KEY releases it.
  key->sk = vek_new_zero<ed25519_secret_key_t>();
  if (control_onion_decode_exact(blob, key->sk->seckey,
                                 sizeof(key->sk->seckey)))
    return true;
  control_printf_endreply(conn, 512, "Failed to decode %s key",
                          ADD_ONION_KEY_TYPE);
  return false;
}

// A fresh key, kept in base64 for the reply unless DISCARD; false after a
// reply.
bool add_onion_generate_key(control_connection_t *conn, bool discard,
                            add_onion_key_t *key) {
  key->sk = vek_new_zero<ed25519_secret_key_t>();
  // Failures to make or encode a key are answered with 551, as they are not the caller's mistake;
  // a key that does not decode gets 512.
  if (ed25519_secret_key_generate(key->sk, 1) < 0) {
    control_printf_endreply(conn, 551, "Failed to generate %s key",
                            ADD_ONION_KEY_TYPE);
    return false;
  }
  // Leaves generated_b64 empty, which is what makes add_onion_reply_success omit the PrivateKey
  // line.
  if (discard)
    return true;
  const size_t len = sizeof(key->sk->seckey);
  // One byte more than the encoded text, for the terminator: 64 key bytes give 88 base64
  // characters, so the buffer has 89.
  key->generated_b64.assign(base64_encode_size(len, 0) + 1, '\0');
  const int n = base64_encode(key->generated_b64.data(),
                              key->generated_b64.size(), key->sk->seckey, len,
                              0);
  if (n < 0) {
    control_printf_endreply(conn, 551, "Failed to encode %s key",
                            ADD_ONION_KEY_TYPE);
    return false;
  }
  // Cuts the string to the encoded length, so the terminator does not count as part of the text.
  key->generated_b64.resize(size_t(n));
  return true;
}

// The key argument TYPE:BLOB; false after a reply.
bool add_onion_key_arg(control_connection_t *conn, const char *arg,
                       bool discard, add_onion_key_t *key) {
  // The lambda sees the two parts only during this call, so both key helpers must store their
  // results in KEY and not keep pointers to TYPE or BLOB.
  return control_onion_key_arg(
      conn, arg, [&](const char *type, const char *blob) {
        if (!strcasecmp(type, ADD_ONION_KEY_TYPE))
          return add_onion_decode_key(conn, blob, key);
        // "NEW:BEST" and "NEW:ED25519-V3" both generate the same kind of key. "NEW:" with another
        // name, or an unknown type, falls through to the 513 reply.
        const bool new_key_type = !strcasecmp(blob, "BEST") ||
                                  !strcasecmp(blob, ADD_ONION_KEY_TYPE);
        if (!strcasecmp(type, "NEW") && new_key_type)
          return add_onion_generate_key(conn, discard, key);
        control_write_endreply(conn, 513, "Invalid key type");
        return false;
      });
}

// Turns a failed status into one error reply: 512 where the arguments are to blame, 550 for an
// address already in use and 551 for the rest, unknown statuses included.
void add_onion_reply_failure(control_connection_t *conn, int status) {
  switch (status) {
    case RSAE_BADPRIVKEY:
      control_write_endreply(conn, 551, "Failed to generate onion address");
      break;
    case RSAE_ADDREXISTS:
      control_write_endreply(conn, 550, "Onion address collision");
      break;
    case RSAE_BADVIRTPORT:
      control_write_endreply(conn, 512, "Invalid VIRTPORT/TARGET");
      break;
    case -5:
      control_write_endreply(conn, 512, "Invalid client authorization");
      break;
    default:
      control_write_endreply(conn, 551, "Failed to add Onion Service");
  }
}

// Creates the service; the key, ports and clients go to it whatever
// happens. The new id (owned) in *ID_OUT, or null after a reply.
void add_onion_helper_add_service(control_connection_t *conn,
                                  add_onion_params_t *params,
                                  add_onion_key_t *key, char **id_out) {
  // Ownership moves to local variables, and the fields are cleared before the call. Otherwise the
  // destructors of PARAMS and KEY would free objects that the service side now owns, or has
  // already freed.
  smartlist_t *ports = params->ports;
  smartlist_t *clients = params->auth_clients;
  ed25519_secret_key_t *sk = key->sk;
  params->ports = params->auth_clients = nullptr;
  key->sk = nullptr;
  *id_out = nullptr;
  const int status = hs_service_add_ephemeral(
      sk, ports, params->max_streams, params->max_streams_close_circuit,
      params->pow_enabled, params->pow_queue_rate, params->pow_queue_burst,
      clients, id_out);
  if (status != RSAE_OKAY) {
    // The caller learns of the failure from a null id alone, so the reply has to be sent here.
    add_onion_reply_failure(conn, status);
    vek_free(*id_out);
  }
}

// Sends the service id, then the private key if one is to be returned, then the client keys, and
// last the closing line that ends the reply. Nothing may follow send_control_done.
void add_onion_reply_success(control_connection_t *conn, const char *id,
                             const add_onion_params_t &params,
                             const add_onion_key_t &key) {
  control_printf_midreply(conn, 250, "ServiceID=%s", id);
  // Empty when the caller supplied the key or asked for DiscardPK, so a key is sent back only if
  // it was generated here and not discarded.
  if (!key.generated_b64.empty())
    control_printf_midreply(conn, 250, "PrivateKey=%s:%s", ADD_ONION_KEY_TYPE,
                            key.generated_b64.c_str());
  for (const char *text : params.auth_texts)
    control_printf_midreply(conn, 250, "ClientAuthV3=%s", text);
  send_control_done(conn);
}

// The list that holds ID (exact text) for CONN: its own first, then the
// detached one; *IDX_OUT is ID's place. Null when neither holds it.
smartlist_t *onion_id_owning_list(control_connection_t *conn, const char *id,
                                  int *idx_out) {
  // A service owned by another connection is in neither list, so it looks unknown to this one. A
  // detached service can be found from every connection.
  for (smartlist_t *list :
       {conn->ephemeral_onion_services, detached_onion_services}) {
    // Both lists are created on first use, so either may still be null.
    if (!list)
      continue;
    for (int i = 0; i < smartlist_len(list); ++i) {
      // Case matters here: an id written with other letter case than the stored one is not found.
      if (!strcmp(static_cast<const char *>(smartlist_get(list, i)), id)) {
        *idx_out = i;
        return list;
      }
    }
  }
  return nullptr;
}

}  // namespace

// Reads all keywords, checks them together, obtains the key, creates the service and records its
// id. Each step that fails has already sent its reply, so the handler just returns 0 and the
// destructors free what was collected.
int handle_control_add_onion(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  add_onion_params_t params;
  for (const config_line_t *line = args->kwargs; line; line = line->next) {
    if (!add_onion_keyword(conn, line, &params))
      return 0;
  }
  if (!add_onion_consistent(conn, params))
    return 0;
  add_onion_key_t key;
  // Comes after the keywords because DiscardPK decides whether a generated key is also kept as
  // text.
  if (!add_onion_key_arg(conn, control_cmd_arg(args, 0), params.discard_pk,
                         &key))
    return 0;
  char *id = nullptr;
  add_onion_helper_add_service(conn, &params, &key, &id);
  if (!id)
    return 0;
  // A reference to the pointer itself, so that the list created below is stored in the connection
  // or in the global variable, not in a local copy.
  smartlist_t *&owner = params.detach ? detached_onion_services
                                      : conn->ephemeral_onion_services;
  if (!owner)
    owner = smartlist_new();
  // The list now owns the id string. The reply can still read it, because the entry stays in the
  // list.
  smartlist_add(owner, id);
  add_onion_reply_success(conn, id, params, key);
  return 0;
}

// Deletes a service only if its id is listed for this connection or as detached. A badly formed id
// gets 512 and a valid but unlisted one 552, before the service itself is touched.
int handle_control_del_onion(control_connection_t *conn,
                             const control_cmd_args_t *args) {
  const char *id = control_cmd_arg(args, 0);
  if (!hs_address_is_valid(id)) {
    control_write_endreply(conn, 512, "Malformed Onion Service id");
    return 0;
  }
  int idx = -1;
  smartlist_t *list = onion_id_owning_list(conn, id, &idx);
  if (!list) {
    control_write_endreply(conn, 552, "Unknown Onion Service id");
    return 0;
  }
  // If the service side does not know a listed id, the lists have gone out of step: this is logged
  // as a bug, the entry is dropped all the same and the caller still gets the success reply.
  const bool removed = hs_service_del_ephemeral(id) == 0;
  if (!removed)
    log_warn(LD_BUG, "Failed to remove Onion Service %s.", escaped(id));
  vek_assert_nonfatal_once(removed);
  // Fetched before the entry is deleted, as the list is the only holder of this pointer. The id
  // from the arguments is a separate string and is not affected.
  char *stored = static_cast<char *>(smartlist_get(list, idx));
  smartlist_del(list, idx);
  vek_str_wipe_and_free(stored);
  send_control_done(conn);
  return 0;
}

// Returns the live list, not a copy. It is null until the first detached service is added, and the
// strings stay owned by this module.
smartlist_t *get_detached_onion_services(void) {
  return detached_onion_services;
}

// Removes the services that belong to CONN and leaves detached ones running. The connection's list
// and its strings are not freed here.
void control_delete_owned_onion_services(control_connection_t *conn) {
  if (!conn->ephemeral_onion_services)
    return;
  for (const char *id :
       smartlist_items<const char>(conn->ephemeral_onion_services)) {
    ed25519_public_key_t pk;
    // Ids in the list came from the service code, so one that does not parse is a bug. It is
    // skipped, and the remaining services are still removed.
    IF_BUG_ONCE(hs_parse_address_no_log(id, &pk, nullptr, nullptr, nullptr) <
                0) {
      continue;
    }
    hs_service_del_ephemeral(id);
  }
}

// Frees the stored ids and their list only; the detached services themselves are not deleted here.
void control_cmd_free_all(void) {
  if (!detached_onion_services)
    return;
  for (char *id : smartlist_items<char>(detached_onion_services))
    vek_str_wipe_and_free(id);
  smartlist_free(detached_onion_services);
}
