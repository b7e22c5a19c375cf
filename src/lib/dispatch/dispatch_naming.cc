/*
 * Turns names into 16-bit ids and ids back into names, using four separate static maps, so one
 * name may have unrelated ids in two spaces. Lookups by name go through id_of, which adds unknown
 * names; lookups by id and the size queries read the same maps.
 */
#include "lib/dispatch/dispatch_naming.h"

#include "lib/container/namemap.h"
#include "lib/err/util_bug.h"

namespace {

namemap_t message_id_map;
namemap_t channel_id_map;
namemap_t subsys_id_map;
namemap_t msg_type_id_map;

uint16_t id_of(namemap_t *map, const char *name) {
  const unsigned u = namemap_get_or_create_id(map, name);
  // Both checks use the wide value, before narrowing could hide an overflow: 65536 would become 0.
  // Since 65535 is ERROR_ID, the highest usable id is 65534.
  vek_assert(u != 0xffffffff);
  vek_assert(u != 65535);
  return uint16_t(u);
}

}  // namespace

void dispatch_naming_init(void) {}

message_id_t get_message_id(const char *name) {
  return id_of(&message_id_map, name);
}
channel_id_t get_channel_id(const char *name) {
  return id_of(&channel_id_map, name);
}
subsys_id_t get_subsys_id(const char *name) {
  return id_of(&subsys_id_map, name);
}
msg_type_id_t get_msg_type_id(const char *name) {
  return id_of(&msg_type_id_map, name);
}

const char *get_message_id_name(message_id_t id) {
  return namemap_fmt_name(&message_id_map, id);
}
const char *get_channel_id_name(channel_id_t id) {
  return namemap_fmt_name(&channel_id_map, id);
}
const char *get_subsys_id_name(subsys_id_t id) {
  return namemap_fmt_name(&subsys_id_map, id);
}
const char *get_msg_type_id_name(msg_type_id_t id) {
  return namemap_fmt_name(&msg_type_id_map, id);
}

size_t get_num_message_ids(void) {
  return namemap_get_size(&message_id_map);
}
size_t get_num_channel_ids(void) {
  return namemap_get_size(&channel_id_map);
}
size_t get_num_subsys_ids(void) { return namemap_get_size(&subsys_id_map); }
size_t get_num_msg_type_ids(void) {
  return namemap_get_size(&msg_type_id_map);
}
