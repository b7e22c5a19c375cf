// What a managed proxy is told when it starts: the daemon's environment
// with the transport variables set, and the upstream proxy its transports
// must use.
#include <string>

#include "app/config/config.h"
#include "app/config/or_options_st.h"
#include "app/config/ports.h"
#include "app/config/statefile.h"
#include "core/or/conn_type.h"
#include "feature/client/managed_proxy.h"
#include "feature/client/transports.h"
#include "feature/relay/ext_orport.h"
#include "feature/relay/transport_config.h"
#include "lib/container/smartlist.h"
#include "lib/malloc/malloc.h"
#include "lib/net/address.h"
#include "lib/process/env.h"
#include "lib/smartlist_core/smartlist_foreach.h"

namespace {

// Sets NAME to VALUE in ENV, replacing an entry of that name.
void set_var(smartlist_t *env, const std::string &name,
             const std::string &value) {
  // The joined std::string dies at the end of this statement, so the list is given a heap copy,
  // and vek_free_ is passed along as the way to release a replaced entry.
  set_environment_variable_in_smartlist(
      env, vek_strdup((name + "=" + value).c_str()), vek_free_, 1);
}

// Takes a new string (may be null) into a std::string.
std::string take(char *s) {
  // Null becomes "", so callers test empty() and cannot tell a null source from an empty one. The
  // text is copied before the free; S must not be used after the call.
  std::string out = s ? s : "";
  vek_free(s);
  return out;
}

// "name-addr:port" for every transport name, joined by ",".
std::string server_bindaddrs(const managed_proxy_t *mp) {
  std::string out;
  for (const char *name : smartlist_items<const char>(
           mp->transports_to_launch)) {
    // The comma goes in front of each entry but the first, so transports a and b give
    // "a-addr:port,b-addr:port".
    if (!out.empty())
      out += ',';
    out += std::string(name) + "-" +
           take(get_stored_bindaddr_for_server_transport(name));
  }
  return out;
}

// "name:k=v" for every option of every name ("k=v" escaped), joined by
// ";"; empty when there is no option.
std::string server_transport_options(const managed_proxy_t *mp) {
  std::string out;
  for (const char *name : smartlist_items<const char>(
           mp->transports_to_launch)) {
    smartlist_t *options = pt_get_options_for_server_transport(name);
    if (!options)
      continue;
    for (const char *option : smartlist_items<const char>(options)) {
      // The test looks at the whole output, not at the current transport, so ";" also parts one
      // transport's last option from the next one's first: k=1 and j=2 of a, then k=3 of b, give
      // "a:k=1;a:j=2;b:k=3".
      if (!out.empty())
        out += ';';
      // Both separators and the backslash are named for escaping, so a ";" inside an option cannot
      // pass for the start of the next entry.
      out += std::string(name) + ":" +
             take(vek_escape_str_for_pt_args(option, ":;\\"));
    }
    smartlist_free_all(options);
  }
  return out;
}

// Called only for a server proxy. The bind addresses are set unconditionally, while the OR port,
// the options and the cookie file are set only when there is text for them.
void set_server_vars(smartlist_t *env, const managed_proxy_t *mp,
                     const or_options_t *options) {
  const std::string orport =
      take(get_first_listener_addrport_string(CONN_TYPE_OR_LISTENER));
  if (!orport.empty())
    set_var(env, "VEK_PT_ORPORT", orport);
  set_var(env, "VEK_PT_SERVER_BINDADDR", server_bindaddrs(mp));
  const std::string transport_options = server_transport_options(mp);
  if (!transport_options.empty())
    set_var(env, "VEK_PT_SERVER_TRANSPORT_OPTIONS", transport_options);
  if (options->ExtORPort_lines) {
    const std::string ext_or =
        take(get_first_listener_addrport_string(CONN_TYPE_EXT_OR_LISTENER));
    if (!ext_or.empty())
      set_var(env, "VEK_PT_EXTENDED_SERVER_PORT", ext_or);
    const std::string cookie = take(get_ext_or_auth_cookie_file_name(options));
    if (!cookie.empty())
      set_var(env, "VEK_PT_AUTH_COOKIE_FILE", cookie);
  } else {
    // The empty value is set on purpose instead of skipping the variable: it replaces whatever the
    // daemon itself inherited under this name, which the child would otherwise see.
    set_var(env, "VEK_PT_EXTENDED_SERVER_PORT", "");
  }
}

// The transport bind address of FAMILY_IDX (0 IPv4, 1 IPv6), or null.
const vek_addr_t *outbound_bind_address(const or_options_t *options,
                                        int family_idx) {
  // An address meant for transports wins over the general one, and each family is decided
  // separately: with a transport address for IPv4 only, IPv6 can still come from
  // OUTBOUND_ADDR_ANY.
  for (int purpose : {OUTBOUND_ADDR_PT, OUTBOUND_ADDR_ANY}) {
    const vek_addr_t *a = &options->OutboundBindAddress_[purpose][family_idx];
    if (!vek_addr_is_null(a))
      return a;
  }
  return nullptr;
}

}  // namespace

// At most one proxy is reported, the first set in the order SOCKS4, SOCKS5, HTTPS. The caller owns
// the returned string.
char *get_pt_proxy_uri(void) {
  const or_options_t *options = get_options();
  std::string uri;
  if (options->Socks4Proxy) {
    uri = std::string("socks4a://") +
          fmt_addrport(&options->Socks4ProxyAddr_, options->Socks4ProxyPort_);
  } else if (options->Socks5Proxy) {
    uri = "socks5://";
    if (options->Socks5ProxyUsername && options->Socks5ProxyPassword)
      uri += std::string(options->Socks5ProxyUsername) + ":" +
             options->Socks5ProxyPassword + "@";
    uri += fmt_addrport(&options->Socks5ProxyAddr_, options->Socks5ProxyPort_);
  } else if (options->HTTPSProxy) {
    // The authenticator is inserted exactly as configured, in front of the "@".
    uri = "http://";
    if (options->HTTPSProxyAuthenticator)
      uri += std::string(options->HTTPSProxyAuthenticator) + "@";
    uri += fmt_addrport(&options->HTTPSProxyAddr_, options->HTTPSProxyPort_);
  } else {
    return nullptr;
  }
  return vek_strdup(uri.c_str());
}

smartlist_t *create_managed_proxy_environment(const managed_proxy_t *mp) {
  const or_options_t *options = get_options();
  // The daemon's variables are the base, and each later value goes through set_var, so it replaces
  // an inherited one of the same name.
  smartlist_t *env = get_current_process_environment_variables();
  set_var(env, "VEK_PT_STATE_LOCATION",
          std::string(options->DataDirectory_ ? options->DataDirectory_ : ".") +
              "/pt_state/");
  set_var(env, "VEK_PT_MANAGED_TRANSPORT_VER", "1");
  char *names = smartlist_join_strings(mp->transports_to_launch, ",", 0,
                                       nullptr);
  set_var(env, mp->is_server ? "VEK_PT_SERVER_TRANSPORTS"
                             : "VEK_PT_CLIENT_TRANSPORTS",
          take(names));
  // The upstream proxy is passed to client proxies only; a server proxy gets its listener
  // variables instead.
  if (mp->is_server)
    set_server_vars(env, mp, options);
  else if (mp->outbound_proxy_uri)
    set_var(env, "VEK_PT_PROXY", mp->outbound_proxy_uri);
  set_var(env, "VEK_PT_EXIT_ON_STDIN_CLOSE", "1");
  if (const vek_addr_t *v4 = outbound_bind_address(options, 0))
    set_var(env, "VEK_PT_OUTBOUND_BIND_ADDRESS_V4", fmt_addr(v4));
  if (const vek_addr_t *v6 = outbound_bind_address(options, 1))
    set_var(env, "VEK_PT_OUTBOUND_BIND_ADDRESS_V6",
            std::string("[") + fmt_addr(v6) + "]");
  return env;
}
