// Socket filters: datagrams the kernel drops before any reader sees them.
#include "lib/net/socket.h"

#include <cerrno>
#include <cstdint>
#include <iterator>

#ifdef __linux__
#include <linux/filter.h>
#endif

int set_udp_socket_min_payload(int s, size_t min_len) {
#ifdef __linux__
  // A UDP socket's filter sees each datagram from its UDP header on, so
  // the length it compares is the header's eight bytes plus the payload.
  constexpr uint32_t kUdpHeaderLen = 8;
  if (min_len > UINT32_MAX - kUdpHeaderLen) {
    errno = EINVAL;
    return -1;
  }
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_LEN, 0),
      BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, uint32_t(kUdpHeaderLen + min_len),
               0, 1),
      BPF_STMT(BPF_RET | BPF_K, UINT32_MAX),  // keep the whole datagram
      BPF_STMT(BPF_RET | BPF_K, 0),           // drop it
  };
  const sock_fprog program = {uint16_t(std::size(code)), code};
  return setsockopt(s, SOL_SOCKET, SO_ATTACH_FILTER, &program,
                    sizeof(program));
#else
  (void)s;
  (void)min_len;
  errno = ENOTSUP;
  return -1;
#endif
}
