// The kinds of directory information a directory server offers or a fetch
// asks for, as bits. Constants only; any thread.
#pragma once

enum dirinfo_type_t : unsigned {
  NO_DIRINFO = 0,
  V3_DIRINFO = 1u << 2,         // votes, consensuses, certificates
  BRIDGE_DIRINFO = 1u << 4,     // bridge descriptors
  EXTRAINFO_DIRINFO = 1u << 5,  // extra-info documents
  MICRODESC_DIRINFO = 1u << 6,  // microdescriptors
  ALL_DIRINFO = (1u << 7) - 1,  // what a fallback offers
};
