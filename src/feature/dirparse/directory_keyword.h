// The keyword identifiers of every directory document: one enumeration
// shared by all token tables, so one counting array serves every
// tokenization. Each document parser adds the identifiers of its own
// keywords; nothing depends on the total. The fixed members: K_OPT (also
// every unknown keyword), the three consecutive annotation identifiers
// ending in the unknown annotation, the error and end-of-input markers, and
// NIL_, which closes the enumeration and every token table.
#pragma once

enum directory_keyword {
  // Exit-policy lines of router descriptors (also single policy entries).
  K_ACCEPT = 0,
  K_ACCEPT6,
  K_REJECT,
  K_REJECT6,
  // Authority key certificates (also the embedded certificate of a vote).
  K_DIR_KEY_CERTIFICATE_VERSION,
  K_DIR_IDENTITY_KEY,
  K_DIR_KEY_PUBLISHED,
  K_DIR_KEY_EXPIRES,
  K_DIR_SIGNING_KEY,
  K_DIR_KEY_CROSSCERT,
  K_DIR_KEY_CERTIFICATION,
  K_DIR_ADDRESS,
  K_FINGERPRINT,
  // Votes, consensuses and detached signatures: the header.
  K_NETWORK_STATUS_VERSION,
  K_VOTE_STATUS,
  K_PUBLISHED,
  K_VALID_AFTER,
  K_FRESH_UNTIL,
  K_VALID_UNTIL,
  K_VOTING_DELAY,
  K_KNOWN_FLAGS,
  K_PARAMS,
  K_SIGNING_CERT_ED,
  K_SR_FLAG,
  K_COMMIT,
  K_PREVIOUS_SRV,
  K_CURRENT_SRV,
  K_PACKAGE,
  K_RECOMMENDED_CLIENT_PROTOCOLS,
  K_RECOMMENDED_RELAY_PROTOCOLS,
  K_REQUIRED_CLIENT_PROTOCOLS,
  K_REQUIRED_RELAY_PROTOCOLS,
  K_CONTACT,
  K_DIR_SOURCE,
  K_LEGACY_DIR_KEY,
  K_CLIENT_VERSIONS,
  K_SERVER_VERSIONS,
  K_CONSENSUS_METHOD,
  K_CONSENSUS_METHODS,
  K_VOTE_DIGEST,
  // ... their entries.
  K_P,
  K_R,
  K_A,
  K_S,
  K_V,
  K_W,
  K_M,
  K_ID,
  K_PROTO,
  // ... their footer and signatures, and detached signatures.
  K_DIRECTORY_FOOTER,
  K_BW_WEIGHTS,
  K_DIRECTORY_SIGNATURE,
  K_CONSENSUS_DIGEST,
  K_ADDITIONAL_DIGEST,
  K_ADDITIONAL_SIGNATURE,
  // Router descriptors ("published", "fingerprint", "contact" and "proto"
  // share the identifiers above).
  K_ROUTER,
  K_IPV6_POLICY,
  K_SIGNING_KEY,
  K_ONION_KEY,
  K_ONION_KEY_NTOR,
  K_ROUTER_SIGNATURE,
  K_UPTIME,
  K_HIBERNATING,
  K_PLATFORM,
  K_READ_HISTORY,
  K_WRITE_HISTORY,
  K_EXTRA_INFO_DIGEST,
  K_HIDDEN_SERVICE_DIR,
  K_IDENTITY_ED25519,
  K_MASTER_KEY_ED25519,
  K_ROUTER_SIG_ED25519,
  K_ONION_KEY_CROSSCERT,
  K_NTOR_ONION_KEY_CROSSCERT,
  K_ALLOW_SINGLE_HOP_EXITS,
  K_FAMILY,
  K_FAMILY_CERT,
  K_CACHES_EXTRA_INFO,
  K_OR_ADDRESS,
  K_BANDWIDTH,
  K_TUNNELLED_DIR_SERVER,
  // Extra-info documents: the first line and the statistics lines, which
  // are only counted.
  K_EXTRA_INFO,
  K_DIRREQ_STATS_END,
  K_DIRREQ_V2_IPS,
  K_DIRREQ_V3_IPS,
  K_DIRREQ_V2_REQS,
  K_DIRREQ_V3_REQS,
  K_DIRREQ_V2_SHARE,
  K_DIRREQ_V3_SHARE,
  K_DIRREQ_V2_RESP,
  K_DIRREQ_V3_RESP,
  K_DIRREQ_V2_DIRECT_DL,
  K_DIRREQ_V3_DIRECT_DL,
  K_DIRREQ_V2_TUNNELED_DL,
  K_DIRREQ_V3_TUNNELED_DL,
  K_ENTRY_STATS_END,
  K_ENTRY_IPS,
  K_CELL_STATS_END,
  K_CELL_PROCESSED_CELLS,
  K_CELL_QUEUED_CELLS,
  K_CELL_TIME_IN_QUEUE,
  K_CELL_CIRCUITS_PER_DECILE,
  K_EXIT_STATS_END,
  K_EXIT_WRITTEN,
  K_EXIT_READ,
  K_EXIT_OPENED,
  // Microdescriptors ("onion-key", "ntor-onion-key" and "family" are
  // shared with router descriptors above).
  K_FAMILY_IDS,
  K_P6,
  // Onion-service descriptors: the outer document, the superencrypted
  // layer, the encrypted layer and its intro-point sections.
  K_HS_DESCRIPTOR,
  K_HS_DESC_LIFETIME,
  K_HS_DESC_SIGNING_CERT,
  K_HS_REVISION_COUNTER,
  K_HS_SUPERENCRYPTED,
  K_HS_SIGNATURE,
  K_HS_DESC_AUTH_TYPE,
  K_HS_DESC_AUTH_EPH_KEY,
  K_HS_AUTH_CLIENT,
  K_HS_ENCRYPTED,
  K_HS_CREATE2_FORMATS,
  K_HS_INTRO_AUTH_REQUIRED,
  K_HS_SINGLE_ONION_SERVICE,
  K_HS_FLOW_CONTROL,
  K_HS_POW_PARAMS,
  K_HS_INTRODUCTION_POINT,
  K_HS_IP_ONION_KEY,
  K_HS_IP_AUTH_KEY,
  K_HS_IP_ENC_KEY,
  K_HS_IP_ENC_KEY_CERT,
  K_HS_IP_LEGACY_KEY,
  K_HS_IP_LEGACY_KEY_CERT,
  // "opt", and every unknown keyword not starting with "@".
  K_OPT,
  // Annotations: keep these three consecutive, the unknown one last.
  A_PURPOSE,
  A_LAST_LISTED,
  A_UNKNOWN_,
  // A token that holds a syntax error instead of an item.
  ERR_,
  // The end of the input.
  EOF_,
  // The count of identifiers; the keyword identifier of closing rows.
  NIL_
};

inline constexpr int MIN_ANNOTATION = A_PURPOSE;
inline constexpr int MAX_ANNOTATION = A_UNKNOWN_;

inline bool directory_keyword_is_annotation(int tp) {
  return tp >= MIN_ANNOTATION && tp <= MAX_ANNOTATION;
}
