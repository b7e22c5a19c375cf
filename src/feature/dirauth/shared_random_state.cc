// The shared-random state, its phase machine driven by the voting
// schedule, and its "sr-state" file read and written through the
// configuration manager.
#include "feature/dirauth/shared_random_state.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <memory>

#include <strings.h>

#include "app/config/config.h"
#include "app/config/datadir.h"
#include "app/config/or_options_st.h"
#include "feature/dirauth/voting_schedule.h"
#include "feature/hs/shared_random_srv.h"
#include "feature/nodelist/networkstatus.h"
#include "feature/relay/router.h"
#include "lib/confmgt/confmgt.h"
#include "lib/container/smartlist.h"
#include "lib/encoding/confline.h"
#include "lib/encoding/time_fmt.h"
#include "lib/err/util_bug.h"
#include "lib/fs/files.h"
#include "lib/log/escape.h"
#include "lib/log/log.h"
#include "lib/malloc/malloc.h"
#include "lib/smartlist_core/smartlist_split.h"
#include "lib/string/printf.h"
#include "lib/version/vek_version.h"
#include "lib/wallclock/approx_time.h"

namespace {

// Slots 0 to 11 of a run belong to the commit phase and slots 12 to 23 to the reveal phase.
constexpr int kRoundsPerPhase = 12;
constexpr int kRoundsPerRun = 2 * kRoundsPerPhase;
constexpr uint32_t SR_DISK_STATE_MAGIC = 0x98AB1254;

// The file's image.
struct sr_disk_state_t {
  uint32_t magic;
  int Version;
  // Owned by the image: disk_state_update frees the old string before it stores a new one.
  char *VekVersion;
  time_t ValidAfter;
  time_t ValidUntil;
  config_line_t *Commit;
  config_line_t *SharedRandValues;  // previous and current value lines
  config_line_t *ExtraLines;        // unknown keys, written back
};

// The two SharedRand...Value keys and SharedRandValues share one list at the same offset. The
// lines keep their own keys, which is how parse_srv_lines tells previous from current, and reading
// back SharedRandValues yields both.
constexpr config_var_t disk_state_vars[] = {
    config_var_row("Version", CONFIG_TYPE_POSINT,
                   offsetof(sr_disk_state_t, Version), "0"),
    config_var_row("VekVersion", CONFIG_TYPE_STRING,
                   offsetof(sr_disk_state_t, VekVersion), nullptr),
    config_var_row("ValidAfter", CONFIG_TYPE_ISOTIME,
                   offsetof(sr_disk_state_t, ValidAfter), nullptr),
    config_var_row("ValidUntil", CONFIG_TYPE_ISOTIME,
                   offsetof(sr_disk_state_t, ValidUntil), nullptr),
    config_var_row("Commit", CONFIG_TYPE_LINELIST,
                   offsetof(sr_disk_state_t, Commit), nullptr),
    config_var_row("SharedRandValues", CONFIG_TYPE_LINELIST_V,
                   offsetof(sr_disk_state_t, SharedRandValues), nullptr),
    config_var_row("SharedRandPreviousValue", CONFIG_TYPE_LINELIST_S,
                   offsetof(sr_disk_state_t, SharedRandValues), nullptr),
    config_var_row("SharedRandCurrentValue", CONFIG_TYPE_LINELIST_S,
                   offsetof(sr_disk_state_t, SharedRandValues), nullptr),
    config_var_end(),
};

// The keys in the order the file lists them.
constexpr const char *disk_state_key_order[] = {
    "Version", "VekVersion", "ValidAfter", "ValidUntil", "Commit",
    "SharedRandValues",
};

constexpr struct_member_t disk_state_extra_var = {
    "__extra", CONFIG_TYPE_LINELIST, nullptr,
    offsetof(sr_disk_state_t, ExtraLines)};

// Built at compile time in a lambda because `extra` has to be set on top of what
// config_block_format returns.
constexpr config_format_t disk_state_format = [] {
  config_format_t fmt = config_block_format<sr_disk_state_t>(
      "sr_disk_state_t", SR_DISK_STATE_MAGIC, disk_state_vars);
  fmt.extra = &disk_state_extra_var;
  return fmt;
}();

struct srv_deleter {
  void operator()(sr_srv_t *srv) const { sr_srv_free_(srv); }
};
using srv_ptr = std::unique_ptr<sr_srv_t, srv_deleter>;

// The state in memory, which is the authority for what gets saved. The run and round counters and
// is_srv_fresh have no place in the file image, so they start from zero or false again after a
// restart.
struct sr_state_t {
  std::string fname;
  uint32_t version = SR_PROTO_VERSION;
  time_t valid_after = 0;
  time_t valid_until = 0;
  sr_phase_t phase = SR_PHASE_COMMIT;
  uint64_t n_protocol_runs = 0;
  int n_commit_rounds = 0;
  int n_reveal_rounds = 0;
  sr_commit_map commits;
  srv_ptr previous_srv;
  srv_ptr current_srv;
  bool is_srv_fresh = false;
};

// The state and its file image are set together in sr_state_init and freed together in
// sr_state_free_all. Changes go to sr_state, and the image is brought up to date from it just
// before each write.
std::unique_ptr<sr_state_t> sr_state;
sr_disk_state_t *sr_disk_state = nullptr;
config_mgr_t *disk_mgr = nullptr;

// Created and frozen on first use, so no separate setup call is needed before an image is made or
// loaded.
const config_mgr_t *get_srs_mgr(void) {
  if (!disk_mgr) {
    disk_mgr = config_mgr_new(&disk_state_format);
    config_mgr_freeze(disk_mgr);
  }
  return disk_mgr;
}

// Takes the pointer by reference and leaves it null, so calling it twice is harmless. A null image
// does not cause a manager to be created.
void disk_state_free(sr_disk_state_t *&disk) {
  if (disk)
    config_free(get_srs_mgr(), disk);
  disk = nullptr;
}

// A new image with its defaults: our version, valid from NOW.
sr_disk_state_t *disk_state_new(time_t now) {
  auto *disk = static_cast<sr_disk_state_t *>(config_new(get_srs_mgr()));
  config_init(get_srs_mgr(), disk);
  disk->Version = int(SR_PROTO_VERSION);
  disk->VekVersion = vek_strdup(get_version());
  disk->ValidAfter = now;
  disk->ValidUntil = get_state_valid_until_time(now);
  return disk;
}

// valid_after stays 0, which lets the first sr_state_update through its test for a repeated round.
// The phase is that of NOW, so if the coming round lies in the other phase, that update sees the
// change.
std::unique_ptr<sr_state_t> state_new(const char *fname, time_t now) {
  auto state = std::make_unique<sr_state_t>();
  state->fname = fname ? fname : SR_STATE_FNAME;
  state->phase = get_sr_protocol_phase(now);
  state->valid_until = get_state_valid_until_time(now);
  return state;
}

// A new "Commit" line value of COMMIT; the scratch copy of the reveal is
// wiped.
char *commit_line_value(const sr_commit_t *commit) {
  // The words come in the order sr_parse_commit reads them: version, algorithm, identity, commit,
  // reveal. The reveal brings its own leading space, so a commit without one ends after the fourth
  // word with no trailing blank.
  char *reveal = nullptr;
  if (commit->encoded_reveal[0])
    vek_asprintf(&reveal, " %s", commit->encoded_reveal);
  char *value = nullptr;
  vek_asprintf(&value, "%u %s %s %s%s", SR_PROTO_VERSION, SR_ALG_NAME,
               commit->rsa_identity_hex, commit->encoded_commit,
               reveal ? reveal : "");
  if (reveal)
    vek_str_wipe_and_free(reveal);
  return value;
}

// Appends nothing for a missing value, so the file has no line for it and loading leaves that slot
// null. Otherwise the line is the number of reveals, a space and the base64 value.
void append_srv_line(config_line_t **lines, const char *key,
                     const sr_srv_t *srv) {
  if (!srv)
    return;
  char b64[SR_SRV_VALUE_BASE64_LEN + 1];
  sr_srv_encode(b64, sizeof(b64), srv);
  char *value = nullptr;
  vek_asprintf(&value, "%lu %s", static_cast<unsigned long>(srv->num_reveals),
               b64);
  config_line_append(lines, key, value);
  vek_free(value);
}

// Rebuilds the image from the state.
void disk_state_update(void) {
  if (BUG(!sr_state))
    return;
  sr_disk_state_t *disk = sr_disk_state;
  disk->Version = int(sr_state->version);
  vek_free(disk->VekVersion);
  disk->VekVersion = vek_strdup(get_version());
  disk->ValidAfter = sr_state->valid_after;
  disk->ValidUntil = sr_state->valid_until;
  // The old lines are dropped before the list is rebuilt; otherwise each save would add the
  // commits again.
  config_free_lines(disk->Commit);
  // The map is ordered by identity digest, so the lines come out in the same order from one save
  // to the next.
  for (const auto &[digest, commit] : sr_state->commits) {
    char *value = commit_line_value(commit.get());
    config_line_append(&disk->Commit, "Commit", value);
    vek_str_wipe_and_free(value);
  }
  config_free_lines(disk->SharedRandValues);
  append_srv_line(&disk->SharedRandValues, "SharedRandPreviousValue",
                  sr_state->previous_srv.get());
  append_srv_line(&disk->SharedRandValues, "SharedRandCurrentValue",
                  sr_state->current_srv.get());
}

// Writes one "key value" line, quoting and escaping values that could not be read back as they
// stand.
void append_file_line(std::string &out, const config_line_t *line) {
  out += line->key;
  out += ' ';
  if (config_line_needs_quoting(line->key, line->value)) {
    char *quoted = esc_for_log(line->value);
    out += quoted;
    vek_free(quoted);
  } else {
    out += line->value;
  }
  out += '\n';
}

// The file's text: the header, then the image in the file's key order,
// then the lines of unknown keys.
std::string disk_state_text(const sr_disk_state_t *disk) {
  char tbuf[ISO_TIME_LEN + 1];
  format_local_iso_time(tbuf, time(nullptr));
  std::string out = std::string("# Vek shared random state file last "
                                "generated on ") +
                    tbuf +
                    " local time\n"
                    "# Other times below are in UTC\n"
                    "# Please *do not* edit this file.\n\n";
  for (const char *key : disk_state_key_order) {
    // This returns a list that belongs to the caller, so it is freed after each key. The lines
    // carry their own keys, which for SharedRandValues are the previous and current ones.
    config_line_t *lines =
        config_get_assigned_option(get_srs_mgr(), disk, key, false);
    for (const config_line_t *l = lines; l; l = l->next)
      append_file_line(out, l);
    config_free_lines(lines);
  }
  // Keys this program does not know were collected here on loading; writing them back keeps them
  // across a load and save.
  for (const config_line_t *l = disk->ExtraLines; l; l = l->next)
    append_file_line(out, l);
  return out;
}

// Refreshes the image from the state, renders it as text and writes it. With no image there is
// nothing to write, and that counts as success.
int disk_state_save(void) {
  if (!sr_disk_state)
    return 0;
  if (sr_state)
    disk_state_update();
  else
    vek_assert_nonfatal_unreached();
  std::string text = disk_state_text(sr_disk_state);
  char *fname = get_datadir_fname(sr_state ? sr_state->fname.c_str()
                                           : SR_STATE_FNAME);
  int r = 0;
  if (write_str_to_file(fname, text.c_str(), 0) < 0) {
    log_warn(LD_FS, "SR: Unable to write SR state to file %s", fname);
    r = -1;
  } else {
    log_debug(LD_DIR, "SR: Saved state to file %s", fname);
  }
  // The text can contain our reveal before it is published, so the buffer is cleared before the
  // string releases it.
  memwipe(text.data(), 0, text.size());
  vek_free(fname);
  return r;
}

// ---- Loading ----

bool disk_state_validate(const sr_disk_state_t *disk, time_t now) {
  // A false result becomes -EINVAL in the loader, and sr_state_init then starts a fresh state
  // instead of failing.
  if (disk->Version != int(SR_PROTO_VERSION))
    return false;
  // A run that ends exactly at NOW still passes; only one that ended earlier is expired.
  if (disk->ValidUntil < now) {
    log_info(LD_DIR, "SR: Disk state has expired. Ignoring it.");
    return false;
  }
  if (disk->ValidAfter >= disk->ValidUntil) {
    log_info(LD_DIR, "SR: Disk state valid after/until times are invalid.");
    return false;
  }
  return true;
}

// Any broken or repeated value makes the whole file unusable, unlike a commit that does not parse,
// which is only skipped. Lines with an empty value or another key are passed over.
bool parse_srv_lines(sr_state_t *state, const config_line_t *lines) {
  for (const config_line_t *line = lines; line; line = line->next) {
    if (!line->value || !*line->value)
      continue;
    const bool previous = !strcasecmp(line->key, "SharedRandPreviousValue");
    const bool current = !strcasecmp(line->key, "SharedRandCurrentValue");
    if (!previous && !current)
      continue;
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, line->value, " ",
                           SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
    if (smartlist_len(args) < 2)
      log_warn(LD_DIR, "SR: Too few arguments in shared random value. "
                       "Line: %s",
               escaped(line->value));
    srv_ptr srv(sr_parse_srv(args));
    smartlist_free_all(args);
    if (!srv) {
      log_warn(LD_DIR, "SR: Broken current SRV line in state %s",
               escaped(line->value));
      return false;
    }
    // Each slot may be filled once. A second line for the same slot is an error, since nothing
    // tells which of the two is right.
    srv_ptr &slot = previous ? state->previous_srv : state->current_srv;
    if (slot) {
      log_warn(LD_DIR, previous
                           ? "SR: Second previous SRV value seen. Bad state"
                           : "SR: Second current SRV value seen. Bad state");
      return false;
    }
    slot = std::move(srv);
  }
  return true;
}

// Takes ownership of COMMIT. It must not be the object already stored under that identity, because
// replacing the entry frees the old object.
void add_commit_to(sr_state_t *state, sr_commit_t *commit) {
  // The length is given explicitly because the digest is binary and may contain zero bytes.
  const std::string key(commit->rsa_identity, DIGEST_LEN);
  auto it = state->commits.find(key);
  if (it != state->commits.end()) {
    char *value = commit_line_value(it->second.get());
    log_warn(LD_DIR, "SR: Commit from %s exists in our state while adding "
                     "it: '%s'",
             commit->rsa_identity_hex, value);
    vek_str_wipe_and_free(value);
    it->second.reset(commit);
  } else {
    state->commits.emplace(key, sr_commit_ptr(commit));
  }
  log_debug(LD_DIR, "SR: Commit from %s has been added to our state.",
            commit->rsa_identity_hex);
}

// Fewer than three words reject the whole file. Three words pass this check, but sr_parse_commit
// needs four and returns null, so that line is skipped and the rest still load.
bool parse_commit_lines(sr_state_t *state, const config_line_t *lines) {
  for (const config_line_t *line = lines; line; line = line->next) {
    // Lines without a value come only from a hand-edited file.
    if (strcasecmp(line->key, "Commit") || !line->value || !*line->value)
      continue;
    smartlist_t *args = smartlist_new();
    smartlist_split_string(args, line->value, " ",
                           SPLIT_TRIM_SPACE | SPLIT_DROP_EMPTY, 0);
    if (smartlist_len(args) < 3) {
      log_warn(LD_DIR, "SR: Too few arguments in Commit Line: %s",
               escaped(line->value));
      smartlist_free_all(args);
      return false;
    }
    sr_commit_t *commit = sr_parse_commit(args);
    smartlist_free_all(args);
    if (!commit)
      continue;
    // sr_parse_commit leaves the flag at 0, so commits restored from our own file are marked here.
    commit->valid = 1;
    add_commit_to(state, commit);
  }
  return true;
}

// The state of a validated image, or null when its lines are bad.
std::unique_ptr<sr_state_t> state_from_disk(const sr_disk_state_t *disk) {
  auto state = std::make_unique<sr_state_t>();
  state->fname = SR_STATE_FNAME;
  state->version = uint32_t(disk->Version);
  state->valid_after = disk->ValidAfter;
  state->valid_until = disk->ValidUntil;
  // The phase is that of the round the file was saved for, not of the present. If the file was
  // saved in slot 11 and the next round is slot 12, the following sr_state_update sees the move to
  // the reveal phase just as it would have without the restart.
  state->phase = get_sr_protocol_phase(disk->ValidAfter);
  if (!parse_srv_lines(state.get(), disk->SharedRandValues) ||
      !parse_commit_lines(state.get(), disk->Commit))
    return nullptr;
  return state;
}

// Reads the file into the state: 0, -ENOENT when it is missing, another
// negated errno when it cannot be read, -EINVAL when its content is bad.
int disk_state_load_from_disk(time_t now) {
  char *fname = get_datadir_fname(SR_STATE_FNAME);
  char *content = read_file_to_str(fname, READ_FILE_MISSING_OK, nullptr);
  if (!content) {
    // Saved at once, because the logging and freeing that follow may change errno.
    const int err = errno;
    log_warn(LD_FS, "SR: Unable to read SR state file %s", fname);
    vek_free(fname);
    return -err;
  }
  // Everything the cleanup code touches is declared before the first goto, as C++ does not allow a
  // jump past an initialisation. The block around `msg` below exists for the same reason.
  config_line_t *lines = nullptr;
  int r = -EINVAL;
  sr_disk_state_t *disk = nullptr;
  std::unique_ptr<sr_state_t> state;
  if (config_get_lines(content, &lines, 0) < 0)
    goto done;
  disk = disk_state_new(now);
  {
    char *msg = nullptr;
    if (config_assign(get_srs_mgr(), disk, lines, 0, &msg) < 0) {
      log_warn(LD_DIR, "SR: Reading state error: %s", msg);
      vek_free(msg);
      goto done;
    }
  }
  if (!disk_state_validate(disk, now))
    goto done;
  state = state_from_disk(disk);
  if (!state)
    goto done;
  // The globals are set only after every check has passed, so a failed load leaves both null for
  // sr_state_init to fill.
  sr_state = std::move(state);
  sr_disk_state = disk;
  // Ownership has moved to sr_disk_state; without this the cleanup below would free the live
  // image.
  disk = nullptr;
  log_info(LD_DIR, "SR: State loaded successfully from file %s", fname);
  r = 0;
done:
  disk_state_free(disk);
  config_free_lines(lines);
  vek_str_wipe_and_free(content);
  vek_free(fname);
  return r;
}

// Rotates the values at the start of a run and computes the new one.
void new_protocol_run(time_t valid_after) {
  // This looks at the phase of the run that is ending, so sr_state_update must not store the new
  // phase before calling here.
  if (sr_state->phase == SR_PHASE_REVEAL) {
    // A copy is stored so that the two slots never own the same object. The current slot is
    // emptied next, so if no new value gets stored, the old one does not pass for today's.
    sr_state->previous_srv.reset(sr_srv_dup(sr_state->current_srv.get()));
    sr_state->current_srv.reset();
    sr_compute_srv();
  }
  sr_state->n_commit_rounds = sr_state->n_reveal_rounds = 0;
  ++sr_state->n_protocol_runs;
  sr_state->valid_until = get_state_valid_until_time(valid_after);
  sr_state->valid_after = valid_after;
  // Cleared only after sr_compute_srv, because the commits and reveals of the finished run are
  // gone from here on.
  sr_state->commits.clear();
  log_info(LD_DIR, "SR: Protocol run #%lu starting!",
           static_cast<unsigned long>(sr_state->n_protocol_runs));
}

// Without a certificate no commit is made and nothing is reported. sr_state_update tries again in
// each later commit round while the map is empty.
void add_our_commit(time_t valid_after) {
  const authority_cert_t *cert = get_my_v3_authority_cert();
  if (!cert)
    return;
  if (sr_commit_t *ours = sr_generate_our_commit(valid_after, cert))
    sr_state_add_commit(ours);
}

}  // namespace

// ---- Round slots ----

int get_voting_round_slot(time_t t) {
  // Rounds are counted from the epoch. With an interval of 3600, t = 90000 is round 25, so slot 1.
  // The interval must not be zero.
  const time_t interval = get_voting_interval();
  return int((t / interval) % kRoundsPerRun);
}

sr_phase_t get_sr_protocol_phase(time_t t) {
  return get_voting_round_slot(t) < kRoundsPerPhase ? SR_PHASE_COMMIT
                                                    : SR_PHASE_REVEAL;
}

// With an interval of 3600, no offset and t = 18000, the round start is 18000 and the slot is 5.
// The 19 rounds left then give 18000 + 19 * 3600 = 86400, the next midnight UTC.
time_t get_state_valid_until_time(time_t t) {
  const int interval = get_voting_interval();
  // The round that contains T, not the one the clock is in: a run started
  // for the coming round must end 24 rounds after it, or a file written in
  // its last round could not be loaded again.
  const time_t round_start = voting_sched_get_start_of_interval_after(
      t - interval, interval, get_options()->TestingV3AuthVotingStartOffset);
  const time_t until =
      round_start + (kRoundsPerRun - get_voting_round_slot(t)) * time_t(interval);
  log_debug(LD_DIR, "SR: Valid until time for state set to %s.",
            iso_time_string(until).c_str());
  return until;
}

const char *get_phase_str(sr_phase_t phase) {
  return phase == SR_PHASE_COMMIT ? "commit" : "reveal";
}

// ---- Readers ----

sr_phase_t sr_state_get_phase(void) {
  vek_assert(sr_state);
  return sr_state->phase;
}

const sr_commit_map &sr_state_get_commits(void) {
  vek_assert(sr_state);
  return sr_state->commits;
}

// RSA_IDENTITY must point to DIGEST_LEN bytes, not to a hex string. The result is borrowed from
// the state and dies when that commit is replaced or the commits are cleared.
sr_commit_t *sr_state_get_commit(const char *rsa_identity) {
  if (BUG(!sr_state))
    return nullptr;
  auto it = sr_state->commits.find(std::string_view(rsa_identity, DIGEST_LEN));
  return it == sr_state->commits.end() ? nullptr : it->second.get();
}

const sr_srv_t *sr_state_get_previous_srv(void) {
  if (BUG(!sr_state))
    return nullptr;
  return sr_state->previous_srv.get();
}

const sr_srv_t *sr_state_get_current_srv(void) {
  if (BUG(!sr_state))
    return nullptr;
  return sr_state->current_srv.get();
}

// This getter and the four after it answer 0 without a state and report no bug, so a 0 does not
// prove that a state exists.
time_t sr_state_get_valid_after(void) {
  return sr_state ? sr_state->valid_after : 0;
}
time_t sr_state_get_valid_until(void) {
  return sr_state ? sr_state->valid_until : 0;
}
uint64_t sr_state_get_n_protocol_runs(void) {
  return sr_state ? sr_state->n_protocol_runs : 0;
}
int sr_state_get_n_commit_rounds(void) {
  return sr_state ? sr_state->n_commit_rounds : 0;
}
int sr_state_get_n_reveal_rounds(void) {
  return sr_state ? sr_state->n_reveal_rounds : 0;
}

bool sr_state_srv_is_fresh(void) { return sr_state && sr_state->is_srv_fresh; }
bool sr_state_is_initialized(void) { return sr_state != nullptr; }

// ---- Writers ----

void sr_state_add_commit(sr_commit_t *commit) {
  // COMMIT is taken even when there is no state to hold it, so the caller must not use or free it
  // after the call in that case.
  if (BUG(!sr_state)) {
    sr_commit_free(commit);
    return;
  }
  add_commit_to(sr_state.get(), commit);
  sr_state_save();
}

// SAVED_COMMIT should be the object held by the state, since the save at the end writes only
// commits found there. Its own timestamp and hash stay as they were, so checking the reveal
// against them is up to the caller.
void sr_state_copy_reveal_info(sr_commit_t *saved_commit,
                               const sr_commit_t *commit) {
  saved_commit->reveal_ts = commit->reveal_ts;
  memcpy(saved_commit->random_number, commit->random_number,
         sizeof(saved_commit->random_number));
  memcpy(saved_commit->encoded_reveal, commit->encoded_reveal,
         sizeof(saved_commit->encoded_reveal));
  log_debug(LD_DIR, "SR: Reveal value learned %s (for commit %s) from %s",
            saved_commit->encoded_reveal, saved_commit->encoded_commit,
            saved_commit->rsa_identity_hex);
  sr_state_save();
}

namespace {

// Shared by both setters; SLOT selects the member to replace. It takes SRV and frees the old
// value, and a null SRV just empties the slot.
void set_srv(srv_ptr sr_state_t::*slot, sr_srv_t *srv) {
  if (BUG(!sr_state)) {
    sr_srv_free_(srv);
    return;
  }
  srv_ptr &stored = sr_state.get()->*slot;
  // Resetting a unique_ptr to the pointer it already holds would free the object and keep a
  // dangling pointer, so this case is reported and left alone.
  if (srv && BUG(stored.get() == srv))
    return;
  stored.reset(srv);
  sr_state_save();
}

}  // namespace

void sr_state_set_previous_srv(sr_srv_t *srv) {
  set_srv(&sr_state_t::previous_srv, srv);
}

void sr_state_set_current_srv(sr_srv_t *srv) {
  set_srv(&sr_state_t::current_srv, srv);
}

// Pointers obtained earlier from the previous and current getters are invalid after this.
void sr_state_clean_srvs(void) {
  if (BUG(!sr_state))
    return;
  sr_state->previous_srv.reset();
  sr_state->current_srv.reset();
  sr_state_save();
}

void sr_state_delete_commits(void) {
  if (BUG(!sr_state))
    return;
  sr_state->commits.clear();
  sr_state_save();
}

void sr_state_set_valid_after(time_t valid_after) {
  if (BUG(!sr_state))
    return;
  sr_state->valid_after = valid_after;
  sr_state_save();
}

// No save follows, because the flag is not part of the file.
void sr_state_set_fresh_srv(void) {
  if (sr_state)
    sr_state->is_srv_fresh = true;
}

void sr_state_unset_fresh_srv(void) {
  if (sr_state)
    sr_state->is_srv_fresh = false;
}

int sr_state_save(void) { return disk_state_save(); }

// The image is released through the manager, so it has to go before the manager does. Nothing is
// written here; a caller that wants the latest state kept must save first.
void sr_state_free_all(void) {
  sr_state.reset();
  disk_state_free(sr_disk_state);
  config_mgr_free(disk_mgr);
}

// ---- The phase machine ----

void sr_state_update(time_t valid_after) {
  if (BUG(!sr_state))
    return;
  // Makes the call repeatable: a second call for the same round, or one for an earlier round,
  // changes no counter and starts no run.
  if (valid_after <= sr_state->valid_after) {
    log_info(LD_DIR, "SR: Asked to update state twice. Ignoring.");
    return;
  }
  const sr_phase_t next = get_sr_protocol_phase(valid_after);
  if (next != sr_state->phase) {
    if (next == SR_PHASE_COMMIT) {
      // The run is reset first because it clears the commits; a commit of ours added before it
      // would be lost.
      new_protocol_run(valid_after);
      add_our_commit(valid_after);
    }
    sr_state->phase = next;
  } else if (sr_state->phase == SR_PHASE_COMMIT &&
             sr_state->commits.empty()) {
    add_our_commit(valid_after);
  }
  sr_state->valid_after = valid_after;
  sr_state_save();
  if (sr_state->phase == SR_PHASE_COMMIT) {
    // new_protocol_run zeroes both counters, so a reveal round counted during a commit phase means
    // that the phase machine went wrong.
    if (BUG(sr_state->n_reveal_rounds != 0))
      return;
    ++sr_state->n_commit_rounds;
  } else {
    // The commit counter is kept through the reveal phase, so an authority that ran for the whole
    // run ends it at 12 and 12.
    ++sr_state->n_reveal_rounds;
  }
  log_info(LD_DIR,
           "SR: State prepared for upcoming voting period (%s). Upcoming "
           "phase is %s (counters: %d commit & %d reveal rounds).",
           iso_time_string(valid_after).c_str(),
           get_phase_str(sr_state->phase), sr_state->n_commit_rounds,
           sr_state->n_reveal_rounds);
}

int sr_state_init(int save_to_disk, int read_from_disk) {
  vek_assert(!sr_state && !sr_disk_state);
  const time_t now = approx_time();
  // Not reading the disk is treated like a missing file, so both lead to the fresh state below.
  int r = -ENOENT;
  if (read_from_disk) {
    r = disk_state_load_from_disk(now);
    // A file that exists but cannot be read stops the start. Going on would write a fresh state
    // over it and lose our commitment and the stored values.
    if (r < 0 && r != -ENOENT && r != -EINVAL)
      return -1;
  }
  if (r < 0) {
    sr_state = state_new(SR_STATE_FNAME, now);
    sr_disk_state = disk_state_new(now);
    // SAVE_TO_DISK governs only this first write; sr_state_update below saves on its own when it
    // moves to a new round.
    if (save_to_disk && sr_state_save() < 0)
      return -1;
  }
  // Runs for loaded and fresh states alike. It is where a restarted authority catches up with a
  // phase change and where a fresh one in a commit phase gets its commit.
  sr_state_update(dirauth_sched_get_next_valid_after_time());
  return 0;
}
