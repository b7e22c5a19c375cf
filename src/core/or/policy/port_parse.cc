// port_parse_config: one option's port lines into listener records.
#include <cstring>
#include <memory>
#include <string_view>
#include <strings.h>

#include "core/or/conn_type.h"
#include "core/or/policy/port_cfg.h"
#include "lib/confmgt/confmgt.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/resolve.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

using port_cfg_ptr = std::unique_ptr<port_cfg_t, free_with<port_cfg_free_>>;
using string_list_ptr =
    std::unique_ptr<smartlist_t, free_with<smartlist_free_all_>>;

// What one line asks for, before the record is made.
struct port_target_t {
  // Starts as the option's default address; unspecified when the target is a Unix path.
  vek_addr_t addr;
  // 0 means disabled: parse_port_line notes such a line but adds no record for it.
  int port = 0;
  const char *unix_path = nullptr;  // borrowed from the address part
  // Lets apply_relay_words tell a wrong address the user wrote from a default of the wrong family.
  bool names_address = false;
};

// Where the address part of a line points the listener. 0 or -1 (warned).
int parse_port_target(const char *addrport, int is_unix,
                      const char *portname, int type,
                      const vek_addr_t *default_addr, unsigned flags,
                      port_target_t *t) {
  // The default stays in place when the line gives only a port or "auto"; the address lookups
  // below replace it.
  vek_addr_copy(&t->addr, default_addr);
  if (is_unix) {
    if (!conn_listener_type_supports_af_unix(type)) {
      log_warn(LD_CONFIG, "%sPort does not support unix sockets", portname);
      return -1;
    }
    vek_addr_make_unspec(&t->addr);
    t->unix_path = addrport;
    // A socket has no port, but 0 would mean disabled, so 1 marks it as in use.
    t->port = 1;
    return 0;
  }
  // For these options a bare word is a path even without "unix:", so this test must come before
  // "auto" and numbers are tried. Only the exact word "0" keeps its meaning of disabled.
  if (flags & PORTCFG_UNIX_PATHS) {
    vek_addr_make_unspec(&t->addr);
    t->unix_path = addrport;
    t->port = strcmp(addrport, "0") ? 1 : 0;
    return 0;
  }
  if (!strcasecmp(addrport, "auto")) {
    t->port = AUTO_PORT;
    return 0;
  }
  if (!strcasecmpend(addrport, ":auto")) {
    string_ptr host(vek_strndup(addrport, strlen(addrport) - strlen(":auto")));
    uint16_t port = 0;
    if (vek_addr_port_lookup(host.get(), &t->addr, &port) < 0 || port) {
      log_warn(LD_CONFIG, "Invalid address '%s' for %sPort",
               escaped(host.get()), portname);
      return -1;
    }
    t->port = AUTO_PORT;
    t->names_address = true;
    return 0;
  }
  int ok = 0;
  long port = vek_parse_long(addrport, 10, 0, 65535, &ok, nullptr);
  if (ok) {
    t->port = int(port);
    return 0;
  }
  uint16_t port16 = 0;
  if (vek_addr_port_lookup(addrport, &t->addr, &port16) < 0) {
    log_warn(LD_CONFIG, "Couldn't parse address %s for %sPort",
             escaped(addrport), portname);
    return -1;
  }
  if (!port16) {
    log_warn(LD_CONFIG, "%sPort line has address but no port", portname);
    return -1;
  }
  t->port = port16;
  t->names_address = true;
  return 0;
}

// ---- Relay words --------------------------------------------------------

enum class line_result { ok, fail, skip };

// All words are read before any conflict is checked, so their order does not matter. An unknown
// word only draws a warning; contradictory words fail the line, and skip means that the line is
// valid but yields no listener.
line_result apply_relay_words(port_cfg_t *cfg, const smartlist_t *words,
                              const char *portname, const char *line) {
  for (int i = 0; i < smartlist_len(words); ++i) {
    const char *w = static_cast<const char *>(smartlist_get(words, i));
    if (!strcasecmp(w, "NoAdvertise"))
      cfg->no_advertise = 1;
    else if (!strcasecmp(w, "NoListen"))
      cfg->no_listen = 1;
    else if (!strcasecmp(w, "IPv4Only"))
      cfg->ipv4_only = 1;
    else if (!strcasecmp(w, "IPv6Only"))
      cfg->ipv6_only = 1;
    else
      log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", portname,
               escaped(w));
  }
  if (cfg->no_listen && cfg->no_advertise) {
    log_warn(LD_CONFIG,
             "Tried to set both NoListen and NoAdvertise on %sPort line '%s'",
             portname, line);
    return line_result::fail;
  }
  if (cfg->ipv4_only && cfg->ipv6_only) {
    log_warn(LD_CONFIG,
             "Tried to set both IPv4Only and IPv6Only on %sPort line '%s'",
             portname, line);
    return line_result::fail;
  }
  // The address must already be of the family the word asks for; an unspecified address satisfies
  // neither word. With a default address of IPv6, "9001 IPv4Only" is skipped quietly, whereas
  // "[::]:9001 IPv4Only" fails because the user wrote that address.
  const int family = vek_addr_family(&cfg->addr);
  const char *wanted = nullptr;
  if (cfg->ipv4_only && family != AF_INET)
    wanted = "IPv4";
  else if (cfg->ipv6_only && family != AF_INET6)
    wanted = "IPv6";
  if (!wanted)
    return line_result::ok;
  if (!cfg->names_address)
    return line_result::skip;  // another default address will serve it
  log_warn(LD_CONFIG, "Could not interpret %sPort address as %s", portname,
           wanted);
  return line_result::fail;
}

// ---- Stream words -------------------------------------------------------

enum class word_group { unix_socket, traffic, dns_cache, entry };
using word_setter = void (*)(port_cfg_t *, bool);

// One row of the stream-word table. The group decides which parse flags let the word through, and
// the setter receives false when the word was written with a leading "No".
struct flag_word_t {
  const char *name;
  word_group group;
  word_setter set;
};

// Most targets are bit-fields, which no pointer or member pointer can refer to, so each row
// carries a small function instead. The lambdas capture nothing and therefore convert to
// word_setter.
#define VEK_ENTRY_WORD(name, group, field) \
  flag_word_t { name, group, [](port_cfg_t *c, bool v) { c->field = v; } }
// Names are compared whole and without regard to case, so the order of rows does not matter.
// CacheDNS and UseDNSCache each set an IPv4 and an IPv6 field; a later word for one family can
// still change that field, as words apply from left to right.
constexpr flag_word_t flag_words[] = {
    VEK_ENTRY_WORD("GroupWritable", word_group::unix_socket, group_writable),
    VEK_ENTRY_WORD("WorldWritable", word_group::unix_socket, world_writable),
    VEK_ENTRY_WORD("RelaxDirModeCheck", word_group::unix_socket,
                   relax_dir_mode_check),
    VEK_ENTRY_WORD("IPv4Traffic", word_group::traffic, entry_cfg.ipv4_traffic),
    VEK_ENTRY_WORD("IPv6Traffic", word_group::traffic, entry_cfg.ipv6_traffic),
    VEK_ENTRY_WORD("PreferIPv6", word_group::traffic, entry_cfg.prefer_ipv6),
    VEK_ENTRY_WORD("DNSRequest", word_group::traffic, entry_cfg.dns_request),
    VEK_ENTRY_WORD("OnionTraffic", word_group::traffic,
                   entry_cfg.onion_traffic),
    VEK_ENTRY_WORD("CacheIPv4DNS", word_group::dns_cache,
                   entry_cfg.cache_ipv4_dns),
    VEK_ENTRY_WORD("CacheIPv6DNS", word_group::dns_cache,
                   entry_cfg.cache_ipv6_dns),
    flag_word_t{"CacheDNS", word_group::dns_cache,
                [](port_cfg_t *c, bool v) {
                  c->entry_cfg.cache_ipv4_dns = v;
                  c->entry_cfg.cache_ipv6_dns = v;
                }},
    VEK_ENTRY_WORD("UseIPv4Cache", word_group::dns_cache,
                   entry_cfg.use_ipv4_cache),
    VEK_ENTRY_WORD("UseIPv6Cache", word_group::dns_cache,
                   entry_cfg.use_ipv6_cache),
    flag_word_t{"UseDNSCache", word_group::dns_cache,
                [](port_cfg_t *c, bool v) {
                  c->entry_cfg.use_ipv4_cache = v;
                  c->entry_cfg.use_ipv6_cache = v;
                }},
    VEK_ENTRY_WORD("PreferIPv6Automap", word_group::entry,
                   entry_cfg.prefer_ipv6_automap),
    VEK_ENTRY_WORD("PreferSOCKSNoAuth", word_group::entry,
                   entry_cfg.prefer_socks_no_auth),
    VEK_ENTRY_WORD("KeepAliveIsolateSOCKSAuth", word_group::entry,
                   entry_cfg.keep_alive_isolate_socks_auth),
    VEK_ENTRY_WORD("ExtendedErrors", word_group::entry,
                   entry_cfg.extended_errors),
};
#undef VEK_ENTRY_WORD

struct isolate_word_t {
  const char *name;
  uint8_t bit;
};
// Names are stored without the optional plural "s". The session group, nym epoch and stream bits
// have no word, so a line cannot switch them.
constexpr isolate_word_t isolate_words[] = {
    {"IsolateDestPort", ISO_DESTPORT},
    {"IsolateDestAddr", ISO_DESTADDR},
    {"IsolateSOCKSAuth", ISO_SOCKSAUTH},
    {"IsolateClientProtocol", ISO_CLIENTPROTO},
    {"IsolateClientAddr", ISO_CLIENTADDR},
};

// Given with each cache word that turns something on; the "No" forms pass without it.
constexpr const char dns_cache_warning[] =
    "Client-side DNS caching enables a wide variety of route-capture "
    "attacks. If a single bad exit node lies to you about an IP address, "
    "caching that address would make you visit an address of the attacker's "
    "choice every time you connected to your destination.";

// State of the stream-word pass over one line.
struct stream_words_t {
  const char *portname;
  unsigned flags;
  // Kept apart from the record's session_group so that a repeated option is noticed even if it
  // names the same group.
  bool saw_session_group = false;
  // Set by the "No" forms too; check_port_consistency then insists on a Unix socket.
  bool used_unix_words = false;
};

// Unlike an unknown word, a bad SessionGroup fails the whole line. Values run from 0 to INT32_MAX,
// so a configured group can never equal the negative SESSION_GROUP_UNSET or SESSION_GROUP_DIRCONN.
int apply_session_group(port_cfg_t *cfg, const char *word,
                        stream_words_t *st) {
  int ok = 0;
  long group = vek_parse_long(word + strlen("SessionGroup="), 10, 0, INT32_MAX,
                              &ok, nullptr);
  if ((st->flags & PORTCFG_NO_STREAM_WORDS) || !ok) {
    log_warn(LD_CONFIG, "Invalid %sPort option '%s'", st->portname, word);
    return -1;
  }
  if (st->saw_session_group) {
    log_warn(LD_CONFIG, "Multiple SessionGroup options on %sPort",
             st->portname);
    return -1;
  }
  st->saw_session_group = true;
  cfg->session_group = int(group);
  return 0;
}

// The isolation word WORD (one trailing "s" allowed). False when unknown.
bool apply_isolate_word(port_cfg_t *cfg, const char *word, bool value) {
  // A view can drop the trailing "s" without copying: "IsolateDestPorts" is compared as
  // "IsolateDestPort".
  std::string_view w(word);
  if (!w.empty() && (w.back() == 's' || w.back() == 'S'))
    w.remove_suffix(1);
  for (const auto &iso : isolate_words) {
    // The length test makes this a whole-word match. Without it the comparison would cover only
    // the length of the given word, and a bare "Isolate" would match the first row.
    if (w.size() == strlen(iso.name) &&
        !strncasecmp(w.data(), iso.name, w.size())) {
      // Bit operations on uint8_t yield int, hence the casts back.
      cfg->isolation = value ? uint8_t(cfg->isolation | iso.bit)
                             : uint8_t(cfg->isolation & ~iso.bit);
      return true;
    }
  }
  return false;
}

// One stream word; 0 (applied or ignored with a warning) or -1.
int apply_stream_word(port_cfg_t *cfg, const char *orig, stream_words_t *st) {
  if (!strcasecmpstart(orig, "SessionGroup="))
    return apply_session_group(cfg, orig, st);
  // "NoIPv6Traffic" becomes the word "IPv6Traffic" with the value false. Messages about unknown
  // words still quote the original spelling.
  const bool no = !strcasecmpstart(orig, "No");
  const char *word = no ? orig + 2 : orig;
  const bool stream_ok = !(st->flags & PORTCFG_NO_STREAM_WORDS);
  for (const auto &fw : flag_words) {
    if (strcasecmp(word, fw.name))
      continue;
    // Socket permission words are accepted even under PORTCFG_NO_STREAM_WORDS; whether they suit
    // the listener is checked once the whole line is read.
    if (fw.group == word_group::unix_socket) {
      st->used_unix_words = true;
    } else if (!stream_ok ||
               (fw.group == word_group::traffic &&
                !(st->flags & PORTCFG_TRAFFIC_WORDS))) {
      // Leaves the loop without applying the word, so a known word that this option does not take
      // ends in the "Unrecognized" warning below.
      break;
    } else if (fw.group == word_group::dns_cache && !no) {
      warn_deprecated_option(word, dns_cache_warning);
    }
    fw.set(cfg, !no);
    return 0;
  }
  // Kept out of the table because it clears three fields at once and has no meaning with "No",
  // which is warned about and ignored.
  if (stream_ok && (st->flags & PORTCFG_TRAFFIC_WORDS) &&
      !strcasecmp(word, "OnionTrafficOnly")) {
    if (no) {
      log_warn(LD_CONFIG,
               "Unsupported %sPort option 'No%s'. Use DNSRequest, "
               "IPv4Traffic, and/or IPv6Traffic instead.",
               st->portname, word);
    } else {
      // Onion traffic itself is not switched on here, so "NoOnionTraffic OnionTrafficOnly" leaves
      // every kind off and later fails in check_port_consistency. Words further along the line may
      // set these fields again.
      cfg->entry_cfg.ipv4_traffic = 0;
      cfg->entry_cfg.ipv6_traffic = 0;
      cfg->entry_cfg.dns_request = 0;
    }
    return 0;
  }
  // An unknown word does not fail the line; it is reported and the remaining words still apply.
  if (!stream_ok || !apply_isolate_word(cfg, word, !no))
    log_warn(LD_CONFIG, "Unrecognized %sPort option '%s'", st->portname,
             escaped(orig));
  return 0;
}

// Words that cannot work together on one record. 0 or -1 (warned).
int check_port_consistency(const port_cfg_t *cfg, int type,
                           bool used_unix_words, const char *portname) {
  // Runs after the last word, since a later word may undo an earlier one. Only the first problem
  // found is reported.
  const entry_port_cfg_t &e = cfg->entry_cfg;
  const char *problem = nullptr;
  // A DNS listener carries no other traffic, so the traffic flags are not examined for it.
  if (type == CONN_TYPE_AP_DNS_LISTENER) {
    if (!e.dns_request)
      problem = "You have a %sPort entry with DNS disabled; that won't work.";
  } else if (!e.ipv4_traffic && !e.ipv6_traffic && !e.onion_traffic) {
    problem =
        "You have a %sPort entry with all of IPv4 and IPv6 and .onion "
        "disabled; that won't work.";
  } else if (e.dns_request && !e.ipv4_traffic && !e.ipv6_traffic) {
    // DNS requests are on by default, so "NoIPv4Traffic NoIPv6Traffic" alone ends here; adding
    // NoDNSRequest, or writing OnionTrafficOnly instead, avoids it.
    problem =
        "You have a %sPort entry with DNSRequest enabled, but IPv4 and IPv6 "
        "disabled; DNS-based sites won't work.";
  }
  if (!problem && used_unix_words && !cfg->is_unix_socket)
    problem =
        "You have a %sPort entry with GroupWritable, WorldWritable, or "
        "RelaxDirModeCheck, but it is not a unix socket.";
  // Keeping streams alive on the strength of SOCKS credentials makes sense only while those
  // credentials isolate streams.
  if (!problem && e.keep_alive_isolate_socks_auth &&
      !(cfg->isolation & ISO_SOCKSAUTH))
    problem =
        "You have a %sPort entry with both NoIsolateSOCKSAuth and "
        "KeepAliveIsolateSOCKSAuth set.";
  if (!problem)
    return 0;
  // The chosen text serves as the format string, so every message above must hold exactly one %s,
  // for the port name.
  log_fn(LOG_WARN, LD_CONFIG, problem, portname);
  return -1;
}

// A record for the line's target, before the words are read.
port_cfg_ptr make_port_record(const port_target_t &t, int type,
                              unsigned flags) {
  // The path is stored inside the record, so its length must be known before allocation. The copy
  // below includes the NUL, and the record no longer depends on the borrowed path.
  const size_t namelen = t.unix_path ? strlen(t.unix_path) : 0;
  port_cfg_ptr cfg(port_cfg_new(namelen));
  vek_addr_copy(&cfg->addr, &t.addr);
  cfg->port = t.port;
  cfg->type = uint8_t(type);
  cfg->names_address = t.names_address;
  if (t.unix_path) {
    cfg->is_unix_socket = 1;
    memcpy(cfg->unix_path, t.unix_path, namelen + 1);
    // Set before the words are read, so that NoGroupWritable on the line can still clear it.
    if (flags & PORTCFG_GROUP_WRITABLE_DEFAULT)
      cfg->group_writable = 1;
  }
  return cfg;
}

// Shared by all lines of one option. The two got_ marks outlive the single line so that
// port_parse_config can spot a "0" mixed with real ports.
struct parse_ctx_t {
  smartlist_t *out;  // may be null
  const char *portname;
  int type;
  const vek_addr_t *default_addr;
  unsigned flags;
  bool got_zero = false;
  bool got_nonzero = false;
};

// Reads the words of one line into CFG.
line_result apply_words(port_cfg_t *cfg, const char *rest,
                        const char *line, const parse_ctx_t &ctx) {
  string_list_ptr words(smartlist_new());
  smartlist_split_string(words.get(), rest, nullptr, SPLIT_DROP_EMPTY, 0);
  // Relay options and stream options have separate vocabularies: a line is read with one or the
  // other, so a stream word on a relay line is merely unrecognized. Relay words leave the stream
  // settings at their defaults and include no socket words, hence the false below.
  if (ctx.flags & PORTCFG_RELAY_WORDS) {
    line_result r = apply_relay_words(cfg, words.get(), ctx.portname, line);
    if (r != line_result::ok)
      return r;
    return check_port_consistency(cfg, ctx.type, false, ctx.portname)
               ? line_result::fail
               : line_result::ok;
  }
  stream_words_t st{ctx.portname, ctx.flags};
  for (int i = 0; i < smartlist_len(words.get()); ++i) {
    const char *w = static_cast<const char *>(smartlist_get(words.get(), i));
    if (apply_stream_word(cfg, w, &st) < 0)
      return line_result::fail;
  }
  return check_port_consistency(cfg, ctx.type, st.used_unix_words,
                                ctx.portname)
             ? line_result::fail
             : line_result::ok;
}

// One port line. 0 or -1.
int parse_port_line(const char *line, parse_ctx_t *ctx) {
  char *addrport_raw = nullptr;
  int is_unix = 0;
  const char *rest = nullptr;
  if (port_cfg_line_extract_addrport(line, &addrport_raw, &is_unix, &rest) <
      0) {
    log_warn(LD_CONFIG, "Invalid %sPort line with unparsable address",
             ctx->portname);
    return -1;
  }
  // Takes ownership of the text, which must live until make_port_record has copied the path that
  // target borrows from it.
  string_ptr addrport(addrport_raw);
  if (!*addrport) {
    log_warn(LD_CONFIG, "Invalid %sPort line with no address", ctx->portname);
    return -1;
  }
  port_target_t target;
  if (parse_port_target(addrport.get(), is_unix, ctx->portname, ctx->type,
                        ctx->default_addr, ctx->flags, &target) < 0)
    return -1;
  port_cfg_ptr cfg = make_port_record(target, ctx->type, ctx->flags);
  // On fail and skip the record is freed on return. A skipped line also sets neither got_ mark, so
  // it cannot clash with a "0" line.
  switch (apply_words(cfg.get(), rest, line, *ctx)) {
    case line_result::fail:
      return -1;
    case line_result::skip:
      return 0;
    case line_result::ok:
      break;
  }
  // Clients of a Unix socket have no address to tell them apart, so this bit is dropped even if
  // the line asked for it.
  if (cfg->is_unix_socket)
    cfg->isolation &= uint8_t(~ISO_CLIENTADDR);
  // Done after the words because it depends on the final isolation bits: NoIsolateSOCKSAuth turns
  // this preference on, even against an explicit NoPreferSOCKSNoAuth.
  if (!(cfg->isolation & ISO_SOCKSAUTH))
    cfg->entry_cfg.prefer_socks_no_auth = 1;
  (cfg->port ? ctx->got_nonzero : ctx->got_zero) = true;
  // The list takes over the record through release(). When lines are only being checked, or the
  // port is 0, the record stays with cfg and is freed here.
  if (ctx->out && cfg->port)
    smartlist_add(ctx->out, cfg.release());
  return 0;
}

port_cfg_t *port_at(const smartlist_t *sl, int i) {
  return static_cast<port_cfg_t *>(smartlist_get(sl, i));
}

constexpr const char control_exposed_warning[] =
    "You have a ControlPort set to accept connections from a non-local "
    "address.  This means that programs not running on your computer can "
    "reconfigure your Vek.  That's pretty bad, since the controller "
    "protocol isn't encrypted!  Maybe you should just listen on 127.0.0.1 "
    "and use a tool like stunnel or ssh to encrypt remote connections to "
    "your control port.";
constexpr const char control_dropped_warning[] =
    "You have a ControlPort set to accept unauthenticated connections from "
    "a non-local address.  This means that programs not running on your "
    "computer can reconfigure your Vek, without even having to guess a "
    "password.  That's so bad that I'm closing your ControlPort for you.  "
    "If you need to control your Vek remotely, try enabling authentication "
    "and using a tool like stunnel or ssh to encrypt remote access.";

// The type test matters because the caller's list may already hold records of other options. Unix
// sockets are left out, as they cannot be reached over the network.
bool is_exposed_tcp(const port_cfg_t *p, int type) {
  return p->type == type && !p->is_unix_socket &&
         !vek_addr_is_loopback(&p->addr);
}

// Without DROP the first exposed listener gives the warning and ends the search, leaving the list
// unchanged. With DROP every exposed one is removed, under a single warning.
void warn_nonlocal_controllers(smartlist_t *ports, bool drop) {
  bool warned = false;
  for (int i = 0; i < smartlist_len(ports);) {
    port_cfg_t *p = port_at(ports, i);
    if (!is_exposed_tcp(p, CONN_TYPE_CONTROL_LISTENER)) {
      ++i;
      continue;
    }
    if (!drop) {
      log_warn(LD_CONFIG, "%s", control_exposed_warning);
      return;
    }
    if (!warned)
      log_warn(LD_CONFIG, "%s", control_dropped_warning);
    warned = true;
    port_cfg_free_(p);
    // The index stays put, because another record may now occupy this slot; moving on would let
    // that one go unchecked.
    smartlist_del(ports, i);
  }
}

// Nothing is removed here, and each exposed port gets its own message: a notice for an internal
// address, a warning for a public one.
void warn_nonlocal_client_ports(const smartlist_t *ports,
                                const char *portname, int type) {
  for (int i = 0; i < smartlist_len(ports); ++i) {
    const port_cfg_t *p = port_at(ports, i);
    if (!is_exposed_tcp(p, type))
      continue;
    const char *where = fmt_addrport(&p->addr, uint16_t(p->port));
    if (vek_addr_is_internal(&p->addr, 1))
      log_notice(LD_CONFIG,
                 "You configured a non-loopback address '%s' for %sPort. "
                 "This allows everybody on your local network to use your "
                 "machine as a proxy. Make sure this is what you wanted.",
                 where, portname);
    else
      log_warn(LD_CONFIG,
               "You specified a public address '%s' for %sPort. Other "
               "people on the Internet might find your computer and use it "
               "as an open proxy. Please don't allow this unless you have a "
               "good reason.",
               where, portname);
  }
}

void warn_exposed_ports(smartlist_t *out, const char *portname, int type,
                        unsigned flags) {
  if (type == CONN_TYPE_EXT_OR_LISTENER)
    return;  // the relay module warns about its own listener
  if (type == CONN_TYPE_CONTROL_LISTENER)
    warn_nonlocal_controllers(out, flags & PORTCFG_DROP_EXPOSED_CONTROL);
  else
    warn_nonlocal_client_ports(out, portname, type);
}

// No lines: the default listener, when there is one.
void add_default_port(smartlist_t *out, int type, const char *defaultaddr,
                      const vek_addr_t *default_addr, int defaultport,
                      unsigned flags) {
  // An option without a default address, or with default port 0, simply has no listener.
  if (!out || !defaultaddr || !defaultport)
    return;
  port_target_t t;
  vek_addr_copy(&t.addr, default_addr);
  t.port = defaultport;
  // For path options the default "address" is itself a path; the port must still be nonzero, as
  // tested above, for the socket to be added.
  if (flags & PORTCFG_UNIX_PATHS) {
    vek_addr_make_unspec(&t.addr);
    t.unix_path = defaultaddr;
  }
  smartlist_add(out, make_port_record(t, type, flags).release());
}

}  // namespace

// Each line goes through parse_port_line, which splits it, finds the target, makes the record and
// applies the words. The checks that concern all lines together, on exposure and on a mixed "0",
// can only follow the loop.
int port_parse_config(smartlist_t *out, const config_line_t *ports,
                      const char *portname, int listener_type,
                      const char *defaultaddr, int defaultport,
                      unsigned flags) {
  vek_addr_t default_addr;
  // Stays unspecified when no default address is given. If DEFAULTADDR is a path, this value is
  // not used: the path branches set an unspecified address themselves.
  vek_addr_make_unspec(&default_addr);
  if (defaultaddr)
    vek_addr_parse(&default_addr, defaultaddr);
  // The default applies only when the option is absent: a single "SocksPort 0" line yields no
  // record and also keeps the default out. Default listeners return before the exposure check.
  if (!ports) {
    add_default_port(out, listener_type, defaultaddr, &default_addr,
                     defaultport, flags);
    return 0;
  }
  parse_ctx_t ctx{out, portname, listener_type, &default_addr, flags};
  for (; ports; ports = ports->next) {
    // The first bad line ends parsing, so later lines are not examined.
    if (parse_port_line(ports->value, &ctx) < 0)
      return -1;
  }
  if ((flags & PORTCFG_WARN_EXPOSED) && out)
    warn_exposed_ports(out, portname, listener_type, flags);
  // "SocksPort 0" beside "SocksPort 9050" is contradictory and fails, whatever the order of the
  // lines. The records are already in OUT by then, so the caller still has to free them.
  if (ctx.got_zero && ctx.got_nonzero) {
    log_warn(LD_CONFIG,
             "You specified a nonzero %sPort along with '%sPort 0' in the "
             "same configuration. Did you mean to disable %sPort or not?",
             portname, portname, portname);
    return -1;
  }
  return 0;
}
