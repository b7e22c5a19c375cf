// DirAuthority and FallbackDir lines: the directory authorities and
// fallback directory caches a client starts from, read from the options
// (DirAuthority, AlternateDirAuthority, AlternateBridgeAuthority,
// FallbackDir) or, when the options name none, from the compiled-in lines
// of default_dirservers.txt. The servers go to the node list's directory
// server lists (feature/nodelist/dirlist.h). Every problem of a line is a
// warning in LD_CONFIG and a -1 result. Main thread only.
#pragma once

#include "feature/nodelist/dirinfo_type.h"

struct dir_server_t;
struct or_options_t;

//   [nickname] [flags] IPV4:DIRPORT FINGERPRINT
// flags: orport=N weight=W v3ident=HEX ipv6=[ADDR]:PORT bridge no-v2
//        upload=URL download=URL vote=URL (hs, no-hs obsolete)
// Unless VALIDATE_ONLY, adds the authority when REQUIRED_TYPE is
// NO_DIRINFO or shares a kind with the line (its kinds are then masked by
// REQUIRED_TYPE); a line of other kinds is skipped. 0 or -1.
int parse_dir_authority_line(const char *line, dirinfo_type_t required_type,
                             int validate_only);
//   ADDRESS[:DIRPORT] orport=N id=HEX [ipv6=[ADDR]:PORT] [weight=W]
// Unless VALIDATE_ONLY, adds the fallback. 0 or -1.
int parse_dir_fallback_line(const char *line, int validate_only);
// One "upload=", "download=" or "vote=" flag ("http://ADDR:PORT[/]"):
// checked, and recorded on DS when DS is given. 0 or -1.
int parse_dirauth_dirport(dir_server_t *ds, const char *flag);

// Checks the four options of NEW_OPTIONS (OLD_OPTIONS may be null: a
// changed authority list is warned about). 0 or -1.
int validate_dir_servers(const or_options_t *new_options,
                         const or_options_t *old_options);
// Rebuilds the directory server lists when the options that make them
// changed (or none are known yet). 0 or -1.
int consider_adding_dir_servers(const or_options_t *options,
                                const or_options_t *old_options);
// The compiled-in authorities of the kinds in TYPE / the compiled-in
// fallbacks; a compiled-in line that fails is logged and skipped.
void add_default_trusted_dir_authorities(dirinfo_type_t type);
void add_default_fallback_dir_servers(void);

// Tests: use TEXT (lines in the configuration syntax, "DirAuthority ..."
// and "FallbackDir ...") instead of the compiled-in lines; null restores
// them. TEXT is borrowed and must outlive its use.
void set_default_dir_servers_text_for_testing(const char *text);
