// Taking Extended ORPort command frames from the front of a byte buffer.
// Nothing is consumed unless a whole frame is returned. Any thread, one
// buffer per caller.
#pragma once

struct buf_t;
struct ext_or_cmd_t;

// Returns 1 with the frame at the front of BUF in *OUT (new, owned by the
// caller), or 0 while its header or body has not all arrived.
int fetch_ext_or_command_from_buf(buf_t *buf, ext_or_cmd_t **out);
