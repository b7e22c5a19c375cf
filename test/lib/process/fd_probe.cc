// Test helper run as a child process: prints "open N" for every descriptor
// number N given as an argument that is open in this process.
#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const int fd = atoi(argv[i]);
    if (fcntl(fd, F_GETFD) >= 0)
      printf("open %d\n", fd);
  }
  return 0;
}
