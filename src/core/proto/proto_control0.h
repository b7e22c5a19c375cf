// Recognising a client of the obsolete version-0 control protocol at the
// front of a control connection's input. Any thread, one buffer per caller.
#pragma once

struct buf_t;

// True when BUF holds at least 4 bytes and the big-endian 16-bit number in
// bytes 2 and 3 (the old protocol's command type) is at most 0x14.
bool peek_buf_has_control0_command(const buf_t *buf);
