/* Built as C99 against the public header and linked to libvqLV64.so only. */
#include <stdio.h>
#include <string.h>

#include "vqAPI.h"

int main(void) {
  const char* version = NULL;
  uint32_t revision = 0;
  if (vqAPIGetVersion(&version) != 0 || strcmp(version, "23.02") != 0) {
    fprintf(stderr, "unexpected version\n");
    return 1;
  }
  if (vqAPIGetRevision(&revision) != 0 || revision != 230241338u) {
    fprintf(stderr, "unexpected revision %u\n", (unsigned)revision);
    return 1;
  }
  return 0;
}
