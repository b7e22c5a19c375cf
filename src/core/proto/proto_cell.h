// Cutting variable-length cells of the link protocol out of a connection's
// input buffer. Nothing is consumed unless a whole cell is returned. Any
// thread, one buffer per caller.
#pragma once

struct buf_t;
struct var_cell_t;

// Looks at the front of BUF under link protocol LINK_PROTO (0 before it is
// negotiated). Returns 0 when BUF does not start with a variable-length
// cell (a fixed cell, or fewer bytes than a header; *OUT is null), and 1
// when it does: *OUT is then the cell, new and owned by the caller, or
// null while its payload has not all arrived.
int fetch_var_cell_from_buf(buf_t *buf, var_cell_t **out, int link_proto);
