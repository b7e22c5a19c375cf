// The manager's jobs: compressing a new consensus and diffing an older one
// against the newest. The work step runs on a worker and touches only its
// job; the reply step stores the results on the main thread.
#include <cstring>
#include <memory>
#include <string>

#include "feature/dircache/consdiffmgr_internal.h"
#include "feature/dircommon/consdiff.h"
#include "feature/nodelist/networkstatus.h"
#include "lib/encoding/confline.h"
#include "lib/err/log_levels.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/thread/threads.h"

namespace {

// Turns consensus texts into stored objects through jobs with a work step and a reply step. For a
// new consensus the work step hashes, labels and compresses the text; for a diff it uncompresses
// two stored consensuses, compares them and compresses the result. Both leave their results in the
// job's output array, where an empty slot means failure, so the work step replies in every case.
// The reply step stores the filled slots and passes the handles on, to the latest-consensus record
// or to the diff table. It also frees the job.
struct vek_free_deleter {
  void operator()(void *p) const { vek_free_(p); }
};
using owned_bytes_t = std::unique_ptr<char, vek_free_deleter>;

// One object to store: its labels and body.
struct cdm_output_t {
  config_line_t *labels = nullptr;  // owned
  // Stays null when compressing or hashing failed, which is how store_multiple knows to skip this
  // output.
  owned_bytes_t body;
  size_t bodylen = 0;
  cdm_output_t() = default;
  // A copy would free the same labels twice.
  cdm_output_t(const cdm_output_t &) = delete;
  cdm_output_t &operator=(const cdm_output_t &) = delete;
  ~cdm_output_t() { config_free_lines(labels); }
};

std::string digest_hex_of(const char *data, size_t len) {
  consdiff_digest_t digest;
  if (consdiff_text_digest(&digest, data, len) < 0)
    return {};
  // The hex text lives in a temporary, so it is copied into the string before that goes away. An
  // empty string stands for a failed hash.
  return consdiff_digest_hex(digest).data();
}

// OUT gets BODY with a copy of LABELS headed by its "sha3-digest" and,
// unless METHOD is none, its "compression". False when hashing fails.
bool fill_output(cdm_output_t *out, owned_bytes_t body, size_t bodylen,
                 const config_line_t *labels, compress_method_t method) {
  // The digest is taken over the body as it will be stored, after compression, so it differs from
  // one method to the next. On failure the body is freed with the parameter.
  const std::string hex = digest_hex_of(body.get(), bodylen);
  if (hex.empty())
    return false;
  // Each output frees its own labels, so it needs its own copy of the shared list.
  out->labels = config_lines_dup(labels);
  config_line_prepend(&out->labels, LABEL_SHA3_DIGEST, hex.c_str());
  if (method != NO_METHOD)
    config_line_prepend(&out->labels, LABEL_COMPRESSION_TYPE,
                        compression_method_get_name(method));
  out->body = std::move(body);
  out->bodylen = bodylen;
  return true;
}

// Compresses TEXT with METHOD into OUT (none: a copy).
void compress_into(cdm_output_t *out, const char *text, size_t len,
                   const config_line_t *labels, compress_method_t method) {
  char *body = nullptr;
  size_t bodylen = 0;
  if (method == NO_METHOD) {
    // The text is shared by all methods, while an output owns its body, hence the copy.
    body = static_cast<char *>(vek_memdup(text, len));
    bodylen = len;
  } else if (vek_compress(&body, &bodylen, text, len, method) < 0) {
    return;
  }
  // The result can be ignored: if hashing fails, the output stays empty and is skipped when
  // storing.
  fill_output(out, owned_bytes_t(body), bodylen, labels, method);
}

// Stores N OUTPUTS made with METHODS; HANDLES_OUT[i] gets a handle to each
// stored one. CDM_DIFF_PRESENT when any was stored.
cdm_diff_status_t store_multiple(int n, const compress_method_t *methods,
                                 cdm_output_t *outputs,
                                 const char *description,
                                 consensus_cache_entry_handle_t **handles_out) {
  consensus_cache_t *cache = cdm_cache_get();
  // A failure to make room does not stop the work. The adds are still tried, and each one that
  // fails is handled below.
  consdiffmgr_ensure_space_for_files(n);
  cdm_diff_status_t status = CDM_DIFF_ERROR;
  for (int i = 0; i < n; ++i) {
    // Set before any skip, because the callers read all n handles afterwards.
    handles_out[i] = nullptr;
    cdm_output_t &out = outputs[i];
    if (!out.body || !out.bodylen || !out.labels)
      continue;
    const char *method_name = compression_method_get_name(methods[i]);
    log_info(LD_DIRSERV, "Adding %s, compressed with %s", description,
             method_name);
    consensus_cache_entry_t *ent = consensus_cache_add(
        cache, out.labels, reinterpret_cast<const uint8_t *>(out.body.get()),
        out.bodylen);
    if (!ent) {
      static ratelim_t store_limit = ratelim_init(300);
      log_fn_ratelim(&store_limit, LOG_WARN, LD_FS,
                     "Unable to store object %s compressed with %s.",
                     description, method_name);
      continue;
    }
    // One stored form is enough for this status. Which methods failed can be seen from the null
    // handles.
    status = CDM_DIFF_PRESENT;
    // The handle is made while the reference from consensus_cache_add is still held; that
    // reference is then dropped. A handle may later lead to nothing, so its users must check what
    // it returns.
    handles_out[i] = consensus_cache_entry_handle_new(ent);
    consensus_cache_entry_decref(ent);
  }
  return status;
}

// ---- compressing a consensus ----

struct consensus_compress_job_t : cdm_job_t {
  // A copy, so the caller's buffer need not outlive the call while the job waits.
  std::string text;
  int flavor = 0;
  config_line_t *labels = nullptr;  // owned
  cdm_output_t out[n_consensus_compression_methods];
  ~consensus_compress_job_t() override { config_free_lines(labels); }
};

workqueue_reply_t consensus_compress_worker_threadfn(void *, void *arg) {
  auto *job = cdm_job_of<consensus_compress_job_t>(arg);
  const char *text = job->text.data();
  const size_t len = job->text.size();
  consdiff_digest_t as_signed;
  const std::string uncompressed = digest_hex_of(text, len);
  // Without both digests no output is filled. The reply still has to run, since it frees the job.
  if (uncompressed.empty() || consdiff_base_digest(&as_signed, text, len) < 0)
    return WQ_RPL_REPLY;
  // These labels are common to all compressed copies. As each is prepended, a stored copy lists
  // compression, sha3-digest, document-type, flavour, the as-signed and the uncompressed digest,
  // then the caller's labels.
  config_line_prepend(&job->labels, LABEL_SHA3_DIGEST_UNCOMPRESSED,
                      uncompressed.c_str());
  config_line_prepend(&job->labels, LABEL_SHA3_DIGEST_AS_SIGNED,
                      consdiff_digest_hex(as_signed).data());
  config_line_prepend(&job->labels, LABEL_FLAVOR,
                      networkstatus_get_flavor_name(
                          consensus_flavor_t(job->flavor)));
  config_line_prepend(&job->labels, LABEL_DOCTYPE, DOCTYPE_CONSENSUS);
  for (int i = 0; i < n_consensus_compression_methods; ++i)
    compress_into(&job->out[i], text, len, job->labels,
                  compress_consensus_with[i]);
  return WQ_RPL_REPLY;
}

void consensus_compress_worker_replyfn(void *arg) {
  // Takes ownership at once, so the job is freed when the function ends.
  std::unique_ptr<consensus_compress_job_t> job(
      cdm_job_of<consensus_compress_job_t>(arg));
  cdm_job_replied(job.get());
  consensus_cache_entry_handle_t *handles[n_consensus_compression_methods];
  store_multiple(n_consensus_compression_methods, compress_consensus_with,
                 job->out, "consensus", handles);
  // Set even when nothing could be stored, so a rescan follows in either case.
  cdm_mark_dirty();
  vek_assert(job->flavor >= 0 && job->flavor < N_CONSENSUS_FLAVORS);
  // The handles are given away here. A method that failed has a null handle and is passed over, so
  // no call replaces its earlier latest consensus.
  for (int i = 0; i < n_consensus_compression_methods; ++i)
    if (handles[i])
      cdm_set_latest_consensus(job->flavor, compress_consensus_with[i],
                               handles[i]);
}

// ---- diffing a consensus ----

struct consensus_diff_job_t : cdm_job_t {
  // Both entries are held by reference for as long as the job exists, because the body pointers
  // below refer to their data and are not owned.
  consensus_cache_entry_t *diff_from = nullptr;  // referenced
  consensus_cache_entry_t *diff_to = nullptr;    // referenced
  const uint8_t *from_body = nullptr, *to_body = nullptr;  // mapped
  size_t from_len = 0, to_len = 0;
  cdm_output_t out[n_diff_compression_methods];
  ~consensus_diff_job_t() override {
    consensus_cache_entry_decref(diff_from);
    consensus_cache_entry_decref(diff_to);
  }
};

// The uncompressed text of a stored body, or false after a warning.
bool uncompress_body(const consensus_cache_entry_t *ent, const uint8_t *body,
                     size_t len, owned_bytes_t *out, size_t *out_len) {
  const compress_method_t method = cdm_entry_get_method(ent);
  if (method == UNKNOWN_METHOD)
    return false;
  char *text = nullptr;
  if (method == NO_METHOD) {
    // Copied even when nothing needs uncompressing, so that the caller owns the text in both cases
    // and the job's mapped body is left alone.
    text = static_cast<char *>(vek_memdup_nulterm(body, len));
    *out_len = len;
  } else if (vek_uncompress(&text, out_len,
                            reinterpret_cast<const char *>(body), len, method,
                            1, LOG_WARN) < 0) {
    return false;
  }
  out->reset(text);
  return true;
}

// The labels every stored form of a diff carries, before its own.
config_line_t *diff_labels(const consensus_cache_entry_t *from,
                           const consensus_cache_entry_t *to,
                           const char *diff_text, size_t diff_len) {
  auto value = [](const consensus_cache_entry_t *e, const char *key) {
    return consensus_cache_entry_get_value(e, key);
  };
  config_line_t *labels = nullptr;
  config_line_append(&labels, LABEL_DOCTYPE, DOCTYPE_CONSENSUS_DIFF);
  // The base is named by its digest as signed and the target by its uncompressed digest, the same
  // pair the diff table uses. The cleanup compares this target label with the newest consensus.
  // The valid-after is the target's, so a diff ages with its target.
  const std::pair<const char *, const char *> fixed[] = {
      {LABEL_TARGET_SHA3_DIGEST, value(to, LABEL_SHA3_DIGEST_UNCOMPRESSED)},
      {LABEL_FROM_SHA3_DIGEST, value(from, LABEL_SHA3_DIGEST_AS_SIGNED)},
      {LABEL_FLAVOR, value(to, LABEL_FLAVOR)},
      {LABEL_VALID_AFTER, value(to, LABEL_VALID_AFTER)},
      {LABEL_FROM_VALID_AFTER, value(from, LABEL_VALID_AFTER)},
  };
  // These labels are written even without a value, then as an empty string, whereas the three
  // copied last are left out when the target lacks them.
  for (const auto &[key, val] : fixed)
    config_line_append(&labels, key, val ? val : "");
  // This is the digest of the diff text itself, not of either consensus.
  config_line_append(&labels, LABEL_SHA3_DIGEST_UNCOMPRESSED,
                     digest_hex_of(diff_text, diff_len).c_str());
  for (const char *key :
       {LABEL_SIGNATORIES, LABEL_FRESH_UNTIL, LABEL_VALID_UNTIL})
    if (const char *val = value(to, key))
      config_line_append(&labels, key, val);
  return labels;
}

bool diff_job_labels_ok(const consensus_diff_job_t *job) {
  const char *from_va =
      consensus_cache_entry_get_value(job->diff_from, LABEL_VALID_AFTER);
  const char *to_va =
      consensus_cache_entry_get_value(job->diff_to, LABEL_VALID_AFTER);
  const char *from_flav =
      consensus_cache_entry_get_value(job->diff_from, LABEL_FLAVOR);
  const char *to_flav =
      consensus_cache_entry_get_value(job->diff_to, LABEL_FLAVOR);
  // The null tests come first so that strcmp gets two strings. Consensuses of different flavours
  // are refused.
  return !BUG(!from_va || !to_va || !from_flav || !to_flav ||
              strcmp(from_flav, to_flav));
}

workqueue_reply_t consensus_diff_worker_threadfn(void *, void *arg) {
  auto *job = cdm_job_of<consensus_diff_job_t>(arg);
  if (!consensus_cache_entry_get_value(job->diff_from,
                                       LABEL_SHA3_DIGEST_AS_SIGNED) ||
      !diff_job_labels_ok(job))
    return WQ_RPL_REPLY;
  owned_bytes_t from_text, to_text;
  size_t from_len = 0, to_len = 0;
  if (!uncompress_body(job->diff_from, job->from_body, job->from_len,
                       &from_text, &from_len) ||
      !uncompress_body(job->diff_to, job->to_body, job->to_len, &to_text,
                       &to_len))
    return WQ_RPL_REPLY;
  owned_bytes_t diff(consensus_diff_generate(from_text.get(), from_len,
                                             to_text.get(), to_len));
  if (!diff)
    return WQ_RPL_REPLY;
  // The diff comes back as a NUL-terminated string without a length.
  const size_t diff_len = strlen(diff.get());
  config_line_t *labels =
      diff_labels(job->diff_from, job->diff_to, diff.get(), diff_len);
  for (int i = 0; i < n_diff_compression_methods; ++i)
    compress_into(&job->out[i], diff.get(), diff_len, labels,
                  compress_diffs_with[i]);
  // The outputs hold their own copies by now, so the shared list can go.
  config_free_lines(labels);
  return WQ_RPL_REPLY;
}

std::string label_or_unknown(const consensus_cache_entry_t *ent,
                             const char *key) {
  const char *value = consensus_cache_entry_get_value(ent, key);
  if (BUG(value == nullptr))
    return "???";
  return value;
}

void consensus_diff_worker_replyfn(void *arg) {
  // Storing and the diff table belong to the main thread.
  vek_assert(in_main_thread());
  std::unique_ptr<consensus_diff_job_t> job(
      cdm_job_of<consensus_diff_job_t>(arg));
  cdm_job_replied(job.get());
  const std::string from_hex =
      label_or_unknown(job->diff_from, LABEL_SHA3_DIGEST_AS_SIGNED);
  const std::string to_hex =
      label_or_unknown(job->diff_to, LABEL_SHA3_DIGEST_UNCOMPRESSED);
  consdiff_digest_t from, to;
  const int flavor = cdm_entry_get_flavor(job->diff_to);
  // The digests are filled in only if this comes out true, so they must not be read otherwise.
  const bool record =
      cdm_entry_get_sha3_value(&from, job->diff_from,
                               LABEL_SHA3_DIGEST_AS_SIGNED) == 0 &&
      cdm_entry_get_sha3_value(&to, job->diff_to,
                               LABEL_SHA3_DIGEST_UNCOMPRESSED) == 0 &&
      flavor >= 0;
  const std::string description =
      "consensus diff from " + from_hex + " to " + to_hex;
  consensus_cache_entry_handle_t *handles[n_diff_compression_methods];
  if (store_multiple(n_diff_compression_methods, compress_diffs_with,
                     job->out, description.c_str(),
                     handles) == CDM_DIFF_ERROR)
    log_warn(LD_DIRSERV, "Worker was unable to compute consensus diff from "
                         "%s to %s", from_hex.c_str(), to_hex.c_str());
  // Every method gets a final status, which ends the in-progress state noted when the diff was
  // requested. If only ZSTD failed, the other three become present and ZSTD becomes an error with
  // a null handle.
  for (int i = 0; i < n_diff_compression_methods; ++i) {
    if (!record) {
      // With no usable key the table cannot take the handle, so it is released here.
      consensus_cache_entry_handle_free(handles[i]);
      continue;
    }
    cdm_diff_ht_set_status(flavor, from, to, compress_diffs_with[i],
                           handles[i] ? CDM_DIFF_PRESENT : CDM_DIFF_ERROR,
                           handles[i]);
  }
}

}  // namespace

int cdm_compress_consensus(const char *text, size_t len, int flavor,
                           config_line_t *labels, bool background) {
  auto job = std::make_unique<consensus_compress_job_t>();
  job->text.assign(text, len);
  job->flavor = flavor;
  // From here the job owns the labels, so they are freed with it on the failure path too.
  job->labels = labels;
  if (!background) {
    // The pointer must become a cdm_job_t pointer before it turns into void, because cdm_job_of
    // casts back by that route. Ownership is released since the reply function frees the job.
    cdm_job_t *as_job = job.release();
    consensus_compress_worker_threadfn(nullptr, as_job);
    consensus_compress_worker_replyfn(as_job);
    return 0;
  }
  // The job is given up only once it is queued. If queueing fails it is still owned here and is
  // freed on return.
  if (cdm_queue_job(consensus_compress_worker_threadfn,
                    consensus_compress_worker_replyfn, job.get()) < 0)
    return -1;
  (void)job.release();
  return 0;
}

int consensus_diff_queue_diff_work(consensus_cache_entry_t *from,
                                   consensus_cache_entry_t *to) {
  vek_assert(in_main_thread());
  auto job = std::make_unique<consensus_diff_job_t>();
  // Each reference is taken before its pointer is stored, and both are in place before the first
  // early return, so the job's destructor can drop both.
  consensus_cache_entry_incref(from);
  job->diff_from = from;
  consensus_cache_entry_incref(to);
  job->diff_to = to;
  // The bodies are fetched here on the main thread, so the worker finds them ready in its job.
  if (consensus_cache_entry_get_body(from, &job->from_body, &job->from_len) <
          0 ||
      consensus_cache_entry_get_body(to, &job->to_body, &job->to_len) < 0)
    return -1;
  if (cdm_queue_job(consensus_diff_worker_threadfn,
                    consensus_diff_worker_replyfn, job.get()) < 0)
    return -1;
  (void)job.release();
  return 0;
}
