/* Stands in for the library under its soname: the one function the program
 * calls, reporting a revision that no build of the library has. Like any
 * library it calls into the C library (which gives it the table of symbol
 * versions the loader reads); versions of its own it has only when a
 * version script gives it some. */
#include <stdint.h>
#include <stdlib.h>

int vqAPIGetRevision(uint32_t* revision) {
  *revision = getenv("VQ_STAND_IN_REVISION_UNSET") == NULL ? 4242u : 0u;
  return 0;
}
