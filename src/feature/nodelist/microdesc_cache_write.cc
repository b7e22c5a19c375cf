// Writing microdescriptor entries, and rewriting the cache file with the
// journal folded in.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "feature/nodelist/microdesc.h"
#include "feature/nodelist/microdesc_internal.h"
#include "lib/encoding/binascii.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fdio/fdio.h"
#include "lib/fs/files.h"
#include "lib/fs/mmap.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_core.h"
#include "lib/smartlist_core/smartlist_foreach.h"
#include "lib/string/printf.h"
#include "lib/string/util_string.h"

namespace {

// Without force, a journal smaller than this is never folded in.
constexpr size_t kMinJournalToRebuild = 16384;

// With no file mapped the size is 0, so a journal that reaches the minimum is always worth folding
// in.
size_t mapped_size(const microdesc_cache_t *cache) {
  return cache->cache_content ? cache->cache_content->size : 0;
}

// Example: a 60,000-byte file and a 20,000-byte journal are rewritten once more than 26,666 body
// bytes were dropped, or once the journal passes 30,000 bytes. Below the minimum journal size
// neither test counts.
bool worth_rebuilding(const microdesc_cache_t *cache) {
  const size_t file_size = mapped_size(cache);
  return cache->journal_len >= kMinJournalToRebuild &&
         (cache->bytes_dropped > (cache->journal_len + file_size) / 3 ||
          cache->journal_len > file_size / 2);
}

// Step 4 for one record: writes it at *OFF and moves *OFF on. False when
// the write failed (the record then has no body).
bool write_entry(int fd, microdesc_t *md, off_t *off) {
  size_t annotation_len = 0;
  const ssize_t size = dump_microdescriptor(fd, md, &annotation_len);
  if (size < 0) {
    // Part of the entry may already be in the file. Moving back to *OFF lets the next entry
    // overwrite it, and the final truncation removes it if none follows.
    microdesc_forget_body(md);
    vek_fd_setpos(fd, *off);
    return false;
  }
  // Holds because write_records() passes only records with a body; without one the dump returns 0.
  vek_assert(size_t(size) == annotation_len + md->bodylen);
  // Points at the body, past the annotation: with *OFF at 1000, a 33-byte annotation and a
  // 400-byte body, md->off is 1033 and the next entry starts at 1433.
  md->off = *off + off_t(annotation_len);
  *off += off_t(size);
  const off_t real = vek_fd_getpos(fd);
  // On disagreement the descriptor's real position wins, so the entries that follow get offsets
  // matching where they land.
  if (real != *off) {
    log_warn(LD_BUG, "Discontinuity in position in microdescriptor cache."
                     "By my count, I'm at %ld, but I should be at %ld",
             long(*off), long(real));
    if (real >= 0)
      *off = real;
  }
  // An owned body is released as soon as it is in the new file. From here until
  // point_into_mapping() runs, the record's body must not be read.
  if (md->saved_location != SAVED_IN_CACHE) {
    vek_free(md->body);
    md->saved_location = SAVED_IN_CACHE;
  }
  return true;
}

// Step 4: every record with a body and not no_save, in table order.
smartlist_t *write_records(microdesc_cache_t *cache, int fd) {
  smartlist_t *wrote = smartlist_new();
  off_t off = 0;
  for (microdesc_t **p = microdesc_map::start(&cache->map); p;
       p = microdesc_map::next(&cache->map, p)) {
    microdesc_t *md = *p;
    // Skipped records keep the body they own and stay usable in memory; they are just absent from
    // the file.
    if (!md->body || md->no_save)
      continue;
    if (write_entry(fd, md, &off))
      smartlist_add(wrote, md);
  }
  // A failed last write may have left part of an entry behind the end.
  if (ftruncate(fd, off) < 0)
    log_warn(LD_FS, "Couldn't trim the rebuilt microdescriptor cache: %s",
             strerror(errno));
  return wrote;
}

// Every record now claiming the new file loses its body (it is nowhere).
void forget_cache_bodies(microdesc_cache_t *cache) {
  for (microdesc_t **p = microdesc_map::start(&cache->map); p;
       p = microdesc_map::next(&cache->map, p)) {
    if ((*p)->saved_location == SAVED_IN_CACHE)
      microdesc_forget_body(*p);
  }
}

// Step 7 for one written record: its body now reads from the mapping.
void point_into_mapping(const vek_mmap_t *mm, microdesc_t *md) {
  vek_assert(md->saved_location == SAVED_IN_CACHE);
  // Relies on md->off being the body's offset in the new file, as write_entry() set it.
  md->body = const_cast<char *>(mm->data) + md->off;
  const size_t room = mm->size - size_t(md->off);
  // The prefix is 9 bytes long, so a shorter remainder cannot match. A mismatch means the offsets
  // are wrong for this file, and the process stops after logging up to 128 bytes of what was
  // found.
  if (room < 9 || fast_memcmpstart(md->body, room, "onion-key")) {
    log_err(LD_BUG,
            "After rebuilding microdesc cache, offsets seem wrong.  At "
            "offset %d, I expected to find a microdescriptor starting  "
            "with \"onion-key\".  Instead I got %s.",
            int(md->off),
            escaped(std::string(md->body, std::min<size_t>(room, 128))
                        .c_str()));
    vek_assert(fast_memcmpstart(md->body, room, "onion-key") == 0);
  }
}

// Step 5: the old mapping goes (bodies still in it were rewritten).
void unmap_old(microdesc_cache_t *cache) {
  if (cache->cache_content && vek_munmap_file(cache->cache_content) < 0)
    log_warn(LD_FS, "Failed to unmap old microdescriptor cache while "
                    "rebuilding");
  cache->cache_content = nullptr;
}

}  // namespace

void warn_if_nul_found(const char *buf, size_t len, int64_t offset,
                       const char *activity) {
  auto *nul = static_cast<const char *>(memchr(buf, 0, len));
  if (!nul)
    return;
  const size_t pos = size_t(nul - buf);
  vek_assert_nonfatal(!nul);
  log_warn(LD_BUG, "Found unexpected NUL while %s, offset %ldat position "
                   "%zu/%zu.", activity, long(offset), pos, len);
  // Shows up to 16 bytes before the NUL and at most 32 in all: for a NUL at 100 in a 110-byte
  // buffer, 26 bytes from 84 on; for one at 5, the window starts at 0.
  const size_t from = pos > 16 ? pos - 16 : 0;
  log_warn(LD_BUG, "      surrounding string: %s",
           hex_str(buf + from, std::min<size_t>(32, len - from)));
}

void microdesc_forget_body(microdesc_t *md) {
  // A mapped body belongs to the file mapping and must not be passed to vek_free().
  if (md->saved_location != SAVED_IN_CACHE)
    vek_free(md->body);
  md->off = 0;
  md->body = nullptr;
  md->bodylen = 0;
  md->saved_location = SAVED_NOWHERE;
  // Together with the null body this keeps the record out of later rewrites, while it remains in
  // the table.
  md->no_save = 1;
}

ssize_t dump_microdescriptor(int fd, microdesc_t *md,
                             size_t *annotation_len_out) {
  *annotation_len_out = 0;
  if (!md->body)
    return 0;
  size_t annotation_len = 0;
  // A last_listed of 0 means no known time, so no annotation is written. Otherwise the line takes
  // 33 bytes: 13 for "@last-listed ", 19 for the time and the newline.
  if (md->last_listed) {
    char iso[ISO_TIME_LEN + 1];
    format_iso_time(iso, md->last_listed);
    char *annotation = nullptr;
    vek_asprintf(&annotation, "@last-listed %s\n", iso);
    annotation_len = strlen(annotation);
    const ssize_t r = write_all_to_fd(fd, annotation, annotation_len);
    vek_free(annotation);
    if (r < 0) {
      log_warn(LD_DIR, "Couldn't write microdescriptor annotation: %s",
               strerror(errno));
      return -1;
    }
  }
  // Taken after the annotation, so the offset is the body's. This reads the descriptor's position,
  // which is why the journal is moved to its end on opening.
  md->off = vek_fd_getpos(fd);
  warn_if_nul_found(md->body, md->bodylen, int64_t(md->off),
                    "dumping a microdescriptor");
  const ssize_t written = write_all_to_fd(fd, md->body, md->bodylen);
  // A short write fails like an error. The annotation may already be in the file by then, and it
  // is up to the caller to deal with the remains.
  if (written != ssize_t(md->bodylen)) {
    log_warn(LD_DIR, "Couldn't dump microdescriptor (wrote %ld out of %lu): "
                     "%s",
             long(std::max<ssize_t>(written, 0)),
             static_cast<unsigned long>(md->bodylen), strerror(errno));
    return -1;
  }
  *annotation_len_out = annotation_len;
  return ssize_t(annotation_len + md->bodylen);
}

// Writes all records while the old mapping still supplies their bodies, then unmaps it, finishes
// the file, maps the new one and redirects the bodies. Changing that order would read unmapped
// memory or leave bodies pointing at the old file.
int microdesc_cache_rebuild(microdesc_cache_t *cache, int force) {
  if (!cache)
    cache = microdesc_cache_if_exists();
  if (!cache)
    return 0;
  // Cleaning first brings bytes_dropped up to date for the decision below and spares writing
  // records that are about to expire.
  microdesc_cache_clean(cache, 0, 0);
  if (!force && !worth_rebuilding(cache))
    return 0;
  log_info(LD_DIR, "Rebuilding the microdescriptor cache...");
  const size_t orig_size = mapped_size(cache) + cache->journal_len;
  open_file_t *file = nullptr;
  const int fd = start_writing_to_file(
      cache->cache_fname, O_WRONLY | O_CREAT | O_TRUNC, 0600, &file);
  if (fd < 0)
    return -1;
  smartlist_t *wrote = write_records(cache, fd);
  // Must follow write_records(), which reads from this mapping, and precede finishing the file,
  // since some platforms, Windows among them, refuse to replace a file that is still mapped.
  unmap_old(cache);
  if (finish_writing_to_file(file) < 0) {
    log_warn(LD_DIR, "Error rebuilding microdescriptor cache: %s",
             strerror(errno));
    // The old mapping is gone and owned bodies were freed on writing, so records marked
    // SAVED_IN_CACHE have nothing left to point to. The journal is not emptied on this path.
    forget_cache_bodies(cache);
    smartlist_free(wrote);
    return -1;
  }
  cache->cache_content = microdesc_map_new_cache_file(cache->cache_fname);
  // An empty file cannot be mapped, so a null mapping is an error only if something was written.
  // With nothing written the loop below has no records to redirect.
  if (!cache->cache_content && smartlist_len(wrote)) {
    log_err(LD_DIR, "Couldn't map file that we just wrote to %s!",
            cache->cache_fname);
    // The written bodies lived in the old mapping or were freed.
    forget_cache_bodies(cache);
    smartlist_free(wrote);
    return -1;
  }
  for (microdesc_t *md : smartlist_items<microdesc_t>(wrote))
    point_into_mapping(cache->cache_content, md);
  smartlist_free(wrote);
  // Emptied only once its entries are in the new file and mapped. If the process stops before
  // this, the next load meets them twice and merges them by digest.
  write_str_to_file(cache->journal_fname, "", 1);
  cache->journal_len = 0;
  cache->bytes_dropped = 0;
  const size_t new_size = mapped_size(cache);
  log_info(LD_DIR, "Done rebuilding microdesc cache. Saved %d bytes; %d "
                   "still used.",
           int(orig_size - new_size), int(new_size));
  return 0;
}
