/*
 * Turns the DirAuthority, FallbackDir and Alternate*Authority options into directory server
 * records. Validation runs the line parsers with validate_only set, which checks everything but
 * registers nothing. consider_adding_dir_servers later empties the server lists, adds the
 * compiled-in servers that the options do not replace, and runs the same parsers again to register
 * the configured ones. The compiled-in servers are also plain configuration text and pass through
 * the same two parsers. The only state kept here is the pointer that can replace that text.
 */
#include "app/config/config_dirauth_lines.h"

#include <cstring>
#include <memory>
#include <strings.h>
#include <vector>

#include "app/config/default_dirservers.h"
#include "app/config/or_options_st.h"
#include "feature/nodelist/dirlist.h"
#include "feature/nodelist/nickname.h"
#include "app/config/config_words.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/confline.h"
#include "lib/err/util_bug.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/malloc/owned_ptr.h"
#include "lib/net/address.h"
#include "lib/net/inaddr.h"
#include "lib/string/parse_int.h"
#include "lib/string/util_string.h"

namespace {

// Null selects the compiled-in text. The pointer is borrowed, so the text has to stay alive while
// it is set.
const char *default_text_override = nullptr;

// What a good v3ident flag grants, and what is asked of the compiled-in authorities when only the
// bridge authority is replaced.
constexpr dirinfo_type_t V3_KINDS =
    dirinfo_type_t(V3_DIRINFO | EXTRAINFO_DIRINFO | MICRODESC_DIRINFO);

// "weight=" values: 0 .. 2^64.
bool parse_weight(const char *value, double *weight_out) {
  int ok = 0;
  const double w = vek_parse_double(value, 0, 18446744073709551616.0, &ok,
                                    nullptr);
  // The output is written only on success, so a failed parse leaves the caller's value as it was.
  if (ok)
    *weight_out = w;
  return ok;
}

// "ipv6=" values: a bracketed IPv6 address with its port. Warns and
// returns -1 when bad; a second one is warned about and ignored.
int parse_ipv6_flag(const char *value, const char *linekind,
                    vek_addr_port_t *ipv6, bool *have_ipv6) {
  // The first address wins, and the second is not even parsed, so a malformed repeat does not fail
  // the line.
  if (*have_ipv6) {
    log_warn(LD_CONFIG, "Redundant ipv6 addr/port on %s line", linekind);
    return 0;
  }
  if (vek_addr_port_parse(LOG_WARN, value, &ipv6->addr, &ipv6->port, -1) <
          0 ||
      vek_addr_family(&ipv6->addr) != AF_INET6) {
    log_warn(LD_CONFIG, "Bad ipv6 addr/port %s on %s line", escaped(value),
             linekind);
    return -1;
  }
  *have_ipv6 = true;
  return 0;
}

// What the flags of a DirAuthority line say.
struct authority_flags_t {
  // Flags add bits to this. A line with neither "bridge" nor a good v3ident keeps NO_DIRINFO.
  dirinfo_type_t type = NO_DIRINFO;
  double weight = 1.0;
  uint16_t or_port = 0;
  char v3_digest[DIR_SERVER_DIGEST_LEN] = {};
  vek_addr_port_t ipv6{};
  bool have_ipv6 = false;
  // Kept as text because each is parsed twice: first without a server, as a check, and later to
  // attach it to the new server.
  std::vector<const char *> dirports;  // borrowed from the words
};

// Handles one flag and fails only for a bad ipv6 address. Any other problem is warned about and
// the line goes on, so an unknown flag does not cost the user the whole authority.
int parse_authority_flag(const char *flag, authority_flags_t *f) {
  const char *eq = strchr(flag, '=');
  // A flag without "=" gets an empty value, so the branches below never handle a null pointer.
  const char *value = eq ? eq + 1 : "";
  if (!strcasecmp(flag, "hs") || !strcasecmp(flag, "no-hs")) {
    log_warn(LD_CONFIG, "The DirAuthority options 'hs' and 'no-hs' are "
                        "obsolete; you don't need them any more.");
  } else if (!strcasecmp(flag, "bridge")) {
    f->type = dirinfo_type_t(f->type | BRIDGE_DIRINFO);
  } else if (!strcasecmp(flag, "no-v2")) {
    // Nothing: there are no v2 directories any more.
  } else if (!strcasecmpstart(flag, "orport=")) {
    int ok = 0;
    f->or_port = uint16_t(vek_parse_long(value, 10, 1, 65535, &ok, nullptr));
    if (!ok)
      log_warn(LD_CONFIG, "Invalid orport '%s' on DirAuthority line.", value);
  } else if (!strcmpstart(flag, "weight=")) {
    if (!parse_weight(value, &f->weight)) {
      log_warn(LD_CONFIG, "Invalid weight '%s' on DirAuthority line.", flag);
      f->weight = 1.0;
    }
  } else if (!strcasecmpstart(flag, "v3ident=")) {
    // The v3 kinds are granted only once the identity has decoded in full. With a bad one the
    // authority can still be added, but without those kinds from this flag.
    if (strlen(value) != 2 * DIR_SERVER_DIGEST_LEN ||
        base16_decode(f->v3_digest, DIR_SERVER_DIGEST_LEN, value,
                      strlen(value)) != DIR_SERVER_DIGEST_LEN) {
      log_warn(LD_CONFIG, "Bad v3 identity digest '%s' on DirAuthority line",
               value);
    } else {
      f->type = dirinfo_type_t(f->type | V3_KINDS);
    }
  } else if (!strcasecmpstart(flag, "ipv6=")) {
    return parse_ipv6_flag(value, "DirAuthority", &f->ipv6, &f->have_ipv6);
  } else if (!strcasecmpstart(flag, "upload=") ||
             !strcasecmpstart(flag, "download=") ||
             !strcasecmpstart(flag, "vote=")) {
    f->dirports.push_back(flag);
  } else {
    log_warn(LD_CONFIG, "Unrecognized flag '%s' on DirAuthority line", flag);
  }
  return 0;
}

// The IPv4 address and directory port of an authority. 0 or -1.
int parse_authority_address(const char *addrport, char **address_out,
                            uint16_t *dir_port_out) {
  if (vek_addr_port_split(LOG_WARN, addrport, address_out, dir_port_out) <
      0) {
    log_warn(LD_CONFIG, "Error parsing DirAuthority address '%s'.", addrport);
    return -1;
  }
  // Host names and IPv6 addresses stop here. An IPv6 address belongs in the ipv6 flag.
  if (!string_is_valid_ipv4_address(*address_out)) {
    log_warn(LD_CONFIG,
             "Error parsing DirAuthority address '%s' (invalid IPv4 address)",
             *address_out);
    return -1;
  }
  // A port of 0 stands for one that was not given, and an authority must have a directory port.
  if (!*dir_port_out) {
    log_warn(LD_CONFIG, "Missing port in DirAuthority address '%s'",
             addrport);
    return -1;
  }
  return 0;
}

// The fingerprint words from FIRST on, joined. 0 or -1.
int parse_authority_digest(const config_words_t &words, int first, char *digest) {
  std::string fp;
  // The fingerprint may be split into groups at any place, since only the joined length is
  // checked.
  for (int i = first; i < words.size(); ++i)
    fp += words[i];
  if (fp.size() != 2 * DIR_SERVER_DIGEST_LEN) {
    log_warn(LD_CONFIG, "Key digest '%s' for DirAuthority is wrong length %d.",
             fp.c_str(), int(fp.size()));
    return -1;
  }
  if (base16_decode(digest, DIR_SERVER_DIGEST_LEN, fp.data(), fp.size()) !=
      DIR_SERVER_DIGEST_LEN) {
    log_warn(LD_CONFIG, "Unable to decode DirAuthority key digest.");
    return -1;
  }
  return 0;
}

// Creates and adds the authority a parsed line describes. 0 or -1.
int add_authority(const char *nickname, const char *address,
                  uint16_t dir_port, const char *fp_first_word,
                  const char *digest, const authority_flags_t &f,
                  dirinfo_type_t type) {
  log_debug(LD_DIR, "Trusted %d dirserver at %s:%d (%s)", int(type), address,
            int(dir_port), fp_first_word);
  // TYPE is passed apart from the flags because the caller may have narrowed it to the kinds that
  // were asked for.
  dir_server_t *ds = trusted_dir_server_new(
      nickname, address, dir_port, f.or_port, f.have_ipv6 ? &f.ipv6 : nullptr,
      digest, f.v3_digest, type, f.weight);
  if (!ds)
    return -1;
  for (const char *flag : f.dirports) {
    if (BUG(parse_dirauth_dirport(ds, flag) < 0))
      break;  // checked before the server was made
  }
  // The server joins the lists last, after its directory ports have been attached.
  dir_server_add(ds);
  return 0;
}

const char *default_dir_servers(void) {
  return default_text_override ? default_text_override
                               : default_dir_servers_text();
}

// Calls ADD on the value of every compiled-in line keyed KEY.
template <typename Add>
void for_each_default_line(const char *key, Add add) {
  config_line_t *lines = nullptr;
  // If the text as a whole does not parse, ADD is not called at all.
  if (config_get_lines(default_dir_servers(), &lines, 0) < 0) {
    log_err(LD_BUG, "Couldn't parse the compiled-in directory server lines");
    return;
  }
  for (const config_line_t *l = lines; l; l = l->next) {
    // A failing line is logged as a bug, since the text is built in, and the loop carries on with
    // the next one. Configured lines are stricter: parse_all stops at the first failure.
    if (!strcasecmp(l->key, key) && add(l->value) < 0)
      log_err(LD_BUG, "Couldn't parse internal %s line %s", key, l->value);
  }
  // The values die here, so ADD must not keep a pointer to the string it was given.
  config_free_lines(lines);
}

// Parses every line of LINES with PARSE; the first failure gives -1.
template <typename Parse>
int parse_all(const config_line_t *lines, Parse parse) {
  // An empty list counts as success. When registering, the lines before a failing one have already
  // been added.
  for (; lines; lines = lines->next) {
    if (parse(lines->value) < 0)
      return -1;
  }
  return 0;
}

// These are the options that shape the server lists. One that is missing from this comparison
// could change without the lists being rebuilt.
bool dir_server_options_unchanged(const or_options_t *o,
                                  const or_options_t *old) {
  return config_lines_eq(o->DirAuthority, old->DirAuthority) &&
         config_lines_eq(o->FallbackDir, old->FallbackDir) &&
         o->UseDefaultFallbackDirs == old->UseDefaultFallbackDirs &&
         config_lines_eq(o->AlternateBridgeAuthority,
                         old->AlternateBridgeAuthority) &&
         config_lines_eq(o->AlternateDirAuthority, old->AlternateDirAuthority);
}

// Removing all lines does not count as a change, which suits its use: deciding whether to warn
// about lines that are present.
bool lines_changed(const config_line_t *lines, const config_line_t *old) {
  return lines && !config_lines_eq(lines, old);
}

// The compiled-in servers the options ask for, before the configured ones.
void add_default_dir_servers(const or_options_t *options) {
  // Configured authorities replace every default, the compiled-in fallbacks included.
  if (options->DirAuthority)
    return;
  const bool alt_dir = options->AlternateDirAuthority != nullptr;
  const bool alt_bridge = options->AlternateBridgeAuthority != nullptr;
  if (alt_dir && alt_bridge)
    return;
  // The configured directory authorities take the place of the v3 ones, so only the bridge
  // authority is still needed. The compiled-in fallbacks are left out as well.
  if (alt_dir) {
    add_default_trusted_dir_authorities(BRIDGE_DIRINFO);
    return;
  }
  // The user's own FallbackDir lines replace the compiled-in ones and are not mixed with them.
  if (!options->FallbackDir && options->UseDefaultFallbackDirs)
    add_default_fallback_dir_servers();
  // With only the bridge authority replaced, the v3 kinds alone are requested; with neither
  // replaced, the bridge kind is requested too.
  add_default_trusted_dir_authorities(
      alt_bridge ? V3_KINDS : dirinfo_type_t(V3_KINDS | BRIDGE_DIRINFO));
}

int parse_authority_lines(const or_options_t *o, int validate_only) {
  auto parse = [validate_only](const char *line) {
    // NO_DIRINFO turns the filter off, so configured lines keep all the kinds their flags give.
    return parse_dir_authority_line(line, NO_DIRINFO, validate_only);
  };
  if (parse_all(o->DirAuthority, parse) < 0 ||
      parse_all(o->AlternateBridgeAuthority, parse) < 0 ||
      parse_all(o->AlternateDirAuthority, parse) < 0)
    return -1;
  return parse_all(o->FallbackDir, [validate_only](const char *line) {
    return parse_dir_fallback_line(line, validate_only);
  });
}

}  // namespace

// Reads an optional nickname, then flags, then the IPv4 address with its port, then the
// fingerprint. A result of 0 does not prove that a server was added: it is also returned when only
// validating and when the line has none of the required kinds.
int parse_dir_authority_line(const char *line, dirinfo_type_t required_type,
                             int validate_only) {
  config_words_t words(line);
  if (words.size() == 0) {
    log_warn(LD_CONFIG, "No arguments on DirAuthority line.");
    return -1;
  }
  int i = 0;
  const char *nickname = nullptr;
  // Only the first word is tested, so a flag at the very start is read as the nickname if it is
  // legal as one.
  if (is_legal_nickname(words[0]))
    nickname = words[i++];
  authority_flags_t f;
  for (; i < words.size() && !(words[i][0] >= '0' && words[i][0] <= '9');
       ++i) {
    if (parse_authority_flag(words[i], &f) < 0)
      return -1;
  }
  // The address and at least one fingerprint word must remain, which also makes the later use of
  // word i + 1 valid.
  if (words.size() - i < 2) {
    log_warn(LD_CONFIG, "Too few arguments to DirAuthority line.");
    return -1;
  }
  char *address_raw = nullptr;
  uint16_t dir_port = 0;
  const int rv = parse_authority_address(words[i], &address_raw, &dir_port);
  // Wrapped before rv is looked at, so the string is also freed when the address was split but
  // then refused, for instance for a missing port.
  string_ptr address(address_raw);
  char digest[DIR_SERVER_DIGEST_LEN];
  if (rv < 0 || parse_authority_digest(words, i + 1, digest) < 0)
    return -1;
  // With a null server this only checks the flags, so a bad one is found during validation and
  // before any server exists.
  for (const char *flag : f.dirports) {
    if (parse_dirauth_dirport(nullptr, flag) < 0)
      return -1;
  }
  if (validate_only)
    return 0;
  // Not an error: when the compiled-in lines are read for one kind, those of other kinds are
  // passed over quietly.
  if (required_type != NO_DIRINFO && !(f.type & required_type))
    return 0;
  // A line with both v3 and bridge kinds, read for BRIDGE_DIRINFO, is registered as a bridge
  // authority only.
  const dirinfo_type_t type =
      required_type != NO_DIRINFO ? dirinfo_type_t(f.type & required_type)
                                  : f.type;
  return add_authority(nickname, address.get(), dir_port, words[i + 1], digest,
                       f, type);
}

int parse_dirauth_dirport(dir_server_t *ds, const char *flag) {
  vek_assert(flag);
  auth_dirport_usage_t usage;
  if (!strcasecmpstart(flag, "upload="))
    usage = AUTH_USAGE_UPLOAD;
  else if (!strcasecmpstart(flag, "download="))
    usage = AUTH_USAGE_DOWNLOAD;
  else if (!strcasecmpstart(flag, "vote="))
    usage = AUTH_USAGE_VOTING;
  else if (BUG(true))
    return -1;
  // The search cannot fail, because each prefix accepted above ends in "=".
  const char *url = strchr(flag, '=') + 1;
  if (strcmpstart(url, "http://")) {
    log_warn(LD_CONFIG, "Unsupported URL scheme in authority flag %s", flag);
    return -1;
  }
  url += strlen("http://");
  const char *slash = strchr(url, '/');
  if (slash && slash[1]) {
    log_warn(LD_CONFIG, "Unsupported URL prefix in authority flag %s", flag);
    return -1;
  }
  string_ptr addrport(
      vek_strndup(url, slash ? size_t(slash - url) : strlen(url)));
  vek_addr_port_t dirport;
  if (vek_addr_port_parse(LOG_WARN, addrport.get(), &dirport.addr,
                          &dirport.port, -1) < 0) {
    log_warn(LD_CONFIG, "Unable to parse address in authority flag %s", flag);
    return -1;
  }
  if (ds)
    trusted_dir_server_add_dirport(ds, usage, &dirport);
  return 0;
}

namespace {

// What the key=value items of a FallbackDir line say.
struct fallback_items_t {
  // Stays at -1 when the line has no orport item, which the check for a missing port relies on.
  int or_port = -1;
  double weight = 1.0;
  char id[DIR_SERVER_DIGEST_LEN] = {};
  vek_addr_port_t ipv6{};
  bool have_ipv6 = false;
};

// One key=value item. 0 or -1 (warned); unknown keys are ignored.
int parse_fallback_item(const char *item, fallback_items_t *f) {
  // The item must contain "=", which the caller has tested; otherwise this would add one to a null
  // pointer.
  const char *value = strchr(item, '=') + 1;
  if (!strcmpstart(item, "orport=")) {
    int ok = 0;
    f->or_port = int(vek_parse_long(value, 10, 1, 65535, &ok, nullptr));
    // Stricter than the authority flags: a bad orport or id fails the whole line, and only a bad
    // weight falls back to 1.0.
    if (!ok) {
      log_warn(LD_CONFIG, "Bad FallbackDir option %s", escaped(item));
      return -1;
    }
  } else if (!strcmpstart(item, "id=")) {
    if (strlen(value) != 2 * DIR_SERVER_DIGEST_LEN ||
        base16_decode(f->id, DIR_SERVER_DIGEST_LEN, value, strlen(value)) !=
            DIR_SERVER_DIGEST_LEN) {
      log_warn(LD_CONFIG, "Bad FallbackDir option %s", escaped(item));
      return -1;
    }
  } else if (!strcasecmpstart(item, "ipv6=")) {
    return parse_ipv6_flag(value, "FallbackDir", &f->ipv6, &f->have_ipv6);
  } else if (!strcmpstart(item, "weight=")) {
    if (!parse_weight(value, &f->weight)) {
      log_warn(LD_CONFIG, "Invalid weight '%s' on FallbackDir line.", item);
      f->weight = 1.0;
    }
  }
  return 0;
}

}  // namespace

int parse_dir_fallback_line(const char *line, int validate_only) {
  config_words_t words(line);
  fallback_items_t f;
  std::vector<const char *> positional;
  for (int i = 0; i < words.size(); ++i) {
    // A word without "=" is positional, so the address may stand before, between or after the
    // items. Exactly one such word is allowed.
    if (!strchr(words[i], '='))
      positional.push_back(words[i]);
    else if (parse_fallback_item(words[i], &f) < 0)
      return -1;
  }
  if (positional.size() != 1) {
    log_warn(LD_CONFIG, "Couldn't parse FallbackDir line %s", escaped(line));
    return -1;
  }
  // No separate flag records that an id was seen, so one still at its initial zeros counts as
  // missing.
  if (fast_mem_is_zero(f.id, DIR_SERVER_DIGEST_LEN)) {
    log_warn(LD_CONFIG, "Missing identity on FallbackDir line");
    return -1;
  }
  if (f.or_port <= 0) {
    log_warn(LD_CONFIG, "Missing orport on FallbackDir line");
    return -1;
  }
  char *address_raw = nullptr;
  uint16_t dir_port = 0;
  vek_addr_t addr;
  const int rv =
      vek_addr_port_split(LOG_INFO, positional[0], &address_raw, &dir_port);
  string_ptr address(address_raw);
  // The address is parsed only if the split worked. A directory port of 0 is let through here,
  // while an authority line refuses it.
  if (rv < 0 || vek_addr_parse(&addr, address.get()) < 0) {
    log_warn(LD_CONFIG, "Couldn't parse address:port %s on FallbackDir line",
             positional[0]);
    return -1;
  }
  if (validate_only)
    return 0;
  dir_server_t *ds = fallback_dir_server_new(
      &addr, dir_port, uint16_t(f.or_port), f.have_ipv6 ? &f.ipv6 : nullptr,
      f.id, f.weight);
  if (!ds) {
    log_warn(LD_CONFIG, "Couldn't create FallbackDir %s", escaped(line));
    return -1;
  }
  dir_server_add(ds);
  return 0;
}

int validate_dir_servers(const or_options_t *options,
                         const or_options_t *old_options) {
  // The adding step asserts that this mix is absent, so it has to be refused here first.
  if (options->DirAuthority && (options->AlternateDirAuthority ||
                                options->AlternateBridgeAuthority)) {
    log_warn(LD_CONFIG,
             "You cannot set both DirAuthority and Alternate*Authority.");
    return -1;
  }
  // There are no old options on the first load, and null then stands for an empty list.
  const config_line_t *old_auth =
      old_options ? old_options->DirAuthority : nullptr;
  const config_line_t *old_alt =
      old_options ? old_options->AlternateDirAuthority : nullptr;
  // Warns when such lines are new or differ from the old ones, so reloading the same configuration
  // does not repeat the message. It is advice only and does not fail validation.
  if ((options->DirAuthority &&
       (!old_options || lines_changed(options->DirAuthority, old_auth))) ||
      (options->AlternateDirAuthority &&
       (!old_options || lines_changed(options->AlternateDirAuthority,
                                      old_alt)))) {
    log_warn(LD_CONFIG,
             "You have used DirAuthority or AlternateDirAuthority to specify "
             "alternate directory authorities in your configuration. This is "
             "potentially dangerous: it can make you look different from all "
             "other Vek users, and hurt your anonymity. Even if you've "
             "specified the same authorities as Vek uses by default, the "
             "defaults could change in the future. Be sure you know what "
             "you're doing.");
  }
  return parse_authority_lines(options, 1);
}

int consider_adding_dir_servers(const or_options_t *options,
                                const or_options_t *old_options) {
  // The rebuild is skipped only when both lists already hold servers and none of the options
  // behind them changed. An empty list forces a rebuild even with equal options.
  if (smartlist_len(router_get_trusted_dir_servers()) && old_options &&
      smartlist_len(router_get_fallback_dir_servers()) &&
      dir_server_options_unchanged(options, old_options))
    return 0;
  vek_assert(!(options->DirAuthority && (options->AlternateDirAuthority ||
                                         options->AlternateBridgeAuthority)));
  // The steps below only add servers, so without this a reload would keep the old ones.
  clear_dir_servers();
  add_default_dir_servers(options);
  return parse_authority_lines(options, 0);
}

// Lines that do not offer any of the kinds in TYPE give 0, so they are skipped without being
// logged as bugs.
void add_default_trusted_dir_authorities(dirinfo_type_t type) {
  for_each_default_line("DirAuthority", [type](const char *value) {
    return parse_dir_authority_line(value, type, 0);
  });
}

void add_default_fallback_dir_servers(void) {
  for_each_default_line("FallbackDir", [](const char *value) {
    return parse_dir_fallback_line(value, 0);
  });
}

// Keeps the pointer without copying the text; null brings the compiled-in text back. Servers
// already registered stay until the lists are next rebuilt.
void set_default_dir_servers_text_for_testing(const char *text) {
  default_text_override = text;
}
