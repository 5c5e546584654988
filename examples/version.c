/* Prints the library's version and revision through the exported calls. */
#include <stdio.h>

#include "vqAPI.h"

int main(void) {
  const char* version = NULL;
  const char* hash = NULL;
  uint32_t revision = 0;
  if (vqAPIGetVersion(&version) != 0 || vqAPIGetRevision(&revision) != 0 || vqAPIGetCommitHash(&hash) != 0) {
    fprintf(stderr, "vqLV64: version query failed\n");
    return 1;
  }
  printf("vqLV64 version %s, revision %u, build %s\n", version, (unsigned)revision, hash);
  return 0;
}
