// The program's entry point.
#include "feature/api/vek_api.h"

int main(int argc, char *argv[]) {
  int result = vek_main(argc, argv);
  // An exit status is 0..255; anything else, -1 included, becomes 1.
  if (unsigned(result) > 255u)
    return 1;
  return result;
}
