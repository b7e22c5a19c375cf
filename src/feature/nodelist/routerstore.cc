// Reading a stored document's text and appending documents to a journal.
#include "feature/nodelist/routerstore.h"

#include <fcntl.h>

#include <cstdlib>
#include <cstring>

#include "app/config/datadir.h"
#include "feature/nodelist/desc_store_st.h"
#include "feature/nodelist/routerlist.h"
#include "feature/nodelist/routerlist_internal.h"
#include "feature/nodelist/routerlist_st.h"
#include "feature/nodelist/signed_descriptor_st.h"
#include "lib/err/util_bug.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"

namespace {

// Finds the text of a stored document and appends documents to a store's journal. A document saved
// in the cache is read from its store's mapping while a router list exists; any other is read from
// its own body. Both places hold the annotations first and the signed text after them. Appending
// reads the text the same way, then records in the document where its new entry begins. A cached
// document whose store is not mapped, or a text that starts with the wrong word, ends the process
// with status 1.
[[noreturn]] void exit_other_process(void) { exit(1); }  // NOLINT

// The caller must have checked that a router list exists, since it is used here without a test.
// The document's kind selects which of the two mappings its offset refers to.
const char *body_in_mapping(const signed_descriptor_t *sd, size_t len) {
  routerlist_t *rl = routerlist_if_exists();
  const desc_store_t *store =
      sd->is_extrainfo ? &rl->extrainfo_store : &rl->desc_store;
  if (!store->mmap) {
    log_err(LD_DIR,
            "We couldn't read a descriptor that is supposedly mmaped in "
            "our cache.  Is another process running in our data "
            "directory?  Exiting.");
    exit_other_process();
  }
  // Checked before the cast below, which would turn a negative offset into a huge size.
  vek_assert(sd->saved_offset >= 0);
  vek_assert(size_t(sd->saved_offset) + len <= store->mmap->size);
  return store->mmap->data + sd->saved_offset;
}

// The length is compared first because a mapped text has no closing NUL to stop at.
bool begins_with(const char *text, size_t len, const char *word) {
  const size_t n = strlen(word);
  return len >= n && !memcmp(text, word, n);
}

}  // namespace

const char *signed_descriptor_get_body_impl(const signed_descriptor_t *sd,
                                            int with_annotations) {
  size_t len = sd->signed_descriptor_len;
  if (with_annotations)
    len += sd->annotations_len;
  vek_assert(len > 32);
  const char *text;
  if (sd->saved_location == SAVED_IN_CACHE && routerlist_if_exists())
    text = body_in_mapping(sd, len);
  else
    text = sd->signed_descriptor_body;
  vek_assert(text);
  if (!with_annotations) {
    // The saved position is that of the annotations, so they are stepped over: with an entry at
    // offset 1000 and 40 bytes of annotations, the signed text starts at 1040.
    text += sd->annotations_len;
    if (!begins_with(text, len, "router ") &&
        !begins_with(text, len, "extra-info ")) {
      // At most 64 bytes are logged, escaped, since the text may be anything and is not
      // NUL-terminated.
      char *esc = esc_for_log_len(text, len < 64 ? len : 64);
      log_err(LD_DIR,
              "descriptor at %p begins with unexpected string %s.  Is "
              "another process running in our data directory?  Exiting.",
              static_cast<const void *>(sd), esc);
      vek_free(esc);
      exit_other_process();
    }
  }
  return text;
}

const char *signed_descriptor_get_body(const signed_descriptor_t *sd) {
  return signed_descriptor_get_body_impl(sd, 0);
}

const char *signed_descriptor_get_annotations(const signed_descriptor_t *sd) {
  return signed_descriptor_get_body_impl(sd, 1);
}

int signed_desc_append_to_journal(signed_descriptor_t *sd,
                                  desc_store_t *store) {
  // A document the controller asked us not to cache stays out of the
  // journal too, or the next start-up would load it from there.
  if (sd->do_not_cache)
    return 0;
  const char *text = signed_descriptor_get_annotations(sd);
  const size_t len = sd->signed_descriptor_len + sd->annotations_len;
  char *fname = get_cachedir_fname_suffix(store->fname_base, ".new");
  open_file_t *file = nullptr;
  const int fd = start_writing_to_file(
      fname, O_APPEND | O_CREAT | O_WRONLY, 0600, &file);
  vek_free(fname);
  // A short write counts as a failure, just like an error.
  bool ok = fd >= 0 && write_all_to_fd(fd, text, len) == ssize_t(len);
  // An opened file is either finished or aborted, never both; if opening failed there is nothing
  // to close.
  if (fd >= 0) {
    if (ok)
      ok = finish_writing_to_file(file) == 0;
    else
      abort_writing_to_file(file);
  }
  if (!ok) {
    log_warn(LD_FS, "Unable to store router descriptor");
    return -1;
  }
  // The document is changed only after the write has succeeded, so a failure leaves it readable
  // where it was. Its offset is the journal length before this entry: with 5000 bytes there and an
  // entry of 1200, the offset is 5000 and the new length 6200.
  sd->saved_location = SAVED_IN_JOURNAL;
  sd->saved_offset = off_t(store->journal_len);
  store->journal_len += len;
  return 0;
}
