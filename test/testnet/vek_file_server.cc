// vek-file-server DIR: serves the files of DIR over HTTP/1.0 on
// 127.0.0.1, fast enough to be no limit when measuring the network
// (sendfile from the page cache, one thread per connection). Prints its
// port as the first line of standard output and serves until standard
// input closes. GET of a plain file answers 200 with the file, anything
// else 404; each connection carries one request. A test program; never
// installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>

namespace {

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    bytes.remove_prefix(size_t(n));
  }
  return true;
}

// The path of the request line in HEAD ("" when it is no GET).
std::string_view request_path(std::string_view head) {
  if (head.substr(0, 4) != "GET ")
    return {};
  head.remove_prefix(4);
  return head.substr(0, head.find(' '));
}

// A path relative to the served directory, or "" when PATH could reach
// outside it.
std::string served_name(std::string_view path) {
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  if (path.empty() || path.find("..") != std::string_view::npos)
    return {};
  return std::string(path);
}

void answer(int root, int conn) {
  std::string head;
  char chunk[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const ssize_t n = recv(conn, chunk, sizeof chunk, 0);
    if (n <= 0)
      return;
    head.append(chunk, size_t(n));
  }
  const std::string name = served_name(request_path(head));
  const int file = name.empty() ? -1 : openat(root, name.c_str(), O_RDONLY);
  struct stat st {};
  if (file < 0 || fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) {
    send_all(conn, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (file >= 0)
      close(file);
    return;
  }
  const std::string reply = "HTTP/1.0 200 OK\r\nContent-Length: " +
                            std::to_string(st.st_size) +
                            "\r\nContent-Type: application/octet-stream"
                            "\r\nConnection: close\r\n\r\n";
  if (send_all(conn, reply)) {
    off_t offset = 0;
    while (offset < st.st_size)
      if (sendfile(conn, file, &offset, size_t(st.st_size - offset)) <= 0)
        break;
  }
  close(file);
}

int listen_loopback(uint16_t *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&sa), len) != 0 ||
      listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&sa), &len) != 0)
    return -1;
  *port = ntohs(sa.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: vek-file-server DIR\n");
    return 2;
  }
  const int root = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  uint16_t port = 0;
  const int listener = root < 0 ? -1 : listen_loopback(&port);
  if (listener < 0) {
    perror("vek-file-server");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  printf("%u\n", port);
  fflush(stdout);
  // Serve until standard input closes: the caller's end of the pipe.
  std::thread([] {
    char c;
    while (read(0, &c, 1) > 0) {
    }
    _exit(0);
  }).detach();
  for (;;) {
    const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0)
      continue;
    std::thread([root, conn] {
      answer(root, conn);
      shutdown(conn, SHUT_WR);
      close(conn);
    }).detach();
  }
}
