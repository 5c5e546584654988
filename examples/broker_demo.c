/* One session over an orchestrator and its kernels: the library asks the
 * orchestrator which kernel serves each device and routes every call there.
 * Reads a value of each device, subscribes to one streamed node of each and
 * polls for a few seconds; the poll serves the devices in turn.
 *
 * Usage: vq-broker-demo HOST PORT [DEVICE[,DEVICE...]] [SECONDS]
 * (the streamed node is /<device>/auxins/0/values/0, as vq-sim-orchestrator
 * streams it) */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "example_support.h"

#define MAX_DEVICES 8

static int run(const char* host, uint16_t port, char devices[][64], int deviceCount, double seconds) {
  char path[256];
  VQEvent* event = NULL;
  uint64_t values[MAX_DEVICES] = {0};
  double last[MAX_DEVICES] = {0};
  double start;
  int d;

  /* The automatic connection finds out that the server is an orchestrator
   * (it does not answer as a binmsg data server) and opens a broker session. */
  CHECK(vqAPIConnectEx(conn, host, port, VQ_API_LEVEL_6, NULL));
  printf("Connected to the orchestrator at %s:%u\n", host, (unsigned)port);

  for (d = 0; d < deviceCount; ++d) {
    double rate = 0.0;
    char serial[64] = "";
    uint32_t length = 0;
    snprintf(path, sizeof path, "/%s/demods/0/rate", devices[d]);
    CHECK(vqAPIGetValueD(conn, path, &rate));
    /* Answered by the kernel that serves the device. */
    snprintf(path, sizeof path, "/%s/features/serial", devices[d]);
    CHECK(vqAPIGetValueString(conn, path, serial, &length, sizeof serial));
    printf("  %s: features/serial = %s, demods/0/rate = %.1f\n", devices[d], serial, rate);
  }

  /* A path no kernel serves fails, and the handle keeps the reason. */
  {
    double value = 0.0;
    VQResult_enum result = vqAPIGetValueD(conn, "/dev0/demods/0/rate", &value);
    char text[512] = "";
    vqAPIGetLastError(conn, text, sizeof text);
    printf("Reading a device nobody serves: 0x%04x %s\n", (unsigned)result, text);
  }

  for (d = 0; d < deviceCount; ++d) {
    snprintf(path, sizeof path, "/%s/auxins/0/values/0", devices[d]);
    CHECK(vqAPISubscribe(conn, path));
  }
  event = vqAPIAllocateEventEx();
  if (event == NULL) return failed("vqAPIAllocateEventEx", 0x8002);
  start = nowSeconds();
  while (nowSeconds() - start < seconds) {
    /* Values of one path per event: type 32 entries are a u64 timestamp and
     * a double. */
    VQResult_enum result = vqAPIPollDataEx(conn, event, 100);
    if (result != 0) {
      vqAPIDeallocateEventEx(event);
      return failed("vqAPIPollDataEx", result);
    }
    if (event->count == 0 || event->valueType != 32) continue;
    for (d = 0; d < deviceCount; ++d) {
      /* The event's path is upper case: "/DEV1234/AUXINS/0/VALUES/0". */
      size_t n = strlen(devices[d]);
      if (strncasecmp(event->path + 1, devices[d], n) == 0 && event->path[n + 1] == '/') {
        memcpy(&last[d], (const uint8_t*)event->value + 16 * (event->count - 1) + 8, sizeof(double));
        values[d] += event->count;
      }
    }
  }
  vqAPIDeallocateEventEx(event);
  for (d = 0; d < deviceCount; ++d) {
    printf("  %s: %llu streamed values in %.1f s, last %+.4f\n", devices[d], (unsigned long long)values[d], seconds,
           last[d]);
  }
  for (d = 0; d < deviceCount; ++d) {
    if (values[d] == 0) {
      fprintf(stderr, "No values arrived from %s.\n", devices[d]);
      return 1;
    }
  }
  CHECK(vqAPIDisconnect(conn));
  printf("Disconnected.\n");
  return 0;
}

int main(int argc, char** argv) {
  const char* list = argc > 3 ? argv[3] : "dev1234,dev5678";
  double seconds = argc > 4 ? atof(argv[4]) : 3.0;
  char devices[MAX_DEVICES][64];
  int deviceCount = 0;
  long port;
  int status;
  if (argc < 3) {
    fprintf(stderr, "Usage: %s HOST PORT [DEVICE[,DEVICE...]] [SECONDS]\n", argv[0]);
    return 2;
  }
  port = strtol(argv[2], NULL, 10);
  while (*list != '\0' && deviceCount < MAX_DEVICES) {
    size_t n = strcspn(list, ",");
    if (n == 0 || n >= sizeof devices[0]) {
      fprintf(stderr, "Invalid device list.\n");
      return 2;
    }
    memcpy(devices[deviceCount], list, n);
    devices[deviceCount++][n] = '\0';
    list += n;
    if (*list == ',') ++list;
  }
  if (port <= 0 || port > 65535 || !(seconds > 0.0) || deviceCount == 0) {
    fprintf(stderr, "Invalid port, devices or duration.\n");
    return 2;
  }
  {
    VQResult_enum result = vqAPIInit(&conn);
    if (result != 0) return failed("vqAPIInit", result);
  }
  status = run(argv[1], (uint16_t)port, devices, deviceCount, seconds);
  {
    VQResult_enum result = vqAPIDestroy(conn);
    conn = NULL;
    if (result != 0 && status == 0) status = failed("vqAPIDestroy", result);
  }
  return status;
}
