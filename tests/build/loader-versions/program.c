/* Linked against the library: prints the revision that the library it was
 * given reports, so the caller sees which library the loader chose. */
#include <stdio.h>

#include "vqAPI.h"

int main(void) {
  uint32_t revision = 0;
  if (vqAPIGetRevision(&revision) != 0) return 2;
  printf("revision %u\n", (unsigned)revision);
  return 0;
}
