// Key pinning on authorities: each relay's RSA identity is bound to its
// Ed25519 identity once a descriptor has shown them together, and a later
// descriptor pairing either key with another partner is refused. The pins
// live in two maps (by RSA digest and by Ed25519 key, each entry in both)
// and in an append-only journal that is replayed at start-up. The module
// owns the entries and the journal descriptor. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of the checks.
inline constexpr int KEYPIN_FOUND = 0;      // the pair is pinned exactly
inline constexpr int KEYPIN_ADDED = 1;      // a new pin was stored
inline constexpr int KEYPIN_MISMATCH = -1;  // a key has another partner
inline constexpr int KEYPIN_NOT_FOUND = -2;  // neither key pinned (checks)

// One journal entry: 27 base64 characters of the RSA digest, a space, 43
// of the Ed25519 key; the line adds a newline.
inline constexpr size_t KEYPIN_JOURNAL_LINE_LEN = 27 + 1 + 43;

// Checks RSA_ID_DIGEST (20 bytes) with ED25519_ID_KEY (32 bytes) and pins
// the pair when neither key is pinned: KEYPIN_FOUND, KEYPIN_ADDED or
// KEYPIN_MISMATCH. With REPLACE_EXISTING_ENTRY a would-be mismatch stores
// the new pair instead (dropping the conflicting pins): KEYPIN_ADDED.
// A new pin is appended to the journal when it is open.
int keypin_check_and_add(const uint8_t *rsa_id_digest,
                         const uint8_t *ed25519_id_key,
                         int replace_existing_entry);
// As keypin_check_and_add without adding: KEYPIN_FOUND, KEYPIN_MISMATCH or
// KEYPIN_NOT_FOUND.
int keypin_check(const uint8_t *rsa_id_digest, const uint8_t *ed25519_id_key);
// For a descriptor without an Ed25519 key: KEYPIN_MISMATCH when
// RSA_ID_DIGEST is pinned to any key, else KEYPIN_NOT_FOUND.
int keypin_check_lone_rsa(const uint8_t *rsa_id_digest);

// Replays the journal at FNAME into the maps. A missing or empty file
// loads nothing. 0, or -1 with errno set when the file cannot be read.
int keypin_load_journal(const char *fname);
// Replays journal text DATA of SIZE bytes (the last line may lack its
// newline) and logs the counts. Always 0.
int keypin_load_journal_impl(const char *data, size_t size);
// Opens the journal at FNAME for appending (created 0600, synchronous
// writes) and writes the "@opened-at" line after a newline. 0, or -1 with
// errno set (nothing left open).
int keypin_open_journal(const char *fname);
// Closes the journal if it is open. 0.
int keypin_close_journal(void);
// Forgets every pin (a non-zero count of map discrepancies is a bug
// report).
void keypin_clear(void);
// The number of pins held, for tests.
int keypin_count(void);
