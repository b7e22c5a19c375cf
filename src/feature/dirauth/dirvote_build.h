// The authority's own vote document: one entry for every relay it would
// publish, with the microdescriptor digests for each range of consensus
// methods, written, signed with its v3 signing key and parsed back before
// anyone sees it. Main thread only.
#pragma once

#include <ctime>
#include <string>

struct authority_cert_t;
struct crypto_pk_t;
struct microdesc_t;
struct own_vote_t;
struct or_options_t;
struct routerinfo_t;
struct smartlist_t;
struct vote_microdesc_hash_t;

// The consensus methods this authority knows; AuthDirSupport048Clients
// stops at 35.
inline constexpr int kMinSupportedMethod = 32;
inline constexpr int kMaxSupportedMethod = 38;
inline constexpr int kMaxMethodFor048Clients = 35;
bool dirvote_method_supported(int method);
// Every method from LOW to HIGH that this authority supports, in decimal,
// joined by SEPARATOR.
std::string make_consensus_method_list(int low, int high,
                                       const char *separator);

// What this authority's vote for OPTIONS at NOW says, before it is
// written: a new object (free with own_vote_free) carrying CERT, or null
// (logged) when our address is unknown. KEY and CERT are required.
own_vote_t *dirserv_generate_networkstatus_vote_obj(
    const or_options_t *options, crypto_pk_t *key,
    const authority_cert_t *cert, time_t now);
void own_vote_free_(own_vote_t *vote);  // accepts nullptr
inline void own_vote_free(own_vote_t *&vote) {
  own_vote_free_(vote);
  vote = nullptr;
}
// The text of VOTE signed with KEY (both required), parsed back before it
// is returned; a new string, or null (logged).
char *format_networkstatus_vote(crypto_pk_t *key, own_vote_t *vote);

// The microdescriptor of RI under consensus METHOD (parsed back; a new
// record), or null when it cannot be made.
microdesc_t *dirvote_create_microdescriptor(const routerinfo_t *ri,
                                           int method);
// The "m" lines of RI (a new list, null for none); every microdescriptor
// named is appended to MICRODESCRIPTORS_OUT with its last-listed time NOW.
vote_microdesc_hash_t *dirvote_format_all_microdesc_vote_lines(
    const routerinfo_t *ri, time_t now, smartlist_t *microdescriptors_out);
