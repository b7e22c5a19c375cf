// The DNS port: requests from libevent's DNS server become resolve-only
// client streams; their results become the replies.
#include "feature/client/dnsserv.h"

#include <event2/dns.h>
#include <event2/dns_struct.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "app/config/safelogging.h"
#include "core/mainloop/connection.h"
#include "core/mainloop/connection_st.h"
#include "core/mainloop/mainloop.h"
#include "core/mainloop/netstatus.h"
#include "core/or/conn_type.h"
#include "core/or/stream/connection_edge.h"
#include "core/or/stream/edge_connection_st.h"
#include "core/or/policy/policies.h"
#include "core/or/relay/relay_msg_st.h"
#include "core/or/relay/relay_not_open.h"
#include "core/or/stream/socks_request_st.h"
#include "feature/control/control_connection_st.h"
#include "feature/control/control_events.h"
#include "lib/err/util_bug.h"
#include "lib/evloop/compat_libevent.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/net/hostname.h"
#include "lib/wallclock/approx_time.h"

namespace {

// DNS reply codes.
constexpr int kDnsNoError = DNS_ERR_NONE;
// Used both for a question name that is too long or invalid and for a hostname answer that isn't a
// valid DNS name.
constexpr int kDnsFormatError = DNS_ERR_FORMAT;
// Also the fallback for answers that fit no record type, such as transient errors or an address of
// the wrong length.
constexpr int kDnsServerFailure = DNS_ERR_SERVERFAILED;
constexpr int kDnsNoName = DNS_ERR_NOTEXIST;
constexpr int kDnsNotImplemented = DNS_ERR_NOTIMPL;
constexpr int kDnsRefused = DNS_ERR_REFUSED;
// The least TTL sent: shorter ones (and "none", -1) would make
// applications ask again at once.
constexpr int kMinAnsweredTtl = 60;
// Question names longer than this are refused as malformed.
constexpr size_t kMaxQuestionName = 255;
// The session group of controller lookups.
constexpr int kControllerSessionGroup = -3;

// libevent takes the request back here and may free it, so it must not be touched afterwards.
// Every path therefore responds once, and a stream holding the request drops its pointer.
void respond(evdns_server_request *req, int err) {
  evdns_server_request_respond(req, err);
}

// The first question we answer: class IN, type A, AAAA or PTR.
const evdns_server_question *supported_question(
    const evdns_server_request *req) {
  // Order in the request decides: with a TXT question followed by an A question, the A question is
  // taken. The name isn't checked here; the callback does that for the chosen question only.
  for (int i = 0; i < req->nquestions; ++i) {
    const evdns_server_question *q = req->questions[i];
    if (q->dns_question_class == EVDNS_CLASS_INET &&
        (q->type == EVDNS_TYPE_A || q->type == EVDNS_TYPE_AAAA ||
         q->type == EVDNS_TYPE_PTR))
      return q;
  }
  return nullptr;
}

// The requester's address, or nothing (answered with server failure).
bool requester_address(evdns_server_request *req, vek_addr_t *addr,
                       uint16_t *port) {
  // sockaddr_storage has room for IPv4 and IPv6 requesters alike.
  sockaddr_storage ss;
  memset(&ss, 0, sizeof(ss));
  if (evdns_server_request_get_requesting_addr(
          req, reinterpret_cast<sockaddr *>(&ss), int(sizeof(ss))) < 0) {
    log_warn(LD_APP, "Couldn't get requesting address.");
    return false;
  }
  if (vek_addr_from_sockaddr(addr, reinterpret_cast<sockaddr *>(&ss), port) <
      0) {
    log_warn(LD_APP, "Requesting address wasn't recognized.");
    return false;
  }
  return true;
}

// The listener settings a stream for a question of QTYPE runs with.
entry_port_cfg_t stream_settings(const listener_connection_t *listener,
                                 int qtype) {
  // This is a copy, so the changes below affect one stream and leave the listener's settings alone
  // for the next request.
  entry_port_cfg_t cfg = listener->entry_cfg;
  cfg.dns_request = 1;
  // Answers are neither taken from nor kept in the client DNS cache.
  cfg.cache_ipv4_dns = cfg.cache_ipv6_dns = 0;
  cfg.use_ipv4_cache = cfg.use_ipv6_cache = 0;
  // The question decides the family of an automapped answer too: an A
  // question answered with an IPv6 virtual address could only fail.
  if (qtype == EVDNS_TYPE_A) {
    cfg.ipv4_traffic = 1;
    cfg.ipv6_traffic = cfg.prefer_ipv6 = cfg.prefer_ipv6_automap = 0;
  } else if (qtype == EVDNS_TYPE_AAAA) {
    cfg.ipv6_traffic = cfg.prefer_ipv6 = cfg.prefer_ipv6_automap = 1;
    cfg.ipv4_traffic = 0;
  } else {
    // A PTR question has no address family of its own, so IPv4 is switched on and the listener's
    // IPv6 settings stay as configured.
    cfg.ipv4_traffic = 1;
  }
  return cfg;
}

// A new resolve-only stream for NAME from ADDR:PORT (reverse when
// REVERSE), not yet in the connection array.
entry_connection_t *new_resolve_stream(const char *name, bool reverse,
                                       const vek_addr_t *addr, uint16_t port,
                                       const char *address_text) {
  // The caller owns the new stream until connection_add succeeds; if that fails, the caller must
  // free it. Both the DNS port and controller lookups start here and then fill in their own
  // isolation and listener fields.
  entry_connection_t *entry = entry_connection_new(CONN_TYPE_AP, AF_INET);
  connection_t *conn = ENTRY_TO_CONN(entry);
  conn->state = AP_CONN_STATE_RESOLVE_WAIT;
  conn->addr = *addr;
  conn->port = port;
  // The text is duplicated, so the caller's string need not outlive this call.
  conn->address = vek_strdup(address_text);
  entry->edge_.is_dns_request = 1;
  entry->entry_cfg.dns_request = 1;
  entry->nym_epoch = get_signewnym_epoch();
  socks_request_t *req = entry->socks_request;
  req->command = reverse ? SOCKS_COMMAND_RESOLVE_PTR : SOCKS_COMMAND_RESOLVE;
  // strncpy writes no NUL when the name fills the space, hence the explicit terminator on the next
  // line. A name longer than the field is cut.
  strncpy(req->address, name, sizeof(req->address) - 1);
  req->address[sizeof(req->address) - 1] = '\0';
  return entry;
}

// Hands the registered stream ENTRY to rewrite-and-attach.
void pass_to_rewrite_and_attach(entry_connection_t *entry) {
  // The name is copied because the stream may be gone when the last log line needs it.
  const std::string name = entry->socks_request->address;
  // Controllers hear of the new stream before attaching starts, so this event precedes whatever
  // attaching reports about it.
  control_event_stream_status(entry, STREAM_EVENT_NEW_RESOLVE, 0);
  log_info(LD_APP, "Passing request for %s to rewrite_and_attach.",
           escaped_safe_str_client(name.c_str()));
  connection_ap_rewrite_and_attach_if_allowed(entry, nullptr, nullptr);
  // ENTRY may be closed (and answered) by now.
  log_info(LD_APP, "Passed request for %s to rewrite_and_attach_if_allowed.",
           escaped_safe_str_client(name.c_str()));
}

// libevent's callback for each request arriving on a DNS listener.
void evdns_server_callback(evdns_server_request *req, void *data) {
  // The checks run from the requester to the question, and each failing one answers the request
  // and returns. A request that passes them all is stored on a stream and answered later through
  // dnsserv_resolved or dnsserv_reject_request, possibly before this callback returns.
  vek_assert(req);
  auto *listener = static_cast<listener_connection_t *>(data);
  log_info(LD_APP, "Got a new DNS request!");
  note_user_activity(approx_time());
  req->flags |= EVDNS_FLAGS_RD;  // recursion available

  vek_addr_t addr;
  uint16_t port = 0;
  if (!requester_address(req, &addr, &port)) {
    respond(req, kDnsServerFailure);
    return;
  }
  // The policy is applied before the questions are looked at, so a disallowed address gets
  // "refused" whatever it asked.
  if (!socks_policy_permits_address(&addr)) {
    log_warn(LD_APP, "Rejecting DNS request from disallowed IP.");
    respond(req, kDnsRefused);
    return;
  }
  // Without questions there is nothing to resolve, and the reply is a success with no records.
  if (req->nquestions == 0) {
    log_info(LD_APP, "No questions in DNS request; sending back nil reply.");
    respond(req, kDnsNoError);
    return;
  }
  if (req->nquestions > 1) {
    log_info(LD_APP,
             "Got a DNS request with more than one question; I only handle "
             "one question at a time for now.  Skipping the extras.");
  }
  const evdns_server_question *q = supported_question(req);
  if (!q) {
    log_info(LD_APP,
             "None of the questions we got were ones we're willing to "
             "support. Sending NOTIMPL.");
    respond(req, kDnsNotImplemented);
    return;
  }
  // A name of exactly 255 characters passes and one of 256 is refused, so what gets copied into
  // the stream's address field is bounded.
  if (strlen(q->name) > kMaxQuestionName || !name_is_valid_for_dns(q->name)) {
    respond(req, kDnsFormatError);
    return;
  }

  entry_connection_t *entry = new_resolve_stream(
      q->name, q->type == EVDNS_TYPE_PTR, &addr, port, fmt_addr(&addr));
  // This replaces the whole entry_cfg, including the dns_request flag set by new_resolve_stream;
  // stream_settings sets that flag again.
  entry->entry_cfg = stream_settings(listener, q->type);
  entry->socks_request->listener_kind = listener->base_.type;
  entry->isolation_flags = listener->isolation;
  entry->session_group = listener->session_group;
  // From here the stream holds the unanswered request. The pointer must be set before attaching,
  // since attaching can already produce the answer.
  entry->dns_port_request = req;
  connection_t *conn = ENTRY_TO_CONN(entry);
  if (connection_add(conn) < 0) {
    log_warn(LD_APP, "Couldn't register dummy connection for DNS request");
    // The request is answered directly here, so the stream lets go of it first and freeing the
    // stream can't reach it.
    entry->dns_port_request = nullptr;
    respond(req, kDnsServerFailure);
    connection_free(conn);
    return;
  }
  pass_to_rewrite_and_attach(entry);
}

// The question type an answer of ANSWER_TYPE answers, or -1.
int question_type_for(int answer_type) {
  switch (answer_type) {
    case RESOLVED_TYPE_HOSTNAME:
      return EVDNS_TYPE_PTR;
    case RESOLVED_TYPE_IPV4:
      return EVDNS_TYPE_A;
    case RESOLVED_TYPE_IPV6:
      return EVDNS_TYPE_AAAA;
    default:
      return -1;
  }
}

// The owner name of CONN's answer of ANSWER_TYPE: the matching question's
// name, else the stream's address.
const char *answer_owner_name(const entry_connection_t *conn,
                              const evdns_server_request *req,
                              int answer_type) {
  // The returned pointer belongs to the stream or the request, so it is usable only until the
  // request is responded to.
  const char *address = conn->socks_request->address;
  // These answers carry no record, so the owner name isn't used and the question lookup is
  // skipped.
  if (answer_type == RESOLVED_TYPE_ERROR_TRANSIENT ||
      answer_type == RESOLVED_TYPE_ERROR ||
      answer_type == RESOLVED_TYPE_NOERROR)
    return address;
  const int qtype = question_type_for(answer_type);
  if (qtype < 0) {
    vek_assert_nonfatal_once(qtype >= 0);
    return address;
  }
  for (int i = 0; i < req->nquestions; ++i) {
    const evdns_server_question *q = req->questions[i];
    // Case is ignored in the match, but the question's own spelling is returned: a client asking
    // for "Example.COM" sees that name in the reply. If the stream's address no longer equals the
    // question's name, no question matches and the address is used.
    if (q->type == qtype && !strcasecmp(q->name, address))
      return q->name;
  }
  return address;
}

// Adds the answer record to REQ; returns the reply code.
int add_answer(const entry_connection_t *conn, evdns_server_request *req,
               const char *name, int answer_type, size_t answer_len,
               const uint8_t *answer, int ttl) {
  // The command tells forward from reverse lookups: an IPv4 answer is accepted only for the former
  // and a hostname only for the latter.
  const uint8_t command = conn->socks_request->command;
  // The length must fit the type, because libevent copies a fixed 16 bytes for AAAA and 4 for A.
  // An IPv4 answer with 16 bytes falls through to server failure.
  if (answer_type == RESOLVED_TYPE_IPV6 && answer_len == 16) {
    evdns_server_request_add_aaaa_reply(req, name, 1, answer, ttl);
    return kDnsNoError;
  }
  if (answer_type == RESOLVED_TYPE_IPV4 && answer_len == 4 &&
      command == SOCKS_COMMAND_RESOLVE) {
    evdns_server_request_add_a_reply(req, name, 1, answer, ttl);
    return kDnsNoError;
  }
  if (answer_type == RESOLVED_TYPE_HOSTNAME && answer_len < 256 &&
      command == SOCKS_COMMAND_RESOLVE_PTR) {
    // The answer is a counted byte string without a NUL, so its length is given explicitly.
    const std::string host(reinterpret_cast<const char *>(answer),
                           answer_len);
    // A NUL inside would cut the name short: as malformed as a bad label.
    if (host.find('\0') != std::string::npos ||
        !name_is_valid_for_dns(host.c_str()))
      return kDnsFormatError;
    // The null argument is the address form of the owner; the name is given instead, as libevent
    // expects exactly one of the two.
    evdns_server_request_add_ptr_reply(req, nullptr, name, host.c_str(), ttl);
    return kDnsNoError;
  }
  // A definite error becomes "no such name", while NOERROR becomes a success without records,
  // meaning that the name has no data of this type.
  if (answer_type == RESOLVED_TYPE_ERROR)
    return kDnsNoName;
  if (answer_type == RESOLVED_TYPE_NOERROR)
    return kDnsNoError;
  return kDnsServerFailure;
}

}  // namespace

// The connection must already have its listening socket, since the DNS server runs on a duplicate
// of it.
void dnsserv_configure_listener(connection_t *conn) {
  vek_assert(conn);
  vek_assert(conn->s >= 0);
  vek_assert(conn->type == CONN_TYPE_AP_DNS_LISTENER);
  listener_connection_t *listener = TO_LISTENER_CONN(conn);
  // The server closes its socket when it goes; the listener closes its own.
  const int fd = fcntl(conn->s, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    log_warn(LD_NET, "Couldn't duplicate the DNS listener's socket: %s",
             strerror(errno));
    return;
  }
  // The listener itself is the callback's data, so it must stay alive until dnsserv_close_listener
  // has closed this port.
  listener->dns_server_port = evdns_add_server_port_with_base(
      vek_libevent_get_base(), fd, 0, evdns_server_callback, listener);
  if (!listener->dns_server_port) {
    log_warn(LD_NET, "Couldn't start the DNS server on the DNS listener.");
    // Without a server port nobody else owns the duplicate, so it is closed here; on success
    // libevent closes it along with the port.
    close(fd);
  }
}

void dnsserv_close_listener(connection_t *conn) {
  vek_assert(conn);
  vek_assert(conn->type == CONN_TYPE_AP_DNS_LISTENER);
  listener_connection_t *listener = TO_LISTENER_CONN(conn);
  if (listener->dns_server_port) {
    evdns_close_server_port(listener->dns_server_port);
    // Clearing the pointer makes a second call do nothing.
    listener->dns_server_port = nullptr;
  }
}

// Streams without a pending DNS request, such as controller lookups or ones already answered, are
// left alone. For the others the record is added first and the reply sent after it, which ends the
// request.
void dnsserv_resolved(entry_connection_t *conn, int answer_type,
                      size_t answer_len, const uint8_t *answer, int ttl) {
  evdns_server_request *req = conn->dns_port_request;
  if (!req)
    return;
  const char *name = answer_owner_name(conn, req, answer_type);
  // A TTL of -1 or 30 is sent as 60, while 3600 stays 3600.
  const int sent_ttl = ttl < kMinAnsweredTtl ? kMinAnsweredTtl : ttl;
  const int err =
      add_answer(conn, req, name, answer_type, answer_len, answer, sent_ttl);
  respond(req, err);
  // With the pointer cleared, a later dnsserv_reject_request or a second result can't answer the
  // same request again.
  conn->dns_port_request = nullptr;
}

// Meant for a stream that ends without a result: the client gets a server failure instead of
// waiting. After dnsserv_resolved it does nothing.
void dnsserv_reject_request(entry_connection_t *conn) {
  if (!conn->dns_port_request)
    return;
  respond(conn->dns_port_request, kDnsServerFailure);
  conn->dns_port_request = nullptr;
}

// A return of 0 says only that the lookup was started, and the stream may already be closed by
// then. No DNS request is attached, so dnsserv_resolved sends nothing for it.
int dnsserv_launch_request(const char *name, int reverse,
                           control_connection_t *control_conn) {
  connection_t *ctrl = &control_conn->base_;
  note_user_activity(approx_time());
  // A Unix-socket controller has no port or IP address to show, so port 0 and a placeholder text
  // stand in for them.
  const bool local = ctrl->sock_family == AF_UNIX;
  entry_connection_t *entry =
      new_resolve_stream(name, reverse != 0, &ctrl->addr,
                         local ? 0 : ctrl->port,
                         local || !ctrl->address ? "(Vek_internal)" : ctrl->address);
  entry->socks_request->listener_kind = CONN_TYPE_CONTROL_LISTENER;
  entry->original_dest_address = vek_strdup(name);
  // Controller lookups share this one group, which together with ISO_SESSIONGRP below keeps them
  // off circuits used by streams of other groups.
  entry->session_group = kControllerSessionGroup;
  entry->isolation_flags =
      ISO_SOCKSAUTH | ISO_CLIENTADDR | ISO_SESSIONGRP | ISO_NYM_EPOCH;
  connection_t *conn = ENTRY_TO_CONN(entry);
  if (connection_add(conn) < 0) {
    log_warn(LD_APP, "Couldn't register dummy connection for RESOLVE request");
    // No DNS client is waiting here, so freeing the stream and returning -1 is all the cleanup
    // needed.
    connection_free(conn);
    return -1;
  }
  pass_to_rewrite_and_attach(entry);
  return 0;
}
