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
  {
    VQConnectionProxy* conn = NULL;
    const char* text = NULL;
    uint32_t base = 0;
    char buffer[32];
    if (vqAPIInit(&conn) != 0 || conn == NULL) {
      fprintf(stderr, "vqAPIInit failed\n");
      return 1;
    }
    if (vqAPIGetLastError(conn, buffer, sizeof buffer) != 0 || buffer[0] != '\0') {
      fprintf(stderr, "unexpected last error\n");
      return 1;
    }
    if (vqAPIDestroy(conn) != 0) {
      fprintf(stderr, "vqAPIDestroy failed\n");
      return 1;
    }
    if (vqAPIGetError(0x8020, &text, &base) != 0 || strcmp(text, "Attempt to get a write-only node") != 0 ||
        base != 0x8000) {
      fprintf(stderr, "unexpected error text\n");
      return 1;
    }
    if (vqAPIListImplementations(buffer, sizeof buffer) != 0 || strcmp(buffer, "vqAPI_Core") != 0) {
      fprintf(stderr, "unexpected implementation list\n");
      return 1;
    }
    if (ReadMEMFile("/nonexistent/file.mem", (uint8_t*)buffer, sizeof buffer, NULL) != 0x8011) {
      fprintf(stderr, "unexpected ReadMEMFile result\n");
      return 1;
    }
    vqAPIWriteDebugLog(0, "from C");
  }
  return 0;
}
