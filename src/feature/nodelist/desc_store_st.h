// One store of signed documents in the cache directory: the store file
// (all kept documents, sorted by publication time, mapped read-only) and
// its journal (documents accepted since the store was last written, in
// acceptance order). The router list owns its two stores; routerstore.h
// reads, appends and rebuilds them. Main thread only.
#pragma once

#include <cstddef>

struct vek_mmap_t;

enum desc_store_type_t {
  ROUTER_STORE = 0,     // router descriptors
  EXTRAINFO_STORE = 1,  // extra-info documents
};

struct desc_store_t {
  const char *fname_base;   // "cached-descriptors" or "cached-extrainfo"
  const char *description;  // for log lines
  vek_mmap_t *mmap;         // owned mapping of the store file, or NULL
  desc_store_type_t type;
  size_t store_len;      // bytes in the store when last mapped or written
  size_t journal_len;    // bytes in the journal
  size_t bytes_dropped;  // documents dropped since the store was written
};
