// The two stores of the router list in the cache directory: for router
// descriptors "cached-descriptors" and its journal "cached-descriptors.new",
// for extra-info documents "cached-extrainfo" and "cached-extrainfo.new".
// Each file is a plain concatenation of entries: a document's annotation
// lines ("@...") followed by its signed text exactly as received. The
// store holds every kept document sorted by publication time and is
// mapped read-only, so that a stored document keeps no text of its own;
// the journal holds what was accepted since, in order. A stored document
// finds its entry by saved_location and saved_offset. Main thread only.
#pragma once

#include <cstddef>

struct desc_store_t;
struct signed_descriptor_t;

// router_rebuild_store flags.
inline constexpr int RRS_FORCE = 1;       // rebuild whatever the sizes
inline constexpr int RRS_DONT_REMOVE_OLD = 2;  // no ageing pass first

// SD's text without its annotations, SIGNED_DESCRIPTOR_LEN bytes, or with
// them (ANNOTATIONS_LEN more). Not NUL-terminated when mapped. A text
// that cannot be read (its store is not mapped, or it does not begin with
// "router " or "extra-info ") ends the process with status 1.
const char *signed_descriptor_get_body(const signed_descriptor_t *sd);
const char *signed_descriptor_get_annotations(const signed_descriptor_t *sd);
const char *signed_descriptor_get_body_impl(const signed_descriptor_t *sd,
                                            int with_annotations);
// Appends SD (annotations and text) to the journal of STORE, unless it is
// not to be cached. 0, or -1 (logged; SD unchanged).
int signed_desc_append_to_journal(signed_descriptor_t *sd,
                                  desc_store_t *store);
// Rewrites STORE from the documents of the router list when FLAGS has
// RRS_FORCE or the journal or dropped bytes have grown enough. 0, or -1
// when the new store could not be written or put in place (logged).
int router_rebuild_store(int flags, desc_store_t *store);
// Whether STORE has grown enough to be rewritten.
bool router_should_rebuild_store(const desc_store_t *store);
// Loads one store and its journal, folding a non-empty journal into the
// store at once. 0 or -1.
int router_reload_router_store(desc_store_t *store);
