/* A program of another project, built against an installed vqLV64 alone
 * (by pkg-config and by the CMake package): checks the version the library
 * reports against the one its package declares (VQ_EXPECTED_VERSION), then
 * connects to a data server, sets a node and reads it back.
 * Usage: consumer HOST PORT DEVICE [SECONDS] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vqAPI.h"

static int failed(VQConnectionProxy* conn, const char* call, VQResult_enum result) {
  char text[1024] = "";
  if (conn != NULL) vqAPIGetLastError(conn, text, sizeof text);
  fprintf(stderr, "consumer: %s failed with 0x%X: %s\n", call, (unsigned)result, text);
  return 1;
}

static int run(VQConnectionProxy* conn, const char* host, int port, const char* device) {
  char path[256];
  double rate = 0.0;
  VQResult_enum result = vqAPIConnectEx(conn, host, (uint16_t)port, VQ_API_LEVEL_6, NULL);
  if (result != 0) return failed(conn, "vqAPIConnectEx", result);
  snprintf(path, sizeof path, "/%s/demods/0/rate", device);
  result = vqAPISetValueD(conn, path, 2000.0);
  if (result != 0) return failed(conn, "vqAPISetValueD", result);
  result = vqAPIGetValueD(conn, path, &rate);
  if (result != 0) return failed(conn, "vqAPIGetValueD", result);
  if (rate != 2000.0) {
    fprintf(stderr, "consumer: %s reads %g after a set of 2000\n", path, rate);
    return 1;
  }
  printf("consumer: %s = %g\n", path, rate);
  result = vqAPIDisconnect(conn);
  if (result != 0) return failed(conn, "vqAPIDisconnect", result);
  return 0;
}

int main(int argc, char** argv) {
  const char* expected = getenv("VQ_EXPECTED_VERSION");
  const char* version = NULL;
  uint32_t revision = 0;
  char revisionText[64];
  VQConnectionProxy* conn = NULL;
  VQResult_enum result;
  int status;
  if (argc < 4 || expected == NULL) {
    fprintf(stderr, "usage: VQ_EXPECTED_VERSION=M.m.b consumer HOST PORT DEVICE [SECONDS]\n");
    return 2;
  }
  if (vqAPIGetVersion(&version) != 0 || vqAPIGetRevision(&revision) != 0) {
    fprintf(stderr, "consumer: version query failed\n");
    return 1;
  }
  /* The revision packs major, minor and build in decimal digits. */
  snprintf(revisionText, sizeof revisionText, "%u.%u.%u", (unsigned)(revision / 10000000u % 100u),
           (unsigned)(revision / 100000u % 100u), (unsigned)(revision % 100000u));
  if (strcmp(revisionText, expected) != 0) {
    fprintf(stderr, "consumer: the library reports %s (revision %u), its package declares %s\n", revisionText,
            (unsigned)revision, expected);
    return 1;
  }
  printf("consumer: vqLV64 %s (revision %u)\n", version, (unsigned)revision);
  result = vqAPIInit(&conn);
  if (result != 0) return failed(NULL, "vqAPIInit", result);
  status = run(conn, argv[1], atoi(argv[2]), argv[3]);
  result = vqAPIDestroy(conn);
  if (result != 0 && status == 0) status = failed(NULL, "vqAPIDestroy", result);
  return status;
}
