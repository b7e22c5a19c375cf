// The read-until-full loop of descriptor and socket reads; the caller
// supplies the single read (read(2), recv(2), ...). Neither logs nor
// allocates. Any thread, on a descriptor the caller owns.
#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>

#include <sys/types.h>

// Calls READ_SOME(dst, room), which returns a ssize_t as read(2) does,
// until COUNT bytes are in BUF or it returns 0 (end of input). Returns the
// number of bytes read, or -1: when READ_SOME fails (its errno stays), or
// with errno EINVAL and nothing read when COUNT is above SSIZE_MAX - 16.
template <typename ReadSome>
ssize_t read_all_with(char *buf, size_t count, ReadSome read_some) {
  if (count > size_t(SSIZE_MAX) - 16) {
    errno = EINVAL;
    return -1;
  }
  size_t numread = 0;
  while (numread < count) {
    const ssize_t r = read_some(buf + numread, count - numread);
    if (r < 0)
      return -1;
    if (r == 0)
      break;
    numread += size_t(r);
  }
  return ssize_t(numread);
}
