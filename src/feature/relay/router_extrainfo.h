// The relay's extra-info document: its signed text, with the transport
// lines and, when statistics are published, the bandwidth history, GeoIP
// digests and the statistics files of the data directory. Main thread
// only.
#pragma once

#include <ctime>

struct crypto_pk_t;
struct ed25519_keypair_t;
struct extrainfo_t;

// Writes and signs the document of EXTRAINFO (nickname, identity digest,
// publication time and, for the Ed25519 parts, its signing-key
// certificate) with IDENT_KEY and SIGNING_KEYPAIR (null: no Ed25519
// parts). Over 49744 bytes the last statistics blocks are left out one by
// one. The text, parsed back first, goes to *S_OUT (new) and the result
// is 0; -1 (logged) on failure. A document whose statistics break its
// parse-back turns statistics off for the rest of the process.
int extrainfo_dump_to_string(char **s_out, extrainfo_t *extrainfo,
                             crypto_pk_t *ident_key,
                             const ed25519_keypair_t *signing_keypair);

// Reads the statistics file FILENAME (under the data directory) into
// *OUT (new) when a line starts with TOKEN followed by a time within
// 25 hours before NOW to one hour after it: 1. 0 when the file is missing
// or empty, -1 otherwise (*OUT untouched).
int load_stats_file(const char *filename, const char *token, time_t now,
                    char **out);
