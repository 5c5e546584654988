/* Connects to a data server, lists a device's demodulator nodes, streams
 * demodulator samples for a few seconds and prints what arrived.
 *
 * Usage: vq-demo-client HOST PORT [DEVICE] [SECONDS] */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "example_support.h"

/* Returns 0 only after samples have arrived and the session has been closed again. The handle conn
   is made by main before this call and destroyed by main after it whatever the result, so an early
   return here has only the listing and the event to release. */
static int run(const char* host, uint16_t port, const char* device, double seconds) {
  char path[256];
  char demodPath[256];
  char* listing = NULL;
  VQEvent* event = NULL;
  int64_t revision = 0;
  double rate = 0.0;
  double clockbase = 0.0;
  uint64_t samples = 0;
  uint64_t firstTimestamp = 0, lastTimestamp = 0;
  int printed = 0;
  double start;
  double elapsed;

  CHECK(vqAPIConnect(conn, host, port));
  CHECK(vqAPIGetValueI(conn, "/vq/about/revision", &revision));
  printf("Connected to %s:%u, data server revision %lld\n", host, (unsigned)port, (long long)revision);

  /* Ticks per second of the timestamps the samples carry. */
  CHECK(vqAPIGetValueD(conn, "/vq/clockbase", &clockbase));
  /* Written as a negation so that NaN is refused along with zero and negative values; clockbase is
     a divisor further down. */
  if (!(clockbase > 0.0)) return failed("reading the clock base", 0x800E);

  listing = (char*)malloc(65536);
  if (listing == NULL) return failed("malloc", 0x8002);
  snprintf(path, sizeof path, "/%s/demods/0", device);
  {
    VQResult_enum result = vqAPIListNodes(conn, path, listing, 65536, 1 | 2);
    if (result != 0) {
      free(listing);
      return failed("vqAPIListNodes", result);
    }
  }
  printf("Demodulator nodes of %s:\n%s\n", device, listing);
  free(listing);

  snprintf(path, sizeof path, "/%s/demods/0/rate", device);
  CHECK(vqAPISetValueD(conn, path, 1000.0));
  /* Read back so that the line printed shows the rate the server reports, not the 1000.0 asked
     for. */
  CHECK(vqAPIGetValueD(conn, path, &rate));
  printf("Demodulator rate set to %.1f Sa/s\n", rate);

  snprintf(demodPath, sizeof demodPath, "/%s/demods/0/sample", device);
  CHECK(vqAPISubscribe(conn, demodPath));

  event = vqAPIAllocateEventEx();
  if (event == NULL) return failed("vqAPIAllocateEventEx", 0x8002);
  /* Polls for the given time, and on a slow or busy machine on until the
   * first samples arrive (at most 30 s). */
  start = nowSeconds();
  while (nowSeconds() - start < seconds || (samples == 0 && nowSeconds() - start < 30.0)) {
    VQResult_enum result = vqAPIPollDataEx(conn, event, 100);
    uint32_t i;
    const VQDemodSample* values;
    if (result != 0) {
      vqAPIDeallocateEventEx(event);
      return failed("vqAPIPollDataEx", result);
    }
    /* An empty event must not get past this test, since values[0] and values[count - 1] are read
       below. */
    if (event->count == 0 || event->valueType != 3) continue;
    values = (const VQDemodSample*)event->value;
    /* Relies on samples being raised only at the end of the pass: it is still 0 for the first
       event that carries samples and for no later one. */
    if (samples == 0) firstTimestamp = values[0].timeStamp;
    lastTimestamp = values[event->count - 1].timeStamp;
    /* The limit of 5 runs across events: after events of 3 and 4 samples, 3 and then 2 lines are
       printed. */
    for (i = 0; i < event->count && printed < 5; ++i, ++printed) {
      printf("  %s t=%.6f s x=%+.6e y=%+.6e f=%.1f Hz\n", event->path, (double)values[i].timeStamp / clockbase,
             values[i].x, values[i].y, values[i].frequency);
    }
    samples += event->count;
  }
  elapsed = nowSeconds() - start;
  vqAPIDeallocateEventEx(event);

  printf("Received %llu samples in %.1f s", (unsigned long long)samples, elapsed);
  if (samples > 1 && lastTimestamp > firstTimestamp) {
    /* The device clock of the timestamps gives the rate the samples were taken at. */
    double span = (double)(lastTimestamp - firstTimestamp) / clockbase;
    /* N samples span N - 1 intervals: 1001 samples taken at 1000 Sa/s lie 1 s apart from first to
       last, and 1000 / 1 s gives the true rate. */
    printf(", measured rate %.1f Sa/s (%.1f Sa/s over wall time)", (double)(samples - 1) / span,
           (double)samples / elapsed);
  }
  printf("\n");
  if (samples == 0) {
    fprintf(stderr, "No samples arrived.\n");
    return 1;
  }

  CHECK(vqAPISync(conn));
  CHECK(vqAPIUnSubscribe(conn, demodPath));
  CHECK(vqAPIDisconnect(conn));
  printf("Disconnected.\n");
  return 0;
}

int main(int argc, char** argv) {
  const char* device = argc > 3 ? argv[3] : "dev1234";
  double seconds = argc > 4 ? atof(argv[4]) : 3.0;
  long port;
  int status;
  if (argc < 3) {
    fprintf(stderr, "Usage: %s HOST PORT [DEVICE] [SECONDS]\n", argv[0]);
    return 2;
  }
  port = strtol(argv[2], NULL, 10);
  /* The longest path adds 17 characters to the device name, so 200 characters still fit the
     256-byte buffers with their terminator. Text that is not a number parses as 0 and is refused
     here too. */
  if (port <= 0 || port > 65535 || !(seconds > 0.0) || strlen(device) > 200) {
    fprintf(stderr, "Invalid port, device or duration.\n");
    return 2;
  }
  {
    VQResult_enum result = vqAPIInit(&conn);
    if (result != 0) return failed("vqAPIInit", result);
  }
  status = run(argv[1], (uint16_t)port, device, seconds);
  {
    VQResult_enum result = vqAPIDestroy(conn);
    conn = NULL;
    /* An error from run is kept; a failed destroy sets the exit status only when run succeeded. */
    if (result != 0 && status == 0) status = failed("vqAPIDestroy", result);
  }
  return status;
}
