/* Fixture library of the export check: exports vqAPIKept and vqLvByMacro as
 * declared, leaves out vqAPIDropped, exports vqAPIUndeclared, which no header
 * declares, and vqAPIOutsideNode in another version node. */
#define VQ_BUILDING_LIBRARY
#include "vqLabVIEW.h"

int vqAPIKept(void) { return 1; }
int vqLvByMacro(int n) { return n; }
__attribute__((visibility("default"))) int vqAPIUndeclared(void) { return 2; }
int vqAPIOutsideNode(void) { return 3; }
