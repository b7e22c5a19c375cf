// Checks of the message graph before the dispatcher is built: every
// message needs publishers and subscribers, in different subsystems, on
// one channel with one type, and exclusive declarations must be alone.
#include <initializer_list>
#include <vector>

#include "lib/container/smartlist.h"
#include "lib/dispatch/dispatch_naming.h"
#include "lib/err/util_bug.h"
#include "lib/log/log.h"
#include "lib/pubsub/pubsub_builder.h"
#include "lib/pubsub/pubsub_builder_st.h"

namespace {

// Where a declaration of a message (or of a subsystem) is filed.
struct decl_lists_t {
  // These pointers borrow from the builder's items, so the lists are valid only while those
  // declarations live.
  std::vector<const pubsub_cfg_t *> pubs;
  std::vector<const pubsub_cfg_t *> subs;
};

// The declarations filed under their subsystem and under their message.
struct pubsub_adjmap_t {
  // The two counts are also the lengths of the vectors below, which are indexed directly by id.
  size_t n_subsystems;
  size_t n_msgs;
  std::vector<decl_lists_t> by_subsys;
  std::vector<decl_lists_t> by_msg;
};

// Files one declaration twice: the subsystem view finds publishers that also subscribe, the
// message view compares the declarations of one message.
void pubsub_adjmap_add(pubsub_adjmap_t *map, const pubsub_cfg_t *item) {
  // An id past the end would index outside the vectors, so both are asserted before either is
  // used.
  vek_assert(item->subsys < map->n_subsystems);
  vek_assert(item->msg < map->n_msgs);
  auto file = [item](decl_lists_t &lists) {
    (item->is_publish ? lists.pubs : lists.subs).push_back(item);
  };
  file(map->by_subsys[item->subsys]);
  file(map->by_msg[item->msg]);
}

constexpr log_domain_mask_t LD_LINT = LD_MESG | LD_BUG;

// The flag words of FLAGS: "EXCL", "STUB", both, or nothing.
const char *flag_words(uint32_t flags) {
  const bool excl = flags & DISP_FLAG_EXCL;
  const bool stub = flags & DISP_FLAG_STUB;
  if (excl && stub)
    return "EXCL STUB";
  return excl ? "EXCL" : stub ? "STUB" : "";
}

// The numbers in angle brackets are subsystem, message, type, channel and flags, the last in hex.
// For example <3 7 2 1 3> is subsystem 3, message 7, type 2 on channel 1, with flags 1|2 = 3 shown
// as "EXCL STUB".
void dump_decl(const pubsub_cfg_t *cfg) {
  log_warn(LD_MESG, "%s%s %s: %s{%s} on %s (%s) <%u %u %u %u %x> [%s:%d]",
           "   ", get_subsys_id_name(cfg->subsys),
           cfg->is_publish ? "PUB" : "SUB", get_message_id_name(cfg->msg),
           get_msg_type_id_name(cfg->type), get_channel_id_name(cfg->channel),
           flag_words(cfg->flags), unsigned(cfg->subsys), unsigned(cfg->msg),
           unsigned(cfg->type), unsigned(cfg->channel), cfg->flags,
           cfg->added_by_file, int(cfg->added_by_line));
}

// A subsystem's lists mix all the messages it declares, hence the scan for one id.
bool mentions(const std::vector<const pubsub_cfg_t *> &decls,
              message_id_t msg) {
  for (const pubsub_cfg_t *cfg : decls) {
    if (cfg->msg == msg)
      return true;
  }
  return false;
}

// Subsystems that both publish and subscribe the message, by id.
bool lint_message_graph(const pubsub_adjmap_t *map, message_id_t msg) {
  bool ok = true;
  // Keeps going after a hit, so each offending subsystem is named. Stub declarations count like
  // the others.
  for (size_t s = 0; s < map->n_subsystems; ++s) {
    const decl_lists_t &lists = map->by_subsys[s];
    if (mentions(lists.pubs, msg) && mentions(lists.subs, msg)) {
      log_warn(LD_LINT,
               "Message \"%s\" is published and subscribed by the same "
               "subsystem \"%s\".",
               get_message_id_name(msg), get_subsys_id_name(subsys_id_t(s)));
      ok = false;
    }
  }
  return ok;
}

// An exclusive declaration among more than one of its kind.
bool excl_among_many(const std::vector<const pubsub_cfg_t *> &decls) {
  // A lone declaration may be exclusive. With two, one EXCL beside one plain gives true, while two
  // plain ones give false.
  if (decls.size() < 2)
    return false;
  for (const pubsub_cfg_t *cfg : decls) {
    if (cfg->flags & DISP_FLAG_EXCL)
      return true;
  }
  return false;
}

// Needs at least one declaration of MSG, because front() on an empty vector is undefined;
// lint_message returns early when both lists are empty.
bool lint_message_consistency(const pubsub_adjmap_t *map, message_id_t msg) {
  const decl_lists_t &lists = map->by_msg[msg];
  // Comparing everything with one reference is enough, since items equal to it are equal to each
  // other. With channels 4, 4 and 5 the reference is 4 and the third clears same_chan, which then
  // stays false.
  const pubsub_cfg_t *first =
      lists.pubs.empty() ? lists.subs.front() : lists.pubs.front();
  bool same_chan = true, same_type = true;
  for (const auto *decls : {&lists.pubs, &lists.subs}) {
    for (const pubsub_cfg_t *cfg : *decls) {
      same_chan = same_chan && cfg->channel == first->channel;
      same_type = same_type && cfg->type == first->type;
    }
  }
  const char *name = get_message_id_name(msg);
  bool ok = true;
  // The message name is the sole argument, so a format passed here must contain exactly one %s.
  // Failures accumulate in ok and later tests still run.
  auto fail = [&ok, name](const char *format) {
    log_fn_(LOG_WARN, LD_LINT, "lint_message_consistency", format, name);
    ok = false;
  };
  if (!same_chan)
    fail("Message \"%s\" is associated with multiple inconsistent channels.");
  if (!same_type)
    fail("Message \"%s\" is associated with multiple inconsistent message "
         "types.");
  if (excl_among_many(lists.pubs))
    fail("Message \"%s\" has multiple publishers, but at least one is "
         "marked as exclusive.");
  if (excl_among_many(lists.subs))
    fail("Message \"%s\" has multiple subscribers, but at least one is "
         "marked as exclusive.");
  return ok;
}

// 0 when message MSG is sound, else -1 after dumping its declarations.
int lint_message(const pubsub_adjmap_t *map, message_id_t msg) {
  const decl_lists_t &lists = map->by_msg[msg];
  const char *name = get_message_id_name(msg);
  // An id can exist without a declaration, for instance when only its name was looked up. That is
  // noted at info level and does not fail the check.
  if (lists.pubs.empty() && lists.subs.empty()) {
    log_info(LD_MESG, "Nobody is publishing or subscribing to message \"%s\".",
             name);
    return 0;
  }
  bool ok = true;
  if (lists.subs.empty()) {
    log_warn(LD_LINT, "Message \"%s\" has publishers, but no subscribers.",
             name);
    ok = false;
  } else if (lists.pubs.empty()) {
    log_warn(LD_LINT, "Message \"%s\" has subscribers, but no publishers.",
             name);
    ok = false;
  }
  // The call stands to the left of && so that it runs even when ok is already false. Swapping the
  // operands would short-circuit and hide further complaints about the same message.
  ok = lint_message_graph(map, msg) && ok;
  ok = lint_message_consistency(map, msg) && ok;
  if (ok)
    return 0;
  for (const pubsub_cfg_t *cfg : lists.pubs)
    dump_decl(cfg);
  for (const pubsub_cfg_t *cfg : lists.subs)
    dump_decl(cfg);
  return -1;
}

}  // namespace

// Sorts the declarations into a temporary map, then lints message by message. It leaves n_errors
// alone, so pubsub_builder_finalize has to test this result and that counter separately.
int pubsub_builder_check(pubsub_builder_t *builder) {
  pubsub_adjmap_t map;
  map.n_subsystems = get_num_subsys_ids();
  map.n_msgs = get_num_message_ids();
  // Sized by the registered ids, so a message nobody declared simply has two empty lists.
  map.by_subsys.resize(map.n_subsystems);
  map.by_msg.resize(map.n_msgs);
  const smartlist_t *items = builder->items->items;
  for (int i = 0; i < smartlist_len(items); ++i)
    pubsub_adjmap_add(&map,
                      static_cast<const pubsub_cfg_t *>(smartlist_get(items, i)));
  int result = 0;
  // Does not stop at the first bad message, so one run logs the problems of the whole graph.
  for (size_t msg = 0; msg < map.n_msgs; ++msg) {
    if (lint_message(&map, message_id_t(msg)) < 0)
      result = -1;
  }
  return result;
}
