// Linked into harnesses whose parsers may resolve host names: this
// getaddrinfo takes the place of the system's and never asks the network,
// so every name other than an address literal (answered before any lookup)
// fails at once. Harnesses never touch the network.
#include <netdb.h>

extern "C" int getaddrinfo(const char *, const char *, const struct addrinfo *,
                           struct addrinfo **res) {
  *res = nullptr;
  return EAI_NONAME;
}
